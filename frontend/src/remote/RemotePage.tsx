// The settings page "手机远程": the switch, the computer's name, keep-awake, the paired phones
// and how it all works.
import { useState } from 'react';
import { SetGroup, SetRow, SetSwitch } from '../lib/blocks.tsx';
import { errorText } from '../lib/errors.ts';
import { Icon } from '../lib/icons.tsx';
import type { ShowToast } from '../lib/toast.tsx';
import { remoteApi, type RemoteStatus } from './native/api.ts';
import { PhoneDot } from './RemoteButton.tsx';
import { applying, openPairing, useRemoteStatus } from './status.ts';
import { enabledDesc, pairRowDesc, phoneLine } from './text.ts';

const NOTES: [string, string][] = [
  ['怎么用', '在 iPhone 上装好 Virelo，打开后点「扫码连接电脑」，扫这里显示的二维码，再在电脑上点「允许」。之后手机打开 Virelo 就能接着电脑上的会话做事。'],
  ['安全', '手机和电脑之间端到端加密，中间的中继服务器只转发它看不懂的密文，也冒充不了任何一方。只有你在这台电脑上点过「允许」的手机才连得上，随时可以在上面移除。'],
  ['手机能做什么', '跟坐在电脑前一样：看会话和进度、发消息、停下、批准或拒绝助手要做的事、开新会话、运行定时任务。手机也能把会话切到「完全访问」，请只给自己的手机配对。'],
  ['电脑要开着', 'Virelo 要在运行（关窗口没关系，它在后台），电脑不能睡着，并且能上网。合上盖子的笔记本会睡着，手机就连不上了。'],
];

function NameRow({ s, run }: { s: RemoteStatus; run: (p: Promise<RemoteStatus>) => Promise<boolean> }) {
  const [draft, setDraft] = useState<string | null>(null);
  if (draft === null) {
    return (
      <SetRow title="这台电脑的名字" desc={`手机上显示为「${s.name}」`}>
        <button type="button" className="btn" onClick={() => setDraft(s.name)}>
          改名
        </button>
      </SetRow>
    );
  }
  return (
    <SetRow title="这台电脑的名字" desc={`手机上显示为「${s.name}」`}>
      <input className="rm-name-input" aria-label="这台电脑的名字" value={draft} maxLength={40} autoFocus onChange={(e) => setDraft(e.currentTarget.value)} />
      <button type="button" className="btn primary" onClick={() => void run(remoteApi.setName(draft)).then((ok) => ok && setDraft(null))}>
        保存
      </button>
      <button type="button" className="btn" onClick={() => setDraft(null)}>
        取消
      </button>
    </SetRow>
  );
}

export function RemotePage({ showToast }: { showToast: ShowToast }) {
  const s = useRemoteStatus();
  const [removing, setRemoving] = useState<string | null>(null);
  const run = (p: Promise<RemoteStatus>) =>
    applying(p).then(
      () => true,
      (e: unknown) => {
        showToast(errorText(e));
        return false;
      },
    );
  if (!s) {
    return (
      <SetGroup title="手机远程">
        <SetRow title="读取中…" />
      </SetGroup>
    );
  }
  const online = s.enabled && s.state === 'online';
  const now = Date.now();
  return (
    <>
      <SetGroup title="手机远程">
        <SetRow title="允许手机远程操作" desc={enabledDesc(s)}>
          <SetSwitch checked={s.enabled} label="允许手机远程操作" onChange={(on) => void run(remoteApi.setEnabled(on))} />
        </SetRow>
        <NameRow s={s} run={run} />
        <SetRow title="接着电源时不让电脑睡" desc="手机远程开着时，接着电源的电脑不会自己睡着（不然手机连不上）；用电池时照常睡">
          <SetSwitch checked={s.keep_awake} disabled={!s.enabled} label="接着电源时不让电脑睡" onChange={(on) => void run(remoteApi.setKeepAwake(on))} />
        </SetRow>
      </SetGroup>
      <SetGroup title={`已配对的手机（${s.phones.length}）`}>
        {s.phones.map((p) => (
          <SetRow
            key={p.id}
            title={
              <span className="rm-phone-title">
                <PhoneDot phone={p} />
                <Icon name="phone" size={14} />
                {p.name}
              </span>
            }
            desc={phoneLine(p, now)}
          >
            {removing === p.id ? (
              <>
                <button type="button" className="btn danger" onClick={() => void run(remoteApi.revoke(p.id)).then(() => setRemoving(null))}>
                  确认移除
                </button>
                <button type="button" className="btn" onClick={() => setRemoving(null)}>
                  取消
                </button>
              </>
            ) : (
              <button type="button" className="btn" onClick={() => setRemoving(p.id)}>
                移除
              </button>
            )}
          </SetRow>
        ))}
        <SetRow title="配对新手机" desc={pairRowDesc(s)}>
          <button type="button" className="btn" disabled={!online} onClick={() => openPairing(false)}>
            配对
          </button>
        </SetRow>
      </SetGroup>
      <SetGroup title="说明">
        {NOTES.map(([title, desc]) => (
          <SetRow key={title} title={title} desc={desc} />
        ))}
      </SetGroup>
    </>
  );
}
