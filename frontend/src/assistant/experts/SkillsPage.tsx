// The settings page 我的专家: the own experts with their sharing state and actions, the
// recommended ones, and how it all works.
import { useEffect, useState } from 'react';
import { errorText } from '../../lib/errors.ts';
import { MenuButton, MenuItem, MenuSep } from '../../lib/menu.tsx';
import type { SettingsPageContext } from '../../lib/pageContext.ts';
import { SetGroup, SetRow } from '../../lib/blocks.tsx';
import { draftFromExpert, openTaskEditor } from '../tasks/ui.ts';
import { useSnapshot } from '../useAssistant.ts';
import { useAssistantStore } from '../context.tsx';
import type { PersonalSkill } from './api.ts';
import { openPath } from './api.ts';
import type { Experts } from './experts.ts';
import { displayName, hasPerson, isShared, ownSkills, showCode } from './model.ts';
import { useExperts } from './ui.ts';
import { Avatar } from './views.tsx';
import './experts.css';

function shortDate(iso: string): string {
  const d = new Date(iso);
  return Number.isFinite(d.getTime()) ? `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}` : '';
}
function monthSlashDay(iso: string): string {
  const d = new Date(iso);
  return Number.isFinite(d.getTime()) ? `${d.getMonth() + 1}/${d.getDate()}` : '';
}

export function SkillsPage({ showToast }: SettingsPageContext) {
  const store = useAssistantStore();
  const snap = useSnapshot(store ?? null);
  const xp = useExperts();
  useEffect(() => {
    void xp?.loadSkills();
  }, [xp]);
  if (!xp || !snap) return <SetGroup title="我的专家"><SetRow title="助手还没准备好" /></SetGroup>;
  const skills = snap.skills ?? [];
  const own = ownSkills(skills);
  const recommended = skills.filter((s) => s.origin === 'system');
  const defaults = { cwd: snap.draftCwd || snap.status?.default_cwd || '', model: snap.model, effort: snap.effort };
  return (
    <div className="xp-skills-page">
      <SetGroup title="我的专家">
        <SetRow title="有朋友给你分享码？" desc="输入 6 位分享码（或粘贴分享链接），先看过整套方法再决定装不装。">
          <button type="button" onClick={() => xp.openImport()}>
            导入专家
          </button>
        </SetRow>
        {own.length === 0 && (
          <SetRow
            title="还没有自己的专家"
            desc="在某个做得满意的会话里，点标题栏的「存成我的专家」，助手会把那套做法提炼成技能。以后输入类似的活，会提醒你用它。"
          />
        )}
        {own.map((s) => (
          <SkillBlock
            key={s.slug}
            skill={s}
            xp={xp}
            showToast={showToast}
            schedule={() => openTaskEditor(draftFromExpert(s, defaults))}
          />
        ))}
      </SetGroup>
      {recommended.length > 0 && (
        <SetGroup title="推荐专家（后台设定）">
          {recommended.map((s) => (
            <div className="xp-skill" key={s.slug}>
              <Avatar skill={s} size={40} />
              <div className="xp-skill-main">
                <div className="xp-skill-top">
                  <span className="xp-skill-name">{displayName(s)}</span>
                  <span className="xp-skill-meta">{`${s.title}${s.from_user ? ` · 来自 ${s.from_user}` : ''}`}</span>
                </div>
                {s.summary && <div className="xp-skill-summary">{s.summary}</div>}
              </div>
            </div>
          ))}
          <SetRow title="这些由后台统一管理" desc="你有了自己的专家之后，界面上就只显示你自己的；推荐的仍然装在本机，助手判断合适时照样会用。" />
        </SetGroup>
      )}
      <SetGroup title="它是怎么工作的">
        <SetRow
          title="默认只在你这台电脑上"
          desc="提炼出来的方法不会自动上传。只有你点「分享给朋友」（发一个 7 天有效的分享码）或「投稿到专家库」时，才会把这一位传到服务器。"
        />
        <SetRow title="同一个会话再存一次" desc="默认是更新原来那位：把新的做法和纠正补进原来的方法，名字和头像不变；想要另起一位，选「另存为新专家」。" />
        <SetRow title="两种用法" desc="输入里出现它的关键词时会问你要不要用；不问也没关系——助手自己判断合适时也会用上。" />
        <SetRow title="想改" desc="打开文件夹，SKILL.md 就是那套方法，直接改文字就行。" />
      </SetGroup>
    </div>
  );
}

type Busy = null | 'submit' | 'avatar' | 'recast';
type Ask = null | 'recast' | 'delete';

function SkillBlock({ skill: s, xp, showToast, schedule }: { skill: PersonalSkill; xp: Experts; showToast: (t: string) => void; schedule: () => void }) {
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState('');
  const [busy, setBusy] = useState<Busy>(null);
  const [ask, setAsk] = useState<Ask>(null);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  const shared = isShared(s);

  const run = async (kind: Busy, work: () => Promise<unknown>) => {
    setBusy(kind);
    try {
      await work();
    } finally {
      setBusy(null);
    }
  };

  const saveName = async () => {
    if (await xp.renameSkill(s.slug, name.trim())) {
      showToast('改好了');
      setRenaming(false);
    }
  };

  return (
    <div className="xp-skill" data-slug={s.slug}>
      <Avatar skill={s} size={40} />
      <div className="xp-skill-main">
        <div className="xp-skill-top">
          {renaming ? (
            <span className="xp-rename">
              <input
                value={name}
                placeholder="负责人的名字"
                maxLength={12}
                autoFocus
                onChange={(e) => setName(e.currentTarget.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter' && name.trim()) void saveName();
                }}
              />
              <button type="button" className="primary" disabled={!name.trim()} onClick={() => void saveName()}>
                保存
              </button>
              <button type="button" onClick={() => setRenaming(false)}>
                取消
              </button>
            </span>
          ) : (
            <span className="xp-skill-name">{displayName(s)}</span>
          )}
          {hasPerson(s) && <span className="xp-skill-meta">{s.title}</span>}
          {s.origin === 'imported' && <span className="xp-skill-meta">{`来自 ${s.from_user || '朋友'}的分享`}</span>}
          {shared && (
            <span className="xp-skill-tag" title="朋友凭这个码就能导入；更新这位专家之后，凭码导入的也是新版">
              {`分享中 · ${showCode(s.share_code)} · ${monthSlashDay(s.share_expires)} 到期`}
            </span>
          )}
          {s.submitted && (
            <span className="xp-skill-tag" title="投稿到过专家库，管理员设为推荐后其他用户能看到">
              已投稿
            </span>
          )}
          {s.updated ? (
            <span className="xp-skill-date" title={`创建于 ${shortDate(s.created)}`}>{`${shortDate(s.updated)} 更新`}</span>
          ) : (
            <span className="xp-skill-date">{shortDate(s.created)}</span>
          )}
        </div>
        {s.summary && <div className="xp-skill-summary">{s.summary}</div>}
        {s.triggers.length > 0 && (
          <div className="xp-chips">
            {s.triggers.map((t) => (
              <span key={t} className="xp-chip">
                {t}
              </span>
            ))}
          </div>
        )}
        {busy === 'recast' && <div className="xp-skill-meta">正在换形象：起名字、画头像，大约一分钟…</div>}
        {busy === 'avatar' && <div className="xp-skill-meta">画着头像呢…</div>}
        {busy === 'submit' && <div className="xp-skill-meta">提交中…</div>}
        {deleteError && <div className="xp-card-error">{deleteError}</div>}
        {ask === 'recast' && (
          <div className="xp-confirm">
            <span>名字和头像都会换成新的，方法不变；约 80 积分</span>
            <button
              type="button"
              className="primary"
              onClick={() => {
                setAsk(null);
                const old = displayName(s);
                void run('recast', async () => {
                  const made = await xp.recastSkill(s.slug);
                  if (made) showToast(`「${old}」换成了「${displayName(made)}」`);
                });
              }}
            >
              确认更换
            </button>
            <button type="button" onClick={() => setAsk(null)}>
              取消
            </button>
          </div>
        )}
        {ask === 'delete' && (
          <div className="xp-confirm">
            <span>{`删除「${displayName(s)}」？`}</span>
            <button
              type="button"
              className="danger"
              onClick={() => {
                setAsk(null);
                setDeleteError(null);
                xp.deleteSkill(s.slug).catch((e: unknown) => setDeleteError(errorText(e)));
              }}
            >
              确认删除
            </button>
            <button type="button" onClick={() => setAsk(null)}>
              取消
            </button>
          </div>
        )}
        <div className="xp-skill-actions">
          <button type="button" title="发一个 7 天有效的分享码、链接或海报，朋友输入分享码就能导入" onClick={() => xp.openShare(s.slug)}>
            分享给朋友
          </button>
          <MenuButton label="更多" placement="down" align="right" width={240} disabled={busy !== null}>
            {(close) => (
              <>
                {s.origin !== 'imported' && (
                  <MenuItem
                    label={busy === 'submit' ? '提交中…' : '投稿到专家库'}
                    description="管理员设为推荐后，没有自己专家的用户都会看到这位专家"
                    onClick={() => {
                      close();
                      void run('submit', () => xp.shareSkill(s.slug));
                    }}
                  />
                )}
                <MenuItem
                  label="定时运行…"
                  description="到点按这位专家的方法自动做一件事"
                  onClick={() => {
                    close();
                    schedule();
                  }}
                />
                <MenuItem
                  label="改名"
                  onClick={() => {
                    close();
                    setName(s.name.trim() || s.title);
                    setRenaming(true);
                  }}
                />
                <MenuItem
                  label={s.avatar ? '重新画头像' : '画头像'}
                  description="照现在的名字和外形再画一张，约 80 积分"
                  onClick={() => {
                    close();
                    void run('avatar', async () => {
                      if (await xp.generateSkillAvatar(s.slug)) showToast('头像画好了');
                    });
                  }}
                />
                <MenuItem
                  label="换个形象"
                  description="换一个人：重新起名、定样子、画头像，方法不变；约 80 积分"
                  onClick={() => {
                    close();
                    setAsk('recast');
                  }}
                />
                <MenuItem
                  label="打开文件夹"
                  description="SKILL.md 就是那套方法，可以直接改"
                  onClick={() => {
                    close();
                    openPath(s.path, true).catch(() => showToast('打不开'));
                  }}
                />
                <MenuSep />
                <MenuItem
                  label="删除"
                  danger
                  onClick={() => {
                    close();
                    setAsk('delete');
                  }}
                />
              </>
            )}
          </MenuButton>
        </div>
      </div>
    </div>
  );
}
