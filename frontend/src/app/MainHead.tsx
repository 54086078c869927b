import { HeadStatus, HeadTitle } from '../assistant/chat/HeadParts.tsx';
import type { AssistantStore } from '../assistant/types.ts';
import { Icon } from '../lib/icons.tsx';
import type { ShowToast } from '../lib/toast.tsx';
import { RemotePill } from '../remote/api.ts';

export interface MainHeadProps {
  collapsed: boolean;
  shortcut: string;
  onShowSidebar: () => void;
  onSearch: () => void;
  onSettings: () => void;
  /** The assistant store; absent while it is not there. */
  store?: AssistantStore;
  showToast?: ShowToast;
}

// The head bar moves the window: the shell starts a window drag on a press on an element that
// itself carries the drag-region attribute, so the bar, its areas and its title text all carry it.
const drag = { 'data-virelo-drag-region': '' };

const noToast: ShowToast = () => {};

export function MainHead({ collapsed, shortcut, onShowSidebar, onSearch, onSettings, store, showToast = noToast }: MainHeadProps) {
  return (
    <header className="main-head" {...drag}>
      {collapsed && (
        <div className="mh-lead">
          <button type="button" className="icon-btn" title="显示侧栏" aria-label="显示侧栏" onClick={onShowSidebar}>
            <Icon name="sidebar" />
          </button>
          <button
            type="button"
            className="icon-btn"
            title={`搜索聊天、专家、工作区（${shortcut}）`}
            aria-label="搜索"
            onClick={onSearch}
          >
            <Icon name="search" />
          </button>
        </div>
      )}
      <div className="mh-title" {...drag}>
        {store ? (
          <HeadTitle store={store} showToast={showToast} />
        ) : (
          <span className="mh-name" {...drag}>
            新聊天
          </span>
        )}
      </div>
      <div className="mh-actions" {...drag}>
        {/* The phone-remote indicator stands first here while the sidebar is hidden. */}
        {collapsed && <RemotePill />}
        {store && <HeadStatus store={store} showToast={showToast} />}
        <button type="button" className="icon-btn" title="设置" aria-label="设置" onClick={onSettings}>
          <Icon name="gear" />
        </button>
      </div>
    </header>
  );
}
