import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { startArtifacts, startExperts, startPhoneHandler, startScheduledTasks, startSessionHost, startSites } from '../assistant/companions.ts';
import { TaskDetail, TaskEditor } from '../assistant/tasks/TaskViews.tsx';
import { scheduleText } from '../assistant/tasks/schedule.ts';
import { blankDraft, openTaskDetail, openTaskEditor, useTasksUi } from '../assistant/tasks/ui.ts';
import { expertDialogs } from '../assistant/experts/deferredDialogs.ts';
import { displayName as expertName, shownExperts } from '../assistant/experts/model.ts';
import { experts as currentExperts } from '../assistant/experts/ui.ts';
import { useAssistantStore } from '../assistant/context.tsx';
import { onAssistantConfig } from '../assistant/api.ts';
import { isComposing } from '../lib/composition.ts';
import { dialogOpen } from '../lib/layers.ts';
import { paletteShortcut } from '../lib/platform.ts';
import type { ShowToast } from '../lib/toast.tsx';
import type { Status } from '../connection/api.ts';
import { CommandPalette } from '../palette/CommandPalette.tsx';
import { collectSpaces, type PaletteAction, type PaletteSources } from '../palette/model.ts';
import { RenderBoundary } from '../lib/boundary.tsx';
import { errorText } from '../lib/errors.ts';
import { SETTINGS_CATALOGUE, type SettingsIntent, type SettingsPageId } from '../settings/catalogue.ts';
import { settingsScreens } from '../settings/deferredScreens.ts';
import { preloadWhenIdle, WhenLoaded } from '../lib/deferred.tsx';
import { markdownRenderer } from '../assistant/chat/markdownModule.ts';
import { ChatView } from '../assistant/chat/ChatView.tsx';
import { ArtifactsPanel } from '../assistant/artifacts/views.tsx';
import { folderDisplayName } from '../assistant/sidebar/groups.ts';
import { displayName, useSnapshot } from '../assistant/useAssistant.ts';
import { RemoteDialogs, useRemoteAction } from '../remote/api.ts';
import { MainHead } from './MainHead.tsx';
import { Sidebar } from './Sidebar.tsx';

export interface WorkspaceProps {
  status: Status;
  showToast: ShowToast;
  refresh: () => Promise<void>;
  /** The update banner, and the diagnosis and logs pages the settings window embeds. */
  renderBanner?: () => ReactNode;
  renderDiagnose?: () => ReactNode;
  renderLogs?: () => ReactNode;
}

/** Cmd or Ctrl with "k", and neither Alt nor Shift. */
export function isPaletteShortcut(e: KeyboardEvent): boolean {
  return (e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'k';
}

/**
 * Runs the assistant while the workspace shows: the store starts on mount and again whenever the
 * endpoint was configured from the synced profile, and stops on unmount; the session host, the
 * scheduled tasks and the phone request handler start and stop beside it.
 */
function useAssistantLife(showToast: ShowToast): void {
  const store = useAssistantStore();
  useEffect(() => {
    if (!store) return;
    let gone = false;
    let unlisten: (() => void) | null = null;
    store.setToast(showToast);
    void store.init();
    const artifacts = startArtifacts(store);
    const host = startSessionHost(store);
    const experts = startExperts(store);
    const tasks = startScheduledTasks(store);
    const phones = startPhoneHandler(store);
    const sites = startSites(store);
    // The phone handler goes before the session host it may still push through.
    const companions = [tasks, experts, sites, phones, host, artifacts];
    onAssistantConfig(() => void store.restart().catch(() => {})).then(
      (un) => {
        if (gone) un();
        else unlisten = un;
      },
      () => {},
    );
    return () => {
      gone = true;
      unlisten?.();
      for (const stop of companions) stop();
      store.setToast(null);
      void store.stop();
    };
  }, [store, showToast]);
}

interface SettingsOpen {
  page: SettingsPageId;
  intent: SettingsIntent | null;
}

export function Workspace({ status, showToast, refresh, renderBanner, renderDiagnose, renderLogs }: WorkspaceProps) {
  const [settings, setSettings] = useState<SettingsOpen | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const shortcut = useMemo(() => paletteShortcut(), []);
  useAssistantLife(showToast);
  const store = useAssistantStore();
  const snap = useSnapshot(store);
  const taskUi = useTasksUi();
  const remote = useRemoteAction();

  const openSettings = useCallback((page: SettingsPageId, intent: SettingsIntent | null = null) => {
    setSettings({ page, intent });
  }, []);
  // Fetched once the workspace has painted, so that the first open shows the window at once.
  useEffect(() => preloadWhenIdle(settingsScreens), []);
  useEffect(() => preloadWhenIdle(expertDialogs), []);
  useEffect(() => preloadWhenIdle(markdownRenderer), []);
  // The assistant's gates ask for a settings page without a handle on this window.
  useEffect(() => {
    const onOpen = (e: Event) => {
      const page = (e as CustomEvent<{ page?: SettingsPageId }>).detail?.page;
      if (page) openSettings(page);
    };
    window.addEventListener('virelo:open-settings', onOpen);
    return () => window.removeEventListener('virelo:open-settings', onOpen);
  }, [openSettings]);
  const openPalette = useCallback(() => setPaletteOpen(true), []);
  const closePalette = useCallback(() => setPaletteOpen(false), []);
  const buyLine = useCallback(() => openSettings('account', 'renew'), [openSettings]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isPaletteShortcut(e) || isComposing(e)) return;
      if (!paletteOpen && (dialogOpen() || settings !== null)) return;
      e.preventDefault();
      setPaletteOpen((open) => !open);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [paletteOpen, settings]);

  const sources = useMemo<PaletteSources>(() => {
    const actions: PaletteAction[] = [
      // The actions on conversations, workspaces, experts, tasks and phones join them here.
      { key: 'topup', icon: 'plus', label: '充值积分', words: '充值 积分 余额 支付宝 付款 买积分', run: () => openSettings('account', 'topup') },
      { key: 'settings', icon: 'gear', label: '设置', words: '设置 偏好 选项 settings', run: () => openSettings('account') },
      ...SETTINGS_CATALOGUE.map<PaletteAction>((entry) => ({
        key: `set-${entry.id}`,
        icon: entry.icon,
        label: `设置 · ${entry.label}`,
        words: `${entry.label} ${entry.keywords}`,
        run: () => openSettings(entry.id),
      })),
    ];
    const defaultFolder = snap?.status?.default_cwd || null;
    const threads = snap?.threads ?? [];
    if (store) {
      actions.unshift({
        key: 'new',
        icon: 'compose',
        label: '新聊天',
        words: '新建 聊天 会话 对话 new chat',
        run: () => {
          currentExperts()?.setExpertFilter(null);
          store.newChat();
        },
      });
      actions.splice(1, 0, {
        key: 'task',
        icon: 'clock',
        label: '新建定时任务',
        words: '定时 任务 每天 每周 自动 计划 schedule',
        run: () =>
          openTaskEditor(blankDraft({ cwd: snap?.draftCwd || defaultFolder || '', model: snap?.model ?? null, effort: snap?.effort ?? null })),
      });
      actions.splice(2, 0, {
        key: 'space',
        icon: 'folder',
        label: '添加工作区（选一个文件夹）',
        words: '工作区 项目 文件夹 打开文件夹 目录 workspace project folder',
        run: () => void store.addProject().catch((err: unknown) => showToast(errorText(err))),
      });
      actions.splice(3, 0, {
        key: 'import',
        icon: 'import',
        label: '导入专家',
        words: '导入 专家 分享码 技能',
        run: () => currentExperts()?.openImport(),
      });
      actions.splice(4, 0, {
        key: 'remote',
        icon: 'phone',
        label: remote.label,
        words: '手机 iphone ios 远程 配对 扫码 遥控 连接',
        ...(remote.aside ? { aside: remote.aside } : {}),
        run: remote.run,
      });
    }
    return {
      actions,
      chats: threads.map((t) => ({
        id: t.id,
        title: displayName(t),
        preview: t.preview,
        folder: folderDisplayName(t.cwd, defaultFolder),
        updatedAt: t.updatedAt * 1000,
      })),
      experts: shownExperts(snap?.skills ?? []).list.map((s) => ({
        slug: s.slug,
        displayName: expertName(s),
        title: s.title,
        name: s.name,
        summary: s.summary,
        triggers: s.triggers,
      })),
      spaces: collectSpaces(defaultFolder, snap?.projects ?? [], threads.map((t) => t.cwd)),
      tasks: (taskUi.scheduler?.tasks ?? []).map((t) => ({ id: t.id, name: t.name, prompt: t.prompt, schedule: scheduleText(t.schedule) })),
      openChat: (id) => store?.openThread(id).catch((err: unknown) => showToast(errorText(err))),
      startWithExpert: (slug) => {
        const xp = currentExperts();
        const s = xp?.skill(slug);
        if (xp && s) xp.startWithSkill(s);
      },
      startInSpace: (path) => store?.newChat(path),
      openTask: (id) => openTaskDetail(id),
      ...(store ? { searchContent: (q: string) => store.searchContent(q) } : {}),
    };
  }, [openSettings, store, snap?.threads, snap?.projects, snap?.status, snap?.draftCwd, snap?.model, snap?.effort, snap?.skills, showToast, taskUi, remote.label, remote.aside, remote.run]);

  return (
    <div className={collapsed ? 'workspace collapsed' : 'workspace'}>
      {!collapsed && (
        <Sidebar
          status={status}
          refresh={refresh}
          showToast={showToast}
          shortcut={shortcut}
          onCollapse={() => setCollapsed(true)}
          onSearch={openPalette}
          onBuyLine={buyLine}
          {...(store
            ? {
                store,
                onNewChat: () => {
                  currentExperts()?.setExpertFilter(null);
                  store.newChat();
                },
              }
            : {})}
        />
      )}
      <div className="workspace-main">
        <MainHead
          collapsed={collapsed}
          shortcut={shortcut}
          onShowSidebar={() => setCollapsed(false)}
          onSearch={openPalette}
          onSettings={() => openSettings('account')}
          {...(store ? { store } : {})}
          showToast={showToast}
        />
        {renderBanner?.()}
        <div className="main-row">
          {store && (
            <RenderBoundary>
              <ChatView store={store} showToast={showToast} />
            </RenderBoundary>
          )}
          {store && (
            <RenderBoundary>
              <ArtifactsPanel store={store} showToast={showToast} />
            </RenderBoundary>
          )}
        </div>
      </div>
      {paletteOpen && <CommandPalette sources={sources} onClose={closePalette} />}
      {store && snap && (
        <TaskEditor
          projects={snap.projects}
          models={snap.models.length > 0 ? snap.models : [snap.model]}
          efforts={(m) => store.effortsFor(m)}
          showToast={showToast}
        />
      )}
      {store && (snap?.shareFor || snap?.importOpen) && (
        <WhenLoaded
          module={expertDialogs}
          render={({ ShareDialogHost, ImportDialogHost }) => (
            <>
              <ShareDialogHost store={store} showToast={showToast} />
              <ImportDialogHost store={store} />
            </>
          )}
        />
      )}
      {store && (
        <RenderBoundary>
          <TaskDetail openThread={(id) => void store.openThread(id).catch((err: unknown) => showToast(errorText(err)))} />
        </RenderBoundary>
      )}
      <RenderBoundary>
        <RemoteDialogs showToast={showToast} />
      </RenderBoundary>
      {settings && (
        <WhenLoaded
          module={settingsScreens}
          render={({ SettingsWindow }) => (
            <SettingsWindow
              status={status}
              initial={settings.page}
              intent={settings.intent}
              onClose={() => setSettings(null)}
              showToast={showToast}
              refresh={refresh}
              renderDiagnose={renderDiagnose}
              renderLogs={renderLogs}
            />
          )}
        />
      )}
    </div>
  );
}
