// The assistant's parts of the main head: the open conversation's name and folder, the
// assistant's status, the restart link and the chips of tool servers that are not ready.
import { useEffect, useState } from 'react';
import { errorText } from '../../lib/errors.ts';
import { Icon } from '../../lib/icons.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { folderDisplayName } from '../sidebar/groups.ts';
import { pinToDesktop } from '../../session/api.ts';
import type { AssistantSnapshot, AssistantStore } from '../types.ts';
import { displayName, useSnapshot } from '../useAssistant.ts';
import { ExpertChip, ExpertControls } from '../experts/views.tsx';
import { ArtifactsPill } from '../artifacts/views.tsx';

const drag = { 'data-virelo-drag-region': '' };

// A slow server shows as starting only after a few seconds, so a normal start draws nothing.
const STARTING_SHOW_MS = 4000;
const MAC_HINT_MS = 12000;

export function HeadTitle({ store, showToast }: { store: AssistantStore; showToast: ShowToast }) {
  const snap = useSnapshot(store)!;
  const id = snap.activeId;
  const summary = id !== null ? snap.threads.find((t) => t.id === id) : undefined;
  const defaultFolder = snap.status?.default_cwd || null;
  const folder = id !== null ? store.threadCwd(id) : snap.draftCwd;
  const showFolder = !!folder && !folder.includes('\uFFFD') && folderDisplayName(folder, defaultFolder) !== '默认工作区';
  return (
    <>
      <span className="mh-name" {...drag}>
        {id !== null ? displayName(summary) : '新聊天'}
      </span>
      <ExpertChip store={store} />
      {showFolder && (
        <span className="mh-folder" title={folder} {...drag}>
          {folderDisplayName(folder, defaultFolder)}
        </span>
      )}
      {id !== null && (
        <button
          type="button"
          className="icon-btn"
          title="桌面上放一个图标（专家的头像），以后双击直接打开这个会话"
          aria-label="钉到桌面"
          onClick={() => void pinToDesktop(store.get(), id, showToast)}
        >
          <Icon name="pin" size={14} />
        </button>
      )}
    </>
  );
}

/** How long some server has been starting without a break, in ms (0 when none is). */
function useStartingFor(snap: AssistantSnapshot): number {
  const starting = Object.values(snap.mcp).some((s) => s === 'starting');
  const [since, setSince] = useState<number | null>(null);
  const [, tick] = useState(0);
  useEffect(() => {
    if (!starting) {
      setSince(null);
      return;
    }
    setSince((s) => s ?? Date.now());
    const timer = window.setTimeout(() => tick((n) => n + 1), STARTING_SHOW_MS + 50);
    return () => window.clearTimeout(timer);
  }, [starting]);
  return since === null ? 0 : Date.now() - since;
}

const SERVERS = [
  { id: 'playwright', flag: 'mcp_playwright', label: '浏览器' },
  { id: 'computer', flag: 'mcp_computer_use', label: '桌面' },
  { id: 'imagegen', flag: 'mcp_imagegen', label: '生图' },
] as const;

function McpChips({ snap }: { snap: AssistantSnapshot }) {
  const startingFor = useStartingFor(snap);
  const status = snap.status;
  if (!status) return null;
  const chips = SERVERS.filter((s) => status[s.flag]).flatMap((s) => {
    const state = snap.mcp[s.id];
    if (!state || state === 'ready' || state === 'cancelled') return [];
    if (state === 'starting' && startingFor < STARTING_SHOW_MS) return [];
    const starting = state === 'starting';
    return [
      <span
        key={s.id}
        className={starting ? 'mcp-chip starting' : 'mcp-chip failed'}
        title={`${s.label}：${starting ? '启动中' : `不可用（${state}）`}`}
      >
        {s.label}
        {starting ? '启动中' : '不可用'}
      </span>,
    ];
  });
  return chips.length ? <span className="mcp-chips">{chips}</span> : null;
}

function useAfter(ms: number, on: boolean): boolean {
  const [passed, setPassed] = useState(false);
  useEffect(() => {
    setPassed(false);
    if (!on) return;
    const timer = window.setTimeout(() => setPassed(true), ms);
    return () => window.clearTimeout(timer);
  }, [ms, on]);
  return passed;
}

export function HeadStatus({ store, showToast }: { store: AssistantStore; showToast: ShowToast }) {
  const snap = useSnapshot(store)!;
  const longStart = useAfter(MAC_HINT_MS, snap.phase === 'starting');
  const mac = typeof navigator !== 'undefined' && navigator.userAgent.includes('Mac');
  let status = null;
  switch (snap.phase) {
    case 'starting':
      status = (
        <span className="mh-status pulsing">
          助手启动中…{longStart && mac && '系统要是问「Virelo 想访问“文稿”文件夹」，点「好」'}
        </span>
      );
      break;
    case 'stopped':
      status = (
        <span className="mh-status danger" title={snap.error ?? undefined}>
          助手未运行{snap.error ? `：${snap.error}` : ''}
        </span>
      );
      break;
    case 'setup':
      status = (
        <span className="mh-status" title={snap.status?.binary_error ?? undefined}>
          {snap.status && !snap.status.binary_version ? '助手引擎还没下载' : '还没填 API Key'}
        </span>
      );
      break;
    case 'ready':
      status = snap.status?.node_path ? <McpChips snap={snap} /> : null;
      break;
    default:
      break;
  }
  return (
    <>
      {status}
      {snap.phase === 'stopped' && (
        <button type="button" className="link" onClick={() => store.restart().catch((err: unknown) => showToast(errorText(err)))}>
          重新启动
        </button>
      )}
      <ArtifactsPill store={store} />
      <ExpertControls store={store} />
    </>
  );
}
