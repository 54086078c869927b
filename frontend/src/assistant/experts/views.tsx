// The expert places of the workspace: avatars, the sidebar's experts section and filter bar, the
// main head's chip, control and distillation error, the composer's hint row, the expert grid of
// an empty chat and the save_expert cards in the transcript.
import { useEffect, useState } from 'react';
import { Icon } from '../../lib/icons.tsx';
import { MenuButton, MenuItem } from '../../lib/menu.tsx';
import { imageCache } from '../files/imageCache.ts';
import { draftFromExpert, openTaskEditor } from '../tasks/ui.ts';
import type { AssistantSnapshot, AssistantStore } from '../types.ts';
import { useSnapshot } from '../useAssistant.ts';
import { useAssistantSnapshot, useAssistantStore } from '../context.tsx';
import type { PersonalSkill } from './api.ts';
import type { ExpertCard, Experts } from './experts.ts';
import { displayName, distilledFrom, hasPerson, progressText, shownExperts, threadSkills } from './model.ts';
import { useExperts } from './ui.ts';
import './experts.css';

function skillsOf(snap: AssistantSnapshot | null): PersonalSkill[] {
  return snap?.skills ?? [];
}

// ---- Avatar -------------------------------------------------------------------------------------

export interface AvatarProps {
  skill: Pick<PersonalSkill, 'name' | 'title' | 'avatar' | 'avatar_mtime'> | null;
  size: number;
  /** A picture given as a data URL (a share's preview), read instead of the skill's file. */
  src?: string | null;
  label?: string;
}

/** A round picture of the expert; its first character, or a sparkle, while there is none. */
export function Avatar({ skill, size, src, label }: AvatarProps) {
  const path = skill?.avatar ?? null;
  const mtime = skill?.avatar_mtime ?? 0;
  const [url, setUrl] = useState<string | null>(src ?? null);
  useEffect(() => {
    if (src !== undefined) {
      setUrl(src);
      return;
    }
    if (!path) {
      setUrl(null);
      return;
    }
    let live = true;
    imageCache.read(path, mtime).then(
      (u) => live && setUrl(u),
      () => live && setUrl(null),
    );
    return () => {
      live = false;
    };
  }, [path, mtime, src]);
  const name = skill ? displayName(skill) : '';
  const style = { width: size, height: size, fontSize: Math.round(size * 0.45) };
  return (
    <span className="xp-avatar" style={style} aria-label={label} role={label ? 'img' : undefined}>
      {url ? <img src={url} alt="" width={size} height={size} /> : <span>{Array.from(name)[0] ?? '✦'}</span>}
    </span>
  );
}

// ---- Sidebar --------------------------------------------------------------------------------------

export function ExpertsSection({ store, openSkills }: { store: AssistantStore; openSkills: () => void }) {
  const snap = useSnapshot(store);
  const xp = useExperts();
  if (!snap || !xp) return null;
  const { list, recommended } = shownExperts(skillsOf(snap));
  const defaults = { cwd: snap.draftCwd || snap.status?.default_cwd || '', model: snap.model, effort: snap.effort };
  return (
    <div className="sb-experts">
      <div className="sb-section-head">
        <span>{recommended && list.length > 0 ? '推荐专家' : '我的专家'}</span>
        <button type="button" className="sb-xp-btn" title="导入专家（输入朋友给的分享码）" aria-label="导入专家" onClick={() => xp.openImport()}>
          <Icon name="import" size={13} />
        </button>
        <button type="button" className="sb-xp-btn" title="管理我的专家（分享、改名、画头像、删除）" aria-label="管理我的专家" onClick={openSkills}>
          <Icon name="gear" size={13} />
        </button>
      </div>
      {list.length === 0 && <div className="sb-xp-empty">在做得满意的会话里，点标题栏的「存成我的专家」</div>}
      {list.map((s) => {
        const on = snap.expertFilter === s.slug;
        return (
          <div key={s.slug} className={on ? 'sb-xp-row on' : 'sb-xp-row'}>
            <button
              type="button"
              className="sb-xp-pick"
              title={on ? '再点一次显示全部会话' : `${s.summary || s.title}\n点一下：用这位专家的方法开新会话，下面只列用过这位专家的会话`}
              onClick={() => xp.pickExpert(s)}
            >
              <Avatar skill={s} size={28} />
              <span className="sb-xp-text">
                <span className="sb-xp-name">{displayName(s)}</span>
                {hasPerson(s) && <span className="sb-xp-title">{s.title}</span>}
              </span>
            </button>
            <button
              type="button"
              className="sb-xp-btn"
              title={`定时运行「${displayName(s)}」：到点按这位专家的方法做一件事`}
              aria-label="定时运行"
              onClick={() => openTaskEditor(draftFromExpert(s, defaults))}
            >
              <Icon name="clock" size={13} />
            </button>
            {s.origin !== 'system' && (
              <button type="button" className="sb-xp-btn" title={`把「${displayName(s)}」分享给朋友`} aria-label="分享给朋友" onClick={() => xp.openShare(s.slug)}>
                <Icon name="share" size={13} />
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

/** The bar over the conversation list while it lists one expert's conversations. */
export function ExpertFilterBar({ snap, count }: { snap: AssistantSnapshot; count: number }) {
  const xp = useExperts();
  const s = skillsOf(snap).find((k) => k.slug === snap.expertFilter);
  if (!xp || !s) return null;
  const name = displayName(s);
  return (
    <>
      <div className="xp-filter-bar">
        <Avatar skill={s} size={18} />
        <span className="xp-filter-text">{`${name} 用过的会话 · ${count}`}</span>
        <button type="button" className="icon-btn" title="显示全部会话" aria-label="显示全部会话" onClick={() => xp.setExpertFilter(null)}>
          <Icon name="close" size={12} />
        </button>
      </div>
      {count === 0 && <div className="xp-filter-empty">{`还没有用过${name}的会话。在右边输入框说一句，就按这位专家的方法开始。`}</div>}
    </>
  );
}

/** Whether a conversation shows under the expert filter. */
export function passesFilter(snap: AssistantSnapshot, threadId: string): boolean {
  const f = snap.expertFilter;
  if (!f) return true;
  return threadSkills(skillsOf(snap), snap.skillUse ?? {}, threadId).some((s) => s.slug === f);
}

/** The experts a conversation used, for its row in the list. */
export function rowExperts(snap: AssistantSnapshot, threadId: string): PersonalSkill[] {
  return threadSkills(skillsOf(snap), snap.skillUse ?? {}, threadId);
}

// ---- Main head ----------------------------------------------------------------------------------

export function ExpertChip({ store }: { store: AssistantStore }) {
  const snap = useSnapshot(store);
  const xp = useExperts();
  if (!snap || !xp) return null;
  let used: PersonalSkill[] = [];
  if (snap.activeId !== null) used = threadSkills(skillsOf(snap), snap.skillUse ?? {}, snap.activeId);
  else if (snap.skillHint?.decision === 'use') {
    const s = xp.skill(snap.skillHint.skill.slug);
    if (s) used = [s];
  }
  const first = used[0];
  if (!first) return null;
  const names = used.map((s) => `「${displayName(s)}」`).join('、');
  const on = snap.expertFilter === first.slug;
  return (
    <button
      type="button"
      className={on ? 'mh-expert on' : 'mh-expert'}
      title={`用了${names}的方法\n点一下：左边只列用过${displayName(first)}的会话`}
      onClick={() => xp.setExpertFilter(on ? null : first.slug)}
    >
      <Avatar skill={first} size={18} />
      <span>{displayName(first)}</span>
      {used.length > 1 && <span className="mh-expert-more">{`+${used.length - 1}`}</span>}
    </button>
  );
}

/** The distillation error link and the expert control of the open conversation. */
export function ExpertControls({ store }: { store: AssistantStore }) {
  const snap = useSnapshot(store);
  const xp = useExperts();
  if (!snap || !xp || snap.activeId === null) return null;
  const id = snap.activeId;
  const err = snap.distillError;
  const running = !!snap.distilling;
  const here = snap.distilling === id;
  const busy = store.thread(id).busy;
  const saved = distilledFrom(skillsOf(snap), id);
  const progress = here ? progressText(snap.distillChars ?? 0) : '';
  return (
    <>
      {err && err.threadId === id && !running && (
        <button type="button" className="link danger mh-distill-error" title={`${err.message}（点一下收起）`} onClick={() => xp.dismissDistillError()}>
          {`没存成：${err.message}`}
        </button>
      )}
      {snap.phase === 'ready' &&
        (saved ? (
          <MenuButton
            className="mh-expert-control"
            icon="sparkle"
            label={here ? `更新中…${progress}` : '更新专家'}
            placement="down"
            align="right"
            width={300}
            disabled={running || busy}
            title={busy ? '等这一轮做完再更新' : `这个会话存过「${displayName(saved)}」`}
          >
            {(close) => (
              <>
                <MenuItem
                  label={`更新「${displayName(saved)}」`}
                  description="把这个会话里新的做法和纠正补进原来的方法；名字、头像不变"
                  onClick={() => {
                    close();
                    void xp.distillThread(id, { update: saved.slug });
                  }}
                />
                <MenuItem
                  label="另存为新专家"
                  description="重新起一位：新名字、新头像（画头像约 80 积分）"
                  onClick={() => {
                    close();
                    void xp.distillThread(id, {});
                  }}
                />
              </>
            )}
          </MenuButton>
        ) : (
          <button
            type="button"
            className="mh-expert-control"
            disabled={running || busy}
            title={busy ? '等这一轮做完再存' : '把这个会话里的做法提炼成你自己的技能。以后输入类似的活，会提醒你用它'}
            onClick={() => void xp.distillThread(id, {})}
          >
            <Icon name="sparkle" size={14} />
            <span>{here ? `提炼中…${progress}` : '存成我的专家'}</span>
          </button>
        ))}
    </>
  );
}

// ---- Composer and empty chat ---------------------------------------------------------------------

/** The composer's hint row; it also scores the draft on every change. */
export function SkillHintRow({ store }: { store: AssistantStore }) {
  const snap = useSnapshot(store);
  const xp = useExperts();
  const draft = snap?.draft ?? '';
  useEffect(() => {
    xp?.refreshSkillHint(draft);
  }, [xp, draft]);
  if (!snap || !xp) return null;
  const hint = xp.hint();
  if (!hint) return null;
  const name = displayName(hint.skill);
  if (hint.decision === 'use') {
    return (
      <div className="skill-hint use">
        <Avatar skill={hint.skill} size={18} />
        <span>{`按「${name}」的方法做`}</span>
        <button type="button" className="icon-btn" title="不用了" aria-label="不用了" onClick={() => xp.decideSkill('skip')}>
          <Icon name="close" size={12} />
        </button>
      </div>
    );
  }
  return (
    <div className="skill-hint">
      <Avatar skill={hint.skill} size={18} />
      <span>{`这像是「${name}」负责的活——按这位专家的方法做？`}</span>
      <button type="button" className="primary" onClick={() => xp.decideSkill('use')}>
        用这个方法
      </button>
      <button type="button" onClick={() => xp.decideSkill('skip')}>
        这次不用
      </button>
    </div>
  );
}

/** The name an empty chat's title gives the chosen expert. */
export function hintName(snap: AssistantSnapshot): string | null {
  const h = snap.skillHint;
  if (!h || h.decision !== 'use') return null;
  const s = skillsOf(snap).find((k) => k.slug === h.skill.slug);
  return s ? displayName(s) : h.skill.slug;
}

export function ExpertGrid({ store, focusComposer }: { store: AssistantStore; focusComposer?: () => void }) {
  const snap = useSnapshot(store);
  const xp = useExperts();
  if (!snap || !xp || snap.phase !== 'ready' || snap.activeId !== null) return null;
  const { list, recommended } = shownExperts(skillsOf(snap));
  if (list.length === 0) return null;
  const chosen = snap.skillHint?.decision === 'use' ? snap.skillHint.skill.slug : null;
  return (
    <div className="xp-grid-wrap">
      {recommended && <div className="xp-grid-note">推荐专家 · 后台设定，等你有了自己的专家就换成你的</div>}
      <div className="xp-grid">
        {list.map((s) => (
          <button
            type="button"
            key={s.slug}
            className={chosen === s.slug ? 'xp-grid-card on' : 'xp-grid-card'}
            onClick={() => {
              xp.startWithSkill(s);
              (focusComposer ?? focusTextarea)();
            }}
          >
            <Avatar skill={s} size={56} />
            <span className="xp-grid-name">{displayName(s)}</span>
            {hasPerson(s) && <span className="xp-grid-title">{s.title}</span>}
            {s.summary && <span className="xp-grid-summary">{s.summary}</span>}
          </button>
        ))}
      </div>
    </div>
  );
}

function focusTextarea(): void {
  document.querySelector<HTMLTextAreaElement>('.composer textarea')?.focus();
}

// ---- Transcript card ------------------------------------------------------------------------------

const CREATE_DESC =
  '提炼整个会话：用过的步骤、你纠正过的地方。会起名字、画头像，要一两分钟，花一些积分（画头像约 80）。以后输入类似的活，会提醒你找这位专家。';
const UPDATE_DESC = '把这个会话里新的做法和你纠正过的地方补进原来的方法；名字、头像不变。';

export function ExpertCardView({
  item,
  threadId,
}: {
  item: { id: string; status: string; success?: boolean | null; arguments?: unknown };
  threadId: string | null;
}) {
  const store = useAssistantStore();
  const snap = useSnapshot(store);
  const xp = useExperts();
  const card: ExpertCard | null = xp && snap ? xp.cardFor(item.id) : null;
  const failed = item.success === false || item.status === 'failed';
  const finished = item.status !== 'inProgress';
  const action = (item.arguments as { action?: unknown } | undefined)?.action;
  const tasksReady = snap?.tasksReady ?? false;
  useEffect(() => {
    if (!card && finished && !failed && threadId && xp && xp.loaded) xp.restoreExpertCard(item.id, threadId, item.arguments);
  }, [card, finished, failed, threadId, xp, item.id, item.arguments, tasksReady, snap?.skills]);
  if (failed || action === 'list' || !card || !xp || !snap || !store) return null;
  return <ExpertCardBody card={card} xp={xp} snap={snap} busy={store.thread(card.threadId).busy} />;
}

function ExpertCardBody({ card, xp, snap, busy }: { card: ExpertCard; xp: Experts; snap: AssistantSnapshot; busy: boolean }) {
  const skill = xp.skill(card.slug);
  const update = card.action === 'update';
  const open = card.state === 'pending' || card.state === 'running';
  const running = card.state === 'running';
  const other = !!snap.distilling && snap.distilling !== card.threadId;
  let tag: { text: string; muted: boolean } | null = null;
  if (card.state === 'done') tag = skill ? { text: update ? '已更新' : '已存好', muted: false } : { text: '这位专家已经删了', muted: true };
  if (card.state === 'dismissed') tag = { text: update && !skill ? '这位专家已经删了' : '没有采用', muted: true };
  const earlier = !update && card.state === 'pending' ? distilledFrom(skillsOf(snap), card.threadId) : null;
  const shown = skill ?? null;
  const progress = running && snap.distilling === card.threadId ? progressText(snap.distillChars ?? 0) : '';
  const disabledTitle = busy ? '等这一轮做完再存' : other ? '正在存另一位专家，等它做完' : undefined;
  return (
    <div className={`task-card xp-card ${card.state}`}>
      <div className="task-card-head">
        <Icon name="sparkle" size={14} />
        <span>{update ? '更新专家' : '存成我的专家'}</span>
        {tag && <span className={tag.muted ? 'task-card-tag muted' : 'task-card-tag'}>{tag.text}</span>}
      </div>
      {update || (card.state === 'done' && card.name) ? (
        <div className="xp-card-who">
          <Avatar skill={shown ?? { name: card.name ?? '', title: '', avatar: null, avatar_mtime: 0 }} size={36} />
          <span className="xp-card-name">{shown ? displayName(shown) : card.name}</span>
          {shown && hasPerson(shown) && <span className="xp-card-title">{shown.title}</span>}
        </div>
      ) : (
        <div className="task-card-name">把这个会话里的做法存成一位专家</div>
      )}
      {open && <div className="xp-card-desc">{update ? UPDATE_DESC : CREATE_DESC}</div>}
      {earlier && <div className="xp-card-note">{`这个会话之前存过「${displayName(earlier)}」，这次会另起一位。`}</div>}
      {card.state === 'pending' && card.error && <div className="xp-card-error">{`上次没存成：${card.error}`}</div>}
      {open && (
        <div className="task-card-actions">
          <button
            type="button"
            className="primary xp-card-confirm"
            disabled={running || busy || other}
            title={disabledTitle}
            onClick={() => void xp.confirmExpertCard(card.callId)}
          >
            {running ? `${update ? '更新中…' : '提炼中…'}${progress}` : update ? '更新' : '存成专家'}
          </button>
          {card.state === 'pending' && (
            <button type="button" onClick={() => xp.dismissExpertCard(card.callId)}>
              不用了
            </button>
          )}
        </div>
      )}
      {card.state === 'done' && skill && (
        <div className="task-card-actions">
          <button type="button" onClick={() => xp.startWithSkill(skill)}>
            用这位专家开新会话
          </button>
        </div>
      )}
    </div>
  );
}

// ---- Task editor ------------------------------------------------------------------------------------

/** The task editor's choice of expert: the user's skills (no recommended ones), plus the chosen one. */
export function ExpertSelect({ value, onChange }: { value: string | null; onChange: (slug: string | null) => void }) {
  const snap = useAssistantSnapshot();
  const skills = (snap?.skills ?? []).filter((s) => !s.slug.startsWith('sys-'));
  const chosen = value && !skills.some((s) => s.slug === value) ? (snap?.skills ?? []).find((s) => s.slug === value) : undefined;
  const label = (s: PersonalSkill) => (hasPerson(s) ? `${displayName(s)} · ${s.title}` : displayName(s));
  return (
    <select value={value ?? ''} onChange={(e) => onChange(e.target.value || null)}>
      <option value="">不用专家</option>
      {skills.map((s) => (
        <option key={s.slug} value={s.slug}>
          {label(s)}
        </option>
      ))}
      {value && !skills.some((s) => s.slug === value) && <option value={value}>{chosen ? label(chosen) : value}</option>}
    </select>
  );
}
