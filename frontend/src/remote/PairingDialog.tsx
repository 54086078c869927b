// The pairing dialog (QR code, confirmation, result), the pair confirmation it shares with
// the phone ask dialog, and the host that shows one of the two in the main window.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../lib/errors.ts';
import { Icon } from '../lib/icons.tsx';
import { Modal } from '../lib/modal.tsx';
import { QrView } from '../lib/QrView.tsx';
import type { ShowToast } from '../lib/toast.tsx';
import { remoteApi, type PairingOffer, type PhoneAsk } from './native/api.ts';
import { applying, pairingShown, usePairingDialog, useRemoteStatus } from './status.ts';
import { countdown } from './text.ts';

/** The current time in ms, renewed every second while the view shows. */
function useTicker(): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export interface PairConfirmProps {
  ask: PhoneAsk;
  now: number;
  /** When a decision starts, and after `remote_pair_decide` answered. */
  onStart?: () => void;
  onDecided?: (allow: boolean) => void;
  onError: (text: string) => void;
}

/** "「name」想连接这台电脑": the code to compare, allow or refuse. */
export function PairConfirm({ ask, now, onStart, onDecided, onError }: PairConfirmProps) {
  const [busy, setBusy] = useState(false);
  const decide = (allow: boolean) => {
    setBusy(true);
    onStart?.();
    applying(remoteApi.decide(ask.id, allow)).then(
      () => {
        setBusy(false);
        onDecided?.(allow);
      },
      (e: unknown) => {
        setBusy(false);
        onError(errorText(e));
      },
    );
  };
  return (
    <div className="rm-confirm">
      <div className="rm-confirm-title">「{ask.name}」想连接这台电脑</div>
      <div className="rm-code" aria-label={`核对数字 ${ask.code}`}>
        {ask.code}
      </div>
      <p className="rm-text">手机上显示的也是这个数字，才点「允许」。</p>
      <p className="rm-warn">
        数字不一样、或者你刚才没有扫码，就点拒绝——可能是别人看到了二维码。允许以后，这台手机可以看你的会话、发消息、批准助手要做的事，跟坐在电脑前一样。
      </p>
      <div className="rm-actions">
        <button type="button" className="btn primary" disabled={busy} onClick={() => decide(true)}>
          数字一样，允许
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => decide(false)}>
          拒绝
        </button>
      </div>
      <div className="rm-muted">{countdown(ask.expires, now)} 内不确认就自动作废</div>
    </div>
  );
}

export interface PairingDialogProps {
  /** Switch remote control on when it is off. */
  auto: boolean;
  onClose: () => void;
}

export function PairingDialog({ auto, onClose }: PairingDialogProps) {
  const s = useRemoteStatus();
  const now = useTicker();
  const [offer, setOffer] = useState<PairingOffer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [deciding, setDeciding] = useState<PhoneAsk | null>(null);
  const enabledHere = useRef(false);
  const pairedHere = useRef(false);
  const requested = useRef(false);
  const enabling = useRef(false);
  // Whether the status has carried this offer: only then does its absence mean a phone took it.
  const offerSeen = useRef<string | null>(null);

  useEffect(() => {
    pairingShown(true);
    return () => {
      pairingShown(false);
      remoteApi.pairCancel().catch(() => {});
      if (enabledHere.current && !pairedHere.current) applying(remoteApi.setEnabled(false)).catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (!auto || !s || s.enabled || enabling.current) return;
    enabling.current = true;
    applying(remoteApi.setEnabled(true)).then(
      (next) => {
        if (next.enabled) enabledHere.current = true;
        // Remote control that cannot start answers off with its reason: say it here.
        else if (next.error) setError(next.error);
      },
      (e: unknown) => setError(errorText(e)),
    );
  }, [auto, s]);

  const requestOffer = useCallback(() => {
    requested.current = true;
    offerSeen.current = null;
    setError(null);
    setFailed(false);
    setOffer(null);
    remoteApi.pairBegin().then(setOffer, (e: unknown) => setError(errorText(e)));
  }, []);

  const online = !!s && s.enabled && s.state === 'online';
  useEffect(() => {
    if (online && !requested.current) requestOffer();
  }, [online, requestOffer]);

  if (offer && s?.pairing?.qr === offer.qr) offerSeen.current = offer.qr;
  const ask = deciding ?? s?.asking[0] ?? null;
  const expired = !!offer && offer.expires * 1000 <= now;
  const used = !!offer && !expired && offerSeen.current === offer.qr && !s?.pairing && !ask && !done && !failed;
  const title = s && s.phones.length > 0 ? '配对新手机' : '连接手机';

  let body;
  if (done !== null) {
    body = (
      <div className="rm-result">
        <div className="rm-check" aria-hidden="true">
          <Icon name="check" size={28} />
        </div>
        <div className="rm-result-title">已经连上「{done}」</div>
        <p className="rm-text">以后在这台手机上打开 Virelo，就能看到这台电脑上的会话。</p>
        <div className="rm-actions">
          <button type="button" className="btn primary" onClick={onClose}>
            完成
          </button>
        </div>
      </div>
    );
  } else if (ask) {
    body = (
      <PairConfirm
        ask={ask}
        now={now}
        // The answer's status no longer lists the ask: keep showing it until then.
        onStart={() => setDeciding(ask)}
        onDecided={(allow) => {
          setDeciding(null);
          if (allow) {
            pairedHere.current = true;
            setDone(ask.name);
          } else setFailed(true);
        }}
        onError={(text) => {
          setDeciding(null);
          setFailed(true);
          setError(text);
        }}
      />
    );
  } else if (failed || used) {
    body = (
      <div className="rm-result">
        <div className="rm-phone" aria-hidden="true">
          <Icon name="phone" size={28} />
        </div>
        <div className="rm-result-title">{failed ? '这次配对没有通过' : '这张二维码已经用过了'}</div>
        <p className="rm-text">{error || '要配手机，重新生成一个二维码再扫。'}</p>
        <div className="rm-actions">
          <button type="button" className="btn primary" onClick={requestOffer}>
            重新生成二维码
          </button>
          <button type="button" className="btn" onClick={onClose}>
            关闭
          </button>
        </div>
      </div>
    );
  } else {
    const placeholder = error ? '生成失败' : offer ? '已过期' : online ? '生成中…' : s?.state === 'error' ? '连不上中继' : '正在连接…';
    let line: string | null = null;
    if (error) line = error;
    else if (!online && s?.state === 'error') line = `暂时连不上中继（${s.error || '网络问题'}），会自动重试`;
    else if (online && offer) line = expired ? '二维码已经过期了' : `${countdown(offer.expires, now)} 后失效`;
    else if (!online) line = s?.enabled ? '正在连接中继…' : '正在打开手机远程…';
    body = (
      <div className="rm-qr-view">
        <div className="rm-qr">
          {offer && !expired ? <QrView text={offer.qr} size={232} label="配对二维码" /> : <div className="rm-qr-placeholder">{placeholder}</div>}
        </div>
        <p className="rm-text">打开 iPhone 上的 Virelo，扫一扫这个二维码</p>
        {line && <div className={error ? 'rm-line error' : 'rm-line'}>{line}</div>}
        {online && (error || expired) && (
          <div className="rm-actions">
            <button type="button" className="btn" onClick={requestOffer}>
              重新生成
            </button>
          </div>
        )}
      </div>
    );
  }
  return (
    <Modal title={title} onClose={onClose} className="rm-dialog">
      {body}
    </Modal>
  );
}

/** "手机想连接这台电脑": a phone waits while no pairing dialog shows; closing refuses it. */
export function PhoneAskDialog({ ask, showToast }: { ask: PhoneAsk; showToast: ShowToast }) {
  const now = useTicker();
  const refuse = () => {
    applying(remoteApi.decide(ask.id, false)).catch(() => {});
  };
  return (
    <Modal title="手机想连接这台电脑" onClose={refuse} className="rm-dialog">
      <PairConfirm ask={ask} now={now} onError={showToast} />
    </Modal>
  );
}

/** The pairing dialog when one was asked for, else the phone ask dialog when a phone waits. */
export function RemoteDialogs({ showToast }: { showToast: ShowToast }) {
  const s = useRemoteStatus();
  const d = usePairingDialog();
  if (d.request) return <PairingDialog auto={d.request.auto} onClose={() => pairingShown(false)} />;
  const first = s?.asking[0];
  if (first && !d.open) return <PhoneAskDialog ask={first} showToast={showToast} />;
  return null;
}
