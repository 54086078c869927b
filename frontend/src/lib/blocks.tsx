// The pieces every settings page is built from, so that all pages line up alike.
import type { ReactNode } from 'react';

export interface SetGroupProps {
  title?: string;
  children: ReactNode;
}

/** A titled card of rows. */
export function SetGroup({ title, children }: SetGroupProps) {
  return (
    <div className="set-group">
      {title && <div className="set-group-title">{title}</div>}
      <div className="set-card">{children}</div>
    </div>
  );
}

export interface SetRowProps {
  title: ReactNode;
  desc?: ReactNode;
  danger?: boolean;
  /** Makes the whole row a button that ends in a chevron; the control is then left out. */
  onClick?: () => void;
  children?: ReactNode;
}

export function SetRow({ title, desc, danger, onClick, children }: SetRowProps) {
  const text = (
    <div className="set-row-text">
      <div className={danger ? 'set-row-title danger' : 'set-row-title'}>{title}</div>
      {desc !== undefined && desc !== null && desc !== '' && <div className="set-row-desc">{desc}</div>}
    </div>
  );
  if (onClick) {
    return (
      <button type="button" className="set-row as-button" onClick={onClick}>
        {text}
        <span className="set-row-chevron" aria-hidden="true">
          ›
        </span>
      </button>
    );
  }
  return (
    <div className="set-row">
      {text}
      {children !== undefined && children !== null && <div className="set-row-control">{children}</div>}
    </div>
  );
}

export interface SetSwitchProps {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  /** The accessible name; rows give their title. */
  label?: string;
}

/** A check box drawn as a switch. */
export function SetSwitch({ checked, onChange, disabled, label }: SetSwitchProps) {
  return (
    <label className={disabled ? 'set-switch disabled' : 'set-switch'}>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        aria-label={label}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
      <span className="set-switch-track" aria-hidden="true" />
    </label>
  );
}

export type MarkLevel = 'ok' | 'warn' | 'fail';

export const MARKS: Record<MarkLevel, string> = { ok: '✓', warn: '!', fail: '✕' };

/** The mark for a level; unknown levels count as failures, never as passing. */
export function markLevel(level: unknown): MarkLevel {
  return level === 'ok' || level === 'warn' ? level : 'fail';
}

export function DiagMark({ level }: { level: unknown }) {
  const l = markLevel(level);
  return <span className={`diag-mark ${l}`}>{MARKS[l]}</span>;
}

/** A page's group while its first reply is on the way, or after it failed with a way to try again. */
export function SetLoading({ title, error, retry }: { title: string; error: string | null; retry: () => void }) {
  return (
    <SetGroup title={title}>
      {error === null ? (
        <SetRow title="读取中…" />
      ) : (
        <SetRow title="读取失败" desc={error}>
          <button type="button" className="btn" onClick={retry}>
            重试
          </button>
        </SetRow>
      )}
    </SetGroup>
  );
}
