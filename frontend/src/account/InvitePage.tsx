import { useCallback, useEffect, useState } from 'react';
import { copyText } from '../lib/clipboard.ts';
import { errorText } from '../lib/errors.ts';
import { inviteBind, inviteInfo, type InviteInfo } from '../onboarding/api.ts';
import { useInviteField } from '../onboarding/invite.ts';
import { InviteFieldView } from '../onboarding/InviteField.tsx';
import { boundToast } from '../onboarding/Onboarding.tsx';
import { SetGroup, SetRow } from '../lib/blocks.tsx';
import type { SettingsPageContext } from '../lib/pageContext.ts';
import { monthDay, shortDate } from './format.ts';
import './account.css';

export const inviteMessage = (code: string, link: string) =>
  `我在用 Virelo：维洛通线路，还有能替你干活的 AI 助手。注册时填我的邀请码 ${code}，或者点这个链接下载：${link}`;

export function InvitePage({ showToast }: SettingsPageContext) {
  const [info, setInfo] = useState<InviteInfo | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [binding, setBinding] = useState(false);
  const [bindError, setBindError] = useState<string | null>(null);
  const field = useInviteField();

  const load = useCallback(async () => {
    setLoadError(null);
    try {
      setInfo(await inviteInfo());
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, []);
  useEffect(() => void load(), [load]);

  if (!info) {
    return (
      <SetGroup title="我的邀请码">
        {loadError === null ? (
          <SetRow title="正在读取…" />
        ) : (
          <SetRow title="邀请信息没读出来" desc={loadError}>
            <button type="button" className="btn" onClick={() => void load()}>
              重试
            </button>
          </SetRow>
        )}
      </SetGroup>
    );
  }

  const copy = async (text: string, done: string) => showToast((await copyText(text)) ? done : '复制失败，请手动选中复制');
  const bind = async () => {
    if (binding || !field.value || field.check === 'bad') return;
    setBinding(true);
    setBindError(null);
    try {
      const reply = await inviteBind(field.value, field.source);
      setInfo(reply);
      showToast(boundToast(reply?.reward));
    } catch (e) {
      setBindError(errorText(e));
    } finally {
      setBinding(false);
    }
  };

  return (
    <div className="invite-page">
      <SetGroup title="我的邀请码">
        <div className="invite-code selectable">{info.code}</div>
        <div className="invite-buttons">
          <button type="button" className="btn primary" onClick={() => void copy(inviteMessage(info.code, info.link), '邀请的话和链接已复制，发给朋友就行')}>
            复制邀请链接
          </button>
          <button type="button" className="btn" onClick={() => void copy(info.code, '邀请码已复制')}>
            复制邀请码
          </button>
        </div>
        <div className="invite-link selectable">{info.link}</div>
        <SetRow title="已邀请" desc="用你的邀请码注册的人">{`${info.invited ?? 0} 人`}</SetRow>
      </SetGroup>
      <SetGroup title="怎么邀请">
        <div className="invite-how">
          <p>把邀请链接发给朋友。朋友打开链接下载 Virelo 时，邀请码会自动复制好；装好后在登录页点「粘贴」就填上了。</p>
          <p>也可以直接告诉朋友这 6 位数字，注册时填在「邀请码（选填）」里。</p>
        </div>
      </SetGroup>
      {info.bound ? (
        <SetGroup title="我的邀请人">
          <SetRow title="已绑定邀请人" desc={`${monthDay(info.bound.at)}绑定，绑定后不能更改`} />
        </SetGroup>
      ) : info.can_bind ? (
        <SetGroup title="我的邀请人">
          <div className="set-row invite-bind">
            <div className="set-row-text">
              <div className="set-row-title">补填邀请码</div>
              <div className="set-row-desc">
                注册时忘了填？{info.bind_deadline ? `${shortDate(info.bind_deadline)}前` : '注册 7 天内'}还可以补填一次，绑定后不能更改。
                {bindError && <span className="acct-error"> {bindError}</span>}
              </div>
              <div className="invite-bind-form">
                <InviteFieldView field={field} busy={binding} placeholder="6 位邀请码" compact />
                <button type="button" className="btn primary" disabled={binding || !field.value || field.check === 'bad'} onClick={() => void bind()}>
                  {binding ? '绑定中…' : '绑定'}
                </button>
              </div>
            </div>
          </div>
        </SetGroup>
      ) : null}
    </div>
  );
}
