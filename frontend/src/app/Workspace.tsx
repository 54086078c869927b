import { useCallback, useEffect, useMemo, useState, type ReactNode } from 'react';
import { isComposing } from '../lib/composition.ts';
import { dialogOpen } from '../lib/layers.ts';
import { paletteShortcut } from '../lib/platform.ts';
import type { ShowToast } from '../lib/toast.tsx';
import type { Status } from '../connection/api.ts';
import { CommandPalette } from '../palette/CommandPalette.tsx';
import type { PaletteAction, PaletteSources } from '../palette/model.ts';
import { SETTINGS_CATALOGUE, type SettingsIntent, type SettingsPageId } from '../settings/catalogue.ts';
import { SettingsWindow } from '../settings/SettingsWindow.tsx';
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

interface SettingsOpen {
  page: SettingsPageId;
  intent: SettingsIntent | null;
}

export function Workspace({ status, showToast, refresh, renderBanner, renderDiagnose, renderLogs }: WorkspaceProps) {
  const [settings, setSettings] = useState<SettingsOpen | null>(null);
  const [collapsed, setCollapsed] = useState(false);
  const [paletteOpen, setPaletteOpen] = useState(false);
  const shortcut = useMemo(() => paletteShortcut(), []);

  const openSettings = useCallback((page: SettingsPageId, intent: SettingsIntent | null = null) => {
    setSettings({ page, intent });
  }, []);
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
    const ignore = () => {};
    return {
      actions,
      chats: [],
      experts: [],
      spaces: [],
      tasks: [],
      openChat: ignore,
      startWithExpert: ignore,
      startInSpace: ignore,
      openTask: ignore,
    };
  }, [openSettings]);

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
        />
      )}
      <div className="workspace-main">
        <MainHead
          collapsed={collapsed}
          shortcut={shortcut}
          onShowSidebar={() => setCollapsed(false)}
          onSearch={openPalette}
          onSettings={() => openSettings('account')}
        />
        {renderBanner?.()}
        <div className="main-row">{/* The conversation view, and beside it the produced files panel. */}</div>
      </div>
      {paletteOpen && <CommandPalette sources={sources} onClose={closePalette} />}
      {settings && (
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
    </div>
  );
}
