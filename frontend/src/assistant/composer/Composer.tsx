import { DesktopStopGate, EngineGate } from '../engine/EngineGate.tsx';
import { useEffect, useLayoutEffect, useRef, type ClipboardEvent, type KeyboardEvent } from 'react';
import { onDragDrop, openPath } from '../api.ts';
import { useLocalPicture } from '../chat/LocalPicture.tsx';
import { isComposing } from '../../lib/composition.ts';
import { errorText } from '../../lib/errors.ts';
import { Icon } from '../../lib/icons.tsx';
import { MenuButton, MenuHead, MenuItem, MenuSep } from '../../lib/menu.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { folderDisplayName, normalizePath } from '../sidebar/groups.ts';
import type { AssistantSnapshot, AssistantStore, Attachment, ThreadState } from '../types.ts';
import { ModelPicker } from './ModelPicker.tsx';
import { DEFAULT_MODE, MODES, effortLabel, modeOf, shortModelLabel, sizeText } from './models.ts';
import { fileBase64, imageExt, pasteParts } from './paste.ts';
import { SkillHintRow } from '../experts/views.tsx';
import { LISTENING_PLACEHOLDER, MicButton, VoicePanel, useVoice, voiceController } from '../../voice/api.ts';
import './composer.css';

const MAX_BOX_PX = 180;

export interface ComposerProps {
  store: AssistantStore;
  snap: AssistantSnapshot;
  thread: ThreadState;
  showToast: ShowToast;
}

/** What the text box says while it waits. */
export function composerPlaceholder(snap: AssistantSnapshot, busy: boolean, listening = false): string {
  if (snap.phase === 'ready') {
    if (listening) return LISTENING_PLACEHOLDER;
    if (busy) return '正在工作中——可以直接补充要求，它会接着往下调整';
    return '想让助手做什么？文件、图片可以直接拖进来';
  }
  switch (snap.phase) {
    case 'starting':
      return '助手启动中…';
    case 'stopped':
      return snap.error ? `助手未运行：${snap.error}` : '助手未运行';
    case 'setup':
      return snap.status && !snap.status.binary_version
        ? '助手引擎还没下载，点上方的「下载引擎」'
        : '助手还没配好：导入激活码后会自动配置；也可以到「设置 → 助手」填自己的 API Key';
    default:
      return '助手未就绪';
  }
}

export function Composer({ store, snap, thread, showToast }: ComposerProps) {
  const box = useRef<HTMLTextAreaElement>(null);
  const ready = snap.phase === 'ready';
  const busy = thread.busy;
  const hasContent = snap.draft.trim() !== '' || snap.attachments.length > 0;
  const defaultFolder = snap.status?.default_cwd || null;
  const folder = snap.activeId !== null ? store.threadCwd(snap.activeId) : snap.draftCwd;
  const mode = modeOf(snap.mode);
  const voice = voiceController({ get: () => store.get().draft, set: (text) => store.setDraft(text) });
  const voiceSnap = useVoice(voice);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.min(MAX_BOX_PX, el.scrollHeight)}px`;
  }, [snap.draft]);

  // A new chat puts the cursor in the box whenever what it will start changes.
  useEffect(() => {
    if (snap.activeId === null) box.current?.focus();
  }, [snap.activeId, snap.draftCwd]);

  // Files dropped onto the window are attached while the composer shows.
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    onDragDrop((e) => {
      const paths = Array.isArray(e.payload?.paths) ? e.payload.paths : [];
      if (paths.length) store.addAttachments(paths).catch((err: unknown) => showToast(errorText(err)));
    })
      .then((u) => (gone ? u() : (off = u)))
      .catch(() => {});
    return () => {
      gone = true;
      off?.();
    };
  }, [store, showToast]);

  const send = async () => {
    // A running dictation is settled first, so the text sent is the text it finished with.
    if (voice.active) await voice.settle();
    const s = store.get();
    if (s.phase !== 'ready' || (!s.draft.trim() && s.attachments.length === 0)) return;
    const text = s.draft;
    store.setDraft('');
    store.send(text).catch((err: unknown) => showToast(errorText(err)));
  };

  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== 'Enter' || e.shiftKey || isComposing(e)) return;
    e.preventDefault();
    void send();
  };

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const data = e.clipboardData;
    const parts = pasteParts([...(data?.files ?? [])], data?.getData('text/plain') ?? '');
    if (!parts) return;
    e.preventDefault();
    for (const image of parts.images) {
      fileBase64(image)
        .then((b64) => store.pasteImage(b64, imageExt(image)))
        .catch((err: unknown) => showToast(errorText(err)));
    }
    for (const file of parts.files) {
      store.pasteFile(file.name, file.size, () => fileBase64(file)).catch((err: unknown) => {
        const text = errorText(err);
        showToast(
          text.includes('粘贴不了') || text.includes('超过')
            ? text
            : `「${file.name}」粘贴不了（文件夹和有些文件只能拖进来，或者点「+」选）`,
        );
      });
    }
  };

  const addProject = () => store.addProject().catch((err: unknown) => showToast(errorText(err)));

  return (
    <div className="composer">
      {/* The engine gate, the voice-input gate and the desktop-stop gate stand here, in that order. */}
      <EngineGate store={store} hasKey={snap.status?.has_key ?? false} />
      <VoicePanel controller={voice} />
      {snap.activeId && thread.desktopStopped && <DesktopStopGate store={store} threadId={snap.activeId} showToast={showToast} />}
      <SkillHintRow store={store} />
      {snap.attachments.length > 0 && (
        <div className="attach-row">
          {snap.attachments.map((a) => (
            <AttachmentChip key={a.path} a={a} onRemove={() => store.removeAttachment(a.path)} showToast={showToast} />
          ))}
        </div>
      )}
      <div className="composer-box">
        <textarea
          ref={box}
          rows={1}
          value={snap.draft}
          disabled={!ready}
          placeholder={composerPlaceholder(snap, busy, voiceSnap.phase === 'listening')}
          onChange={(e) => {
            store.setDraft(e.currentTarget.value);
            voice.edited();
          }}
          onKeyDown={onKey}
          onPaste={onPaste}
        />
        <div className="composer-bar">
          <button
            type="button"
            className="icon-btn"
            title="添加文件或图片（也可以直接拖进来、粘贴截图）"
            aria-label="添加文件或图片"
            disabled={!ready}
            onClick={() => store.pickImages().catch((err: unknown) => showToast(errorText(err)))}
          >
            <Icon name="plus" />
          </button>
          <MenuButton
            className="folder-pill"
            icon="folder"
            label={folderDisplayName(folder || defaultFolder || '', defaultFolder)}
            title={snap.activeId !== null ? `这个会话的工作目录已固定：${folder}` : `工作目录：${folder}`}
            disabled={snap.activeId !== null}
            width={300}
          >
            {(close) => (
              <>
                <MenuHead>在哪个文件夹里干活</MenuHead>
                {snap.projects.map((p) => (
                  <MenuItem
                    key={p}
                    icon="folder"
                    label={folderDisplayName(p, defaultFolder)}
                    description={p}
                    title={p}
                    checked={normalizePath(p) === normalizePath(folder || '')}
                    onClick={() => {
                      store.setDraftCwd(p);
                      close();
                    }}
                  />
                ))}
                <MenuSep />
                <MenuItem
                  icon="plus"
                  label="添加文件夹…"
                  onClick={() => {
                    close();
                    void addProject();
                  }}
                />
              </>
            )}
          </MenuButton>
          <MenuButton
            className={snap.mode === 'full' ? 'mode-pill danger' : 'mode-pill'}
            icon={mode.icon}
            label={mode.label}
            title={mode.hint}
            width={320}
          >
            {(close) => (
              <>
                <MenuHead>需要权限的动作怎么处理</MenuHead>
                {MODES.map((m) => (
                  <MenuItem
                    key={m.id}
                    icon={m.icon}
                    label={m.label}
                    tag={m.id === DEFAULT_MODE ? '默认' : undefined}
                    description={m.hint}
                    danger={m.id === 'full'}
                    checked={m.id === snap.mode}
                    onClick={() => {
                      store.setMode(m.id);
                      close();
                    }}
                  />
                ))}
              </>
            )}
          </MenuButton>
          <span className="composer-gap" />
          <MenuButton
            className="model-pill"
            label={`${shortModelLabel(snap.model)} ${effortLabel(snap.effort)}`}
            title={`模型 ${snap.model} · 推理强度：${effortLabel(snap.effort)}`}
            align="right"
            width={300}
          >
            {() => <ModelPicker store={store} snap={snap} />}
          </MenuButton>
          <MicButton controller={voice} disabled={!ready} />
          {busy && (
            <button type="button" className="icon-btn stop-btn" title="停止" aria-label="停止" onClick={() => void store.interrupt()}>
              <Icon name="stop" />
            </button>
          )}
          {(!busy || hasContent) && (
            <button
              type="button"
              className="send-btn"
              title={busy ? '补充一句（插入当前这一轮）' : '发送（Enter）；Shift+Enter 换行'}
              aria-label="发送"
              disabled={!ready || !hasContent}
              onClick={() => void send()}
            >
              <Icon name="arrowUp" />
            </button>
          )}
        </div>
      </div>
      {snap.mode === 'full' && <div className="full-warning">完全访问：不设沙箱、不询问，命令会直接执行。</div>}
    </div>
  );
}

function AttachmentChip({ a, onRemove, showToast }: { a: Attachment; onRemove: () => void; showToast: ShowToast }) {
  const name = a.path.split(/[/\\]/).pop() || a.path;
  const title = a.size !== undefined ? `${a.path}（${sizeText(a.size)}）` : a.path;
  const picture = useLocalPicture(a.kind === 'image' ? a.path : null);
  if (picture && picture !== 'failed') {
    return (
      <span className="attach-thumb" title={title}>
        <button
          type="button"
          className="attach-open"
          onClick={() => openPath(a.path, false, showToast)}
        >
          <img src={picture} alt={name} />
        </button>
        <button type="button" className="attach-x" title="移除" aria-label="移除" onClick={onRemove}>
          <Icon name="close" size={11} />
        </button>
      </span>
    );
  }
  return (
    <span className="attach-chip" title={title}>
      <Icon name={a.kind === 'folder' ? 'folder' : a.kind === 'image' ? 'image' : 'file'} size={13} />
      <span className="attach-name">{name}</span>
      <button type="button" className="attach-x" title="移除" aria-label="移除" onClick={onRemove}>
        <Icon name="close" size={11} />
      </button>
    </span>
  );
}
