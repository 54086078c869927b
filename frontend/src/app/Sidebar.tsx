import { useCallback, useState } from 'react';
import { NetworkArea } from '../connection/NetworkArea.tsx';
import { Icon } from '../lib/icons.tsx';
import type { ShowToast } from '../lib/toast.tsx';
import type { Status } from '../connection/api.ts';
import { Conversations } from '../assistant/sidebar/Conversations.tsx';
import type { AssistantStore } from '../assistant/types.ts';
import { useSnapshot } from '../assistant/useAssistant.ts';
import { AppMark } from '../lib/AppMark.tsx';
import { TasksSection } from '../assistant/tasks/TaskViews.tsx';
import { ExpertsSection } from '../assistant/experts/views.tsx';
import { RemoteButton } from '../remote/api.ts';

export interface SidebarProps {
  status: Status;
  refresh: () => Promise<void>;
  showToast: ShowToast;
  shortcut: string;
  onCollapse: () => void;
  onSearch: () => void;
  onBuyLine: () => void;
  /** Starts a new conversation; absent until the assistant is there. */
  onNewChat?: () => void;
  /** The assistant store; absent while it is not there. */
  store?: AssistantStore;
}

export function Sidebar({ status, refresh, showToast, shortcut, onCollapse, onSearch, onBuyLine, onNewChat, store }: SidebarProps) {
  const [netOpen, setNetOpen] = useState(false);
  const snap = useSnapshot(store ?? null);
  const newChatActive = !snap || snap.activeId === null;
  const onNetOpen = useCallback((open: boolean) => setNetOpen(open), []);

  return (
    <aside className={netOpen ? 'sidebar net-open' : 'sidebar'}>
      <div className="sb-top" data-virelo-drag-region="">
        <button type="button" className="icon-btn" title="隐藏侧栏" aria-label="隐藏侧栏" onClick={onCollapse}>
          <Icon name="sidebar" />
        </button>
      </div>
      <div className="sb-brand">
        <AppMark />
        <div className="sb-brand-text">
          <div className="sb-title">Virelo</div>
          <div className="sb-subtitle">你的全能 AI 搭档</div>
        </div>
        <button type="button" className="sb-search" title={`搜索聊天、专家、工作区（${shortcut}）`} onClick={onSearch}>
          <Icon name="search" size={14} />
          <span>搜索</span>
        </button>
        <RemoteButton showToast={showToast} />
      </div>
      <button type="button" className={newChatActive ? 'sb-new active' : 'sb-new'} onClick={onNewChat}>
        <Icon name="compose" />
        <span>新聊天</span>
      </button>
      <div className="sb-scroll">
        {store && <ExpertsSection store={store} openSkills={() => window.dispatchEvent(new CustomEvent('virelo:open-settings', { detail: { page: 'skills' } }))} />}
        {store && snap && (
          <TasksSection defaults={{ cwd: snap.draftCwd || snap.status?.default_cwd || '', model: snap.model, effort: snap.effort }} />
        )}
        {store && <Conversations store={store} showToast={showToast} />}
      </div>
      <NetworkArea
        status={status}
        open={netOpen}
        onOpenChange={onNetOpen}
        refresh={refresh}
        showToast={showToast}
        onBuyLine={onBuyLine}
      />
    </aside>
  );
}
