import { AssistantPage } from '../assistant/settings/AssistantPage.tsx';
import { ComputerPage } from '../assistant/settings/ComputerPage.tsx';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { membershipStatus } from '../account/api.ts';
import { AccountPage } from '../account/AccountPage.tsx';
import { InvitePage } from '../account/InvitePage.tsx';
import { MembershipPage } from '../pay/MembershipPage.tsx';
import type { Status } from '../connection/api.ts';
import { isComposing } from '../lib/composition.ts';
import { errorText } from '../lib/errors.ts';
import { Icon } from '../lib/icons.tsx';
import type { ShowToast } from '../lib/toast.tsx';
import { getSettings, type Settings } from './api.ts';
import { settingsEntry, type SettingsIntent, type SettingsPageId } from './catalogue.ts';
import { GeneralPage } from './GeneralPage.tsx';
import { TasksPage } from '../assistant/tasks/TaskViews.tsx';
import { SkillsPage } from '../assistant/experts/SkillsPage.tsx';
import { listedGroups } from './navigation.ts';
import { NetworkPage } from './NetworkPage.tsx';
import { PageBoundary } from './PageBoundary.tsx';
import type { SettingsPageContext } from '../lib/pageContext.ts';
import { settingsWriter, type SettingsPatch } from '../lib/settingsWriter.ts';
import { AboutPage } from './about/AboutPage.tsx';
import { RemotePage } from '../remote/api.ts';
import './settings.css';

export interface SettingsWindowProps {
  status: Status;
  initial: SettingsPageId;
  intent: SettingsIntent | null;
  onClose: () => void;
  showToast: ShowToast;
  refresh: () => Promise<void>;
  /** The main app's diagnosis and logs pages, shown inside this window. */
  renderDiagnose?: (() => ReactNode) | undefined;
  renderLogs?: (() => ReactNode) | undefined;
  /** The assistant store's status, when the workspace has one. */
  assistant?: Record<string, unknown> | null;
}

type PageView = (ctx: SettingsPageContext) => ReactNode;

// Pages that other parts of the application fill in later keep their place in the window.
const PAGES: Partial<Record<SettingsPageId, PageView>> = {
  account: (ctx) => <AccountPage {...ctx} />,
  membership: (ctx) => <MembershipPage {...ctx} />,
  invite: (ctx) => <InvitePage {...ctx} />,
  general: (ctx) => <GeneralPage {...ctx} />,
  network: (ctx) => <NetworkPage {...ctx} />,
  tasks: (ctx) => <TasksPage {...ctx} />,
  skills: (ctx) => <SkillsPage {...ctx} />,
  assistant: (ctx) => <AssistantPage {...ctx} />,
  computer: (ctx) => <ComputerPage {...ctx} />,
  remote: (ctx) => <RemotePage showToast={ctx.showToast} />,
  about: (ctx) => <AboutPage status={ctx.status} showToast={ctx.showToast} refresh={ctx.refresh} />,
};

interface PageBodyProps {
  page: SettingsPageId;
  ctx: SettingsPageContext;
  renderDiagnose: (() => ReactNode) | undefined;
  renderLogs: (() => ReactNode) | undefined;
}

// A component of its own so that the page, and the render functions it calls, run inside the
// boundary rather than in the window's render.
function PageBody({ page, ctx, renderDiagnose, renderLogs }: PageBodyProps) {
  if (page === 'diagnose') return <div className="settings-embed">{renderDiagnose?.()}</div>;
  if (page === 'logs') return <div className="settings-embed">{renderLogs?.()}</div>;
  return PAGES[page]?.(ctx) ?? <div className="settings-place" data-place={page} />;
}

/** Whether membership is on, per `membership_status`; off when that call fails. */
function useMembershipEnabled(): boolean {
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    let live = true;
    membershipStatus().then(
      (reply) => {
        if (live) setEnabled(Boolean((reply as { enabled?: unknown } | null)?.enabled));
      },
      () => {
        if (live) setEnabled(false);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return enabled;
}

/**
 * The window's copy of the settings and its `update`. Every write goes through the one
 * settings writer, which re-reads the file and sends only the patch; the copy shows the patch at
 * once and, when the write is refused, gets the patched fields' previous values back.
 */
function useSettingsCopy(showToast: ShowToast) {
  const [copy, setCopy] = useState<Settings | null>(null);
  const copyRef = useRef<Settings | null>(null);
  copyRef.current = copy;
  const inFlight = useRef(0);
  const toastRef = useRef(showToast);
  toastRef.current = showToast;

  useEffect(() => {
    let live = true;
    getSettings().then(
      (s) => {
        if (live) setCopy(s);
      },
      (e) => {
        if (live) toastRef.current(errorText(e));
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const update = useCallback(async (patch: SettingsPatch) => {
    const before = copyRef.current;
    if (!before) return;
    const keys = Object.keys(patch).filter((k) => patch[k] !== undefined);
    const shown = { ...before };
    for (const k of keys) shown[k] = patch[k];
    copyRef.current = shown;
    setCopy(shown);
    inFlight.current += 1;
    try {
      const sent = await settingsWriter.update(patch);
      inFlight.current -= 1;
      // With later writes still under way the screen keeps showing their patches.
      if (inFlight.current === 0) {
        copyRef.current = sent;
        setCopy(sent);
      }
    } catch (e) {
      inFlight.current -= 1;
      toastRef.current(errorText(e));
      const cur = copyRef.current ?? before;
      const back = { ...cur };
      for (const k of keys) back[k] = before[k];
      copyRef.current = back;
      setCopy(back);
    }
  }, []);

  return { copy, update };
}

export function SettingsWindow(props: SettingsWindowProps) {
  const { status, initial, intent, onClose, showToast, refresh, renderDiagnose, renderLogs } = props;
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const [page, setPage] = useState<SettingsPageId>(initial);
  const [search, setSearch] = useState('');
  const membership = useMembershipEnabled();
  const { copy, update } = useSettingsCopy(showToast);

  useEffect(() => {
    // Bubble phase: a dialog opened over the settings window takes Escape first.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape' && !isComposing(e)) closeRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const groups = useMemo(() => listedGroups(search, membership, page), [search, membership, page]);
  const ctx: SettingsPageContext = {
    status,
    settings: copy,
    update,
    assistant: props.assistant ?? null,
    showToast,
    refresh,
    intent,
    goto: setPage,
  };

  const entry = settingsEntry(page);

  return (
    <div
      className="settings-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeRef.current();
      }}
    >
      <div className="settings-window" role="dialog" aria-label="设置" data-page={page} data-intent={intent ?? undefined}>
        <nav className="settings-nav" aria-label="设置页面">
          <input
            className="settings-search"
            type="search"
            placeholder="搜索设置"
            aria-label="搜索设置"
            spellCheck={false}
            value={search}
            onChange={(e) => setSearch(e.currentTarget.value)}
          />
          <div className="settings-nav-list">
            {groups.length === 0 && <div className="settings-nav-empty">没有匹配的设置</div>}
            {groups.map((g) => (
              <div className="settings-nav-group" key={g.group}>
                <div className="settings-nav-group-title">{g.group}</div>
                {g.entries.map((e) => (
                  <button
                    type="button"
                    key={e.id}
                    className={e.id === page ? 'settings-nav-item active' : 'settings-nav-item'}
                    aria-current={e.id === page ? 'page' : undefined}
                    data-page={e.id}
                    onClick={() => setPage(e.id)}
                  >
                    <Icon name={e.icon} />
                    <span>{e.label}</span>
                  </button>
                ))}
              </div>
            ))}
          </div>
        </nav>
        <section className="settings-body">
          <h2 className="settings-heading">{entry.label}</h2>
          <PageBoundary key={page}>
            <PageBody page={page} ctx={ctx} renderDiagnose={renderDiagnose} renderLogs={renderLogs} />
          </PageBoundary>
        </section>
      </div>
    </div>
  );
}
