import { useEffect } from 'react';
import type { ShowToast } from '../lib/toast.tsx';
import type { Status } from '../connection/api.ts';
import { NetworkPanel } from './NetworkPanel.tsx';
import { NetworkPill } from './NetworkPill.tsx';
import './connection.css';

export interface NetworkAreaProps {
  status: Status;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  refresh: () => Promise<void>;
  showToast: ShowToast;
  /** Opens the account page to buy or renew the line. */
  onBuyLine: () => void;
}

/**
 * The bottom of the sidebar: the pill, and above it the panel while open, over a backdrop that
 * dims the rest of the window. A click on the backdrop or Escape folds the panel.
 */
export function NetworkArea({ status, open, onOpenChange, refresh, showToast, onBuyLine }: NetworkAreaProps) {
  useEffect(() => {
    if (!open) return;
    // Escape here is not held back during composition: the panel holds no text field.
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onOpenChange(false);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, onOpenChange]);

  const buy = () => {
    onOpenChange(false);
    onBuyLine();
  };

  return (
    <>
      {open && <div className="net-backdrop" onMouseDown={() => onOpenChange(false)} />}
      <div className="sb-net">
        {open && <NetworkPanel status={status} refresh={refresh} showToast={showToast} onBuy={buy} />}
        <NetworkPill
          status={status}
          open={open}
          onToggle={() => onOpenChange(!open)}
          refresh={refresh}
          showToast={showToast}
          onBuyLine={buy}
        />
      </div>
    </>
  );
}
