// The share dialog: one share code per opening, the poster beside it, copying, saving and
// revoking. It is open while the store's `shareFor` names a skill.
import { useEffect, useRef, useState } from 'react';
import { copyText } from '../../lib/clipboard.ts';
import { errorText } from '../../lib/errors.ts';
import { Modal } from '../../lib/modal.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import type { AssistantStore } from '../types.ts';
import { useSnapshot } from '../useAssistant.ts';
import { openPath, readImage, type PersonalSkill, type ShareCodeReply } from './api.ts';
import type { Experts } from './experts.ts';
import { displayName, hasPerson, monthDay, showCode } from './model.ts';
import { drawPoster } from './poster.ts';
import { useExperts } from './ui.ts';

export function ShareDialogHost({ store, showToast }: { store: AssistantStore; showToast: ShowToast }) {
  const snap = useSnapshot(store);
  const xp = useExperts();
  const skill = xp && snap?.shareFor ? xp.skill(snap.shareFor) : null;
  if (!xp || !skill) return null;
  return <ShareDialog key={skill.slug} skill={skill} xp={xp} showToast={showToast} />;
}

/** The three lines a copied link carries. */
export function shareLinkText(skill: PersonalSkill, reply: Pick<ShareCodeReply, 'code' | 'url'>): string {
  return `${displayName(skill)}：${skill.summary || skill.title}\n在 Virelo 里导入，分享码 ${showCode(reply.code)}\n${reply.url}`;
}

async function copyPng(dataUrl: string): Promise<boolean> {
  try {
    const Item = (window as unknown as { ClipboardItem?: new (items: Record<string, Blob>) => unknown }).ClipboardItem;
    if (!Item || !navigator.clipboard?.write) return false;
    const blob = await (await fetch(dataUrl)).blob();
    await navigator.clipboard.write([new Item({ 'image/png': blob }) as ClipboardItem]);
    return true;
  } catch {
    return false;
  }
}

function ShareDialog({ skill, xp, showToast }: { skill: PersonalSkill; xp: Experts; showToast: ShowToast }) {
  const name = displayName(skill);
  const [reply, setReply] = useState<ShareCodeReply | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [poster, setPoster] = useState<string | null>(null);
  const [posterError, setPosterError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [revokeAsk, setRevokeAsk] = useState(false);
  const [attempt, setAttempt] = useState(0);
  const asked = useRef(-1);

  useEffect(() => {
    if (asked.current === attempt) return;
    asked.current = attempt;
    let live = true;
    setError(null);
    xp.shareCode(skill.slug).then(
      (r) => {
        if (!live) return;
        setReply(r);
        if (r.rereview) showToast('这一位在专家库里的内容变了，管理员重新审核后才会恢复推荐');
      },
      (e: unknown) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [attempt, skill.slug, xp, showToast]);

  useEffect(() => {
    if (!reply) return;
    let live = true;
    setPoster(null);
    setPosterError(null);
    (async () => {
      const avatar = skill.avatar ? await readImage(skill.avatar).catch(() => null) : null;
      return drawPoster({
        name,
        title: skill.title,
        person: hasPerson(skill),
        summary: skill.summary,
        triggers: skill.triggers,
        code: reply.code,
        url: reply.url,
        expires: reply.expires_at,
        avatar,
      });
    })().then(
      (url) => live && setPoster(url),
      (e: unknown) => live && setPosterError(errorText(e)),
    );
    return () => {
      live = false;
    };
    // The poster is drawn once per code; later list reloads do not redraw it.
  }, [reply]);

  const copy = async (text: string, label: string) => {
    if (await copyText(text)) showToast(`${label}已复制`);
    else showToast('复制失败');
  };

  const save = async () => {
    if (!poster) return;
    setSaving(true);
    const file = `${name}-专家海报.png`;
    try {
      const path = await xp.savePoster(poster, file);
      showToast(`海报已存到「下载」：${file}`);
      void openPath(path, true).catch(() => {});
    } catch (e) {
      showToast(`保存失败：${errorText(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const revoke = async () => {
    if (!reply) return;
    if (!revokeAsk) {
      setRevokeAsk(true);
      return;
    }
    try {
      await xp.revokeCode(reply.code, skill.slug);
      showToast('分享码已停用，拿到它的人导入不了了');
      xp.closeShare();
    } catch (e) {
      showToast(`停用失败：${errorText(e)}`);
      setRevokeAsk(false);
    }
  };

  return (
    <Modal title={`把「${name}」分享给朋友`} onClose={() => xp.closeShare()} className="xp-share">
      {!reply && !error && <div className="xp-share-note">正在生成分享码…</div>}
      {error && (
        <div className="xp-share-error">
          <span>{error}</span>
          <button type="button" onClick={() => setAttempt((a) => a + 1)}>
            重试
          </button>
        </div>
      )}
      {reply && (
        <div className="xp-share-body">
          {poster ? (
            <img className="xp-poster" src={poster} alt="分享海报" />
          ) : (
            <div className="xp-poster">{posterError ? `海报没画出来：${posterError}` : '画海报中…'}</div>
          )}
          <div className="xp-share-side">
            <div className="xp-share-label">分享码</div>
            <div className="xp-share-code">{showCode(reply.code)}</div>
            <div className="xp-share-note">{`${monthDay(reply.expires_at)}前有效（7 天）。朋友在 Virelo 里点「导入专家」，输入它就能装上。`}</div>
            <div className="xp-share-actions">
              <button type="button" className="primary" onClick={() => void copy(showCode(reply.code), '分享码')}>
                复制分享码
              </button>
              <button type="button" onClick={() => void copy(shareLinkText(skill, reply), '分享链接')}>
                复制链接
              </button>
            </div>
            <div className="xp-share-label">海报</div>
            <div className="xp-share-actions">
              <button type="button" disabled={!poster || saving} onClick={() => void save()}>
                {saving ? '保存中…' : '保存海报'}
              </button>
              <button
                type="button"
                disabled={!poster}
                onClick={() =>
                  void copyPng(poster ?? '').then((ok) => showToast(ok ? '海报已复制，可以直接粘贴到微信' : '这里复制不了图片，请用「保存海报」'))
                }
              >
                复制图片
              </button>
            </div>
            <button type="button" className="link xp-share-revoke" onClick={() => void revoke()}>
              {revokeAsk ? '确认停用？停了之后这个码就导入不了' : '停用分享码'}
            </button>
          </div>
        </div>
      )}
    </Modal>
  );
}
