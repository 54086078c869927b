import { useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { draftFromThread, openTaskEditor } from '../tasks/ui.ts';
import { assistantOpenPath } from '../api.ts';
import { useNow } from '../../lib/clock.ts';
import { isComposing } from '../../lib/composition.ts';
import { errorText } from '../../lib/errors.ts';
import { Icon } from '../../lib/icons.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import type { AssistantStore, ThreadSummary } from '../types.ts';
import { displayName, threadOf, useSnapshot } from '../useAssistant.ts';
import { openInWindow, pinToDesktop } from '../../session/api.ts';
import { folderDisplayName, folderGroups, rowTime, rowTimeChange } from './groups.ts';
import { Avatar, ExpertFilterBar, passesFilter, rowExperts } from '../experts/views.tsx';
import { displayName as expertName } from '../experts/model.ts';
import './sidebar.css';

export interface ConversationsProps {
  store: AssistantStore;
  showToast: ShowToast;
}

/** A small menu under a button; it closes when the pointer leaves it. */
function HoverMenu({ children, onClose }: { children: ReactNode; onClose: () => void }) {
  return (
    <div className="sb-menu" role="menu" onMouseLeave={onClose}>
      {children}
    </div>
  );
}

export function Conversations({ store, showToast }: ConversationsProps) {
  const snap = useSnapshot(store)!;
  const defaultFolder = snap.status?.default_cwd || null;
  const filter = snap.expertFilter ?? null;
  const listed = useMemo(
    () => (filter ? snap.threads.filter((t) => passesFilter(snap, t.id)) : snap.threads),
    // The filter reads the skills and their use; the rest of the snapshot does not matter here.
    [snap.threads, filter, snap.skills, snap.skillUse],
  );
  const groups = useMemo(() => {
    const all = folderGroups(listed, snap.projects, defaultFolder);
    return filter ? all.filter((g) => g.threads.length > 0) : all;
  }, [listed, snap.projects, defaultFolder, filter]);
  const [closed, setClosed] = useState<Set<string>>(() => new Set());
  const [menu, setMenu] = useState<string | null>(null);
  const toggle = (path: string) =>
    setClosed((old) => {
      const next = new Set(old);
      if (next.has(path)) next.delete(path);
      else next.add(path);
      return next;
    });
  const fail = (err: unknown) => showToast(errorText(err));

  return (
    <section className="sb-projects">
      <div className="sb-section-head">
        <span>项目</span>
        <button
          type="button"
          className="icon-btn"
          title="添加文件夹作为项目"
          aria-label="添加文件夹作为项目"
          onClick={() => store.addProject().catch(fail)}
        >
          <Icon name="plus" size={14} />
        </button>
      </div>
      {filter && <ExpertFilterBar snap={snap} count={listed.length} />}
      {groups.map((g) => {
        const open = !closed.has(g.path);
        const isDefault = defaultFolder !== null && folderDisplayName(g.path, defaultFolder) === '默认工作区';
        return (
          <div key={g.path} className="sb-group">
            <div className="sb-group-head">
              <button type="button" className="sb-group-toggle" title={g.path} aria-expanded={open} onClick={() => toggle(g.path)}>
                <Icon name="chevron" size={11} className={open ? 'sb-chev open' : 'sb-chev'} />
                <Icon name="folder" size={14} />
                <span className="sb-group-name">{folderDisplayName(g.path, defaultFolder)}</span>
              </button>
              <button
                type="button"
                className="icon-btn sb-mini"
                title="在这个文件夹里新建聊天"
                aria-label="在这个文件夹里新建聊天"
                onClick={() => store.newChat(g.path)}
              >
                <Icon name="compose" size={13} />
              </button>
              <span className="sb-menu-anchor">
                <button
                  type="button"
                  className="icon-btn sb-mini"
                  title="更多"
                  aria-label="更多"
                  onClick={() => setMenu(menu === `g:${g.path}` ? null : `g:${g.path}`)}
                >
                  <Icon name="more" size={13} />
                </button>
                {menu === `g:${g.path}` && (
                  <HoverMenu onClose={() => setMenu(null)}>
                    <button
                      type="button"
                      className="menu-item"
                      onClick={() => {
                        setMenu(null);
                        assistantOpenPath(g.path, false).catch(() =>
                          showToast('打不开这个文件夹（可能已经不在了）'),
                        );
                      }}
                    >
                      打开文件夹
                    </button>
                    {!isDefault && (
                      <button
                        type="button"
                        className="menu-item"
                        disabled={g.threads.length > 0}
                        title={g.threads.length > 0 ? '这个文件夹里还有聊天，先把聊天归档或删除' : '只是不再列出来，文件夹本身不动'}
                        onClick={() => {
                          setMenu(null);
                          store.removeProject(g.path).catch(fail);
                        }}
                      >
                        从列表移除
                      </button>
                    )}
                  </HoverMenu>
                )}
              </span>
            </div>
            {open &&
              (g.threads.length === 0 ? (
                <div className="sb-empty">还没有聊天</div>
              ) : (
                g.threads.map((t) => (
                  <Row
                    key={t.id}
                    t={t}
                    store={store}
                    active={snap.activeId === t.id}
                    menuOpen={menu === `t:${t.id}`}
                    onMenu={(o) => setMenu(o ? `t:${t.id}` : null)}
                    showToast={showToast}
                  />
                ))
              ))}
          </div>
        );
      })}
    </section>
  );
}

interface RowProps {
  t: ThreadSummary;
  store: AssistantStore;
  active: boolean;
  menuOpen: boolean;
  onMenu: (open: boolean) => void;
  showToast: ShowToast;
}

function Row({ t, store, active, menuOpen, onMenu, showToast }: RowProps) {
  const snap = store.get();
  const state = threadOf(snap, t.id);
  const name = displayName(t);
  const used = rowExperts(snap, t.id);
  const [editing, setEditing] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const cancelled = useRef(false);
  const now = useNow((n) => (t.updatedAt > 0 ? rowTimeChange(t.updatedAt, n) : null));
  const fail = (err: unknown) => showToast(errorText(err));

  const closeMenu = () => {
    setConfirmDelete(false);
    onMenu(false);
  };

  const save = (text: string) => {
    setEditing(false);
    if (cancelled.current) return;
    const v = text.trim();
    if (!v || v === name) return;
    store.rename(t.id, v).catch((err: unknown) => showToast(`改名没成功：${errorText(err)}`));
  };

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(e)) return;
    if (e.key === 'Enter') e.currentTarget.blur();
    if (e.key === 'Escape') {
      cancelled.current = true;
      e.currentTarget.blur();
    }
  };

  let end: ReactNode = null;
  if (state.asks.length > 0) end = <span className="sb-badge" title="等待你的确认">{state.asks.length}</span>;
  else if (state.busy) end = <span className="sb-spin" title="工作中" />;
  else if (state.unread) end = <span className="sb-dot" title="做完了，还没看" />;
  else if (t.updatedAt > 0) end = <span className="sb-time">{rowTime(t.updatedAt, now)}</span>;

  return (
    <div className={active ? 'sb-row active' : 'sb-row'}>
      {editing ? (
        <input
          className="sb-rename"
          aria-label="会话名称"
          defaultValue={t.name?.trim() || name}
          autoFocus
          onFocus={(e) => {
            cancelled.current = false;
            e.currentTarget.select();
          }}
          onBlur={(e) => save(e.currentTarget.value)}
          onKeyDown={onKey}
        />
      ) : (
        <button
          type="button"
          className="sb-row-title"
          title={used.length > 0 ? `${t.preview}\n用了${used.map((u) => `「${expertName(u)}」`).join('、')}的方法` : t.preview}
          onClick={() => store.openThread(t.id).catch(fail)}
        >
          {used[0] && <Avatar skill={used[0]} size={16} label={`专家：${expertName(used[0])}`} />}
          <span className="sb-row-name">{name}</span>
        </button>
      )}
      <span className="sb-row-end">{end}</span>
      <span className="sb-menu-anchor">
        <button type="button" className="icon-btn sb-mini sb-row-more" title="更多" aria-label="更多" onClick={() => onMenu(!menuOpen)}>
          <Icon name="more" size={13} />
        </button>
        {menuOpen && (
          <HoverMenu onClose={closeMenu}>
            <button
              type="button"
              className="menu-item"
              onClick={() => {
                closeMenu();
                setEditing(true);
              }}
            >
              重命名
            </button>
            <button
              type="button"
              className="menu-item"
              title="这个会话单独开一个窗口：只有对话，可以同时开好几个"
              onClick={() => {
                closeMenu();
                void openInWindow(t.id, showToast);
              }}
            >
              在单独窗口打开
            </button>
            <button
              type="button"
              className="menu-item"
              title="桌面上放一个图标（专家的头像），以后双击直接打开这个会话"
              onClick={() => {
                closeMenu();
                void pinToDesktop(store.get(), t.id, showToast);
              }}
            >
              钉到桌面
            </button>
            <button
              type="button"
              className="menu-item"
              title="到点自动接着这个会话做一件事"
              onClick={() => {
                closeMenu();
                const defaults = { cwd: snap.draftCwd || snap.status?.default_cwd || '', model: snap.model, effort: snap.effort };
                openTaskEditor(
                  draftFromThread({ id: t.id, title: name, preview: t.preview, cwd: t.cwd, items: state.items }, defaults),
                );
              }}
            >
              定时运行…
            </button>
            <button
              type="button"
              className="menu-item"
              onClick={() => {
                closeMenu();
                store.archive(t.id).catch(fail);
              }}
            >
              归档
            </button>
            <button
              type="button"
              className="menu-item danger"
              onClick={() => {
                if (!confirmDelete) {
                  setConfirmDelete(true);
                  return;
                }
                closeMenu();
                store.remove(t.id).catch(fail);
              }}
            >
              {confirmDelete ? '确认删除（找不回来）' : '删除'}
            </button>
          </HoverMenu>
        )}
      </span>
    </div>
  );
}
