// The card of a desktop tool that failed for want of a system permission, the pane buttons,
// and the restart button that takes two clicks.
import { useEffect, useRef, useState } from 'react';
import { assistantRestart, openPrivacyPane } from '../api.ts';
import { missingPane, type Pane } from './permissions.ts';

export const RESTART_ARM_MS = 5000;

export function RestartButton({ label = '重启应用' }: { label?: string }) {
  const [armed, setArmed] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const click = () => {
    if (armed) {
      if (timer.current) clearTimeout(timer.current);
      setArmed(false);
      assistantRestart().catch(() => {});
      return;
    }
    setArmed(true);
    timer.current = setTimeout(() => setArmed(false), RESTART_ARM_MS);
  };
  return (
    <button type="button" className="restart-btn" title="macOS 要求重启应用后，新授予的权限才生效" onClick={click}>
      {armed ? '再点一次就重启' : label}
    </button>
  );
}

export function PaneButtons({ pane }: { pane: Pane }) {
  const [opened, setOpened] = useState(false);
  return (
    <span className="pane-buttons">
      <button
        type="button"
        onClick={() => {
          setOpened(true);
          openPrivacyPane(pane.id);
        }}
      >
        去开启「{pane.name}」
      </button>
      {pane.restart && <RestartButton label={opened ? '授权好了，重启应用' : '重启应用'} />}
    </span>
  );
}

export function PermissionCard({ error }: { error: string }) {
  const pane = missingPane(error);
  if (!pane) return null;
  return (
    <div className="permission-card">
      <div className="permission-title">需要你在系统设置里开一个开关：{pane.name}</div>
      <div className="permission-why">{pane.why}</div>
      {pane.restart && <div className="permission-note">打开开关后要重启一次 Virelo 才生效，这是 macOS 的规定。</div>}
      <PaneButtons pane={pane} />
    </div>
  );
}
