import { memo, useState } from 'react';
import { Icon } from '../../lib/icons.tsx';
import type { ShowToast } from '../../lib/toast.tsx';
import { LocalImage } from '../files/LocalImage.tsx';
import type { LiveFrame, TurnUsage } from '../types.ts';
import { savedPictures } from './digest.ts';
import { Dots, WorkingMeter } from './Meter.tsx';
import { stepOf, stepsTitle, type Step, type ViewItem } from './steps.ts';

const MARKS: Partial<Record<Step['status'], string>> = { running: '进行中', failed: '没成功', declined: '已拒绝' };

export interface StepsBlockProps {
  items: ViewItem[];
  live: boolean;
  asksWaiting: boolean;
  usage: TurnUsage | null;
  showToast: ShowToast;
}

interface Picture {
  path: string;
  inline: string | null;
}

/**
 * The pictures under a block: once it is finished, the last live frame of each kind its tool
 * calls recorded, then the image files their results name, each path once.
 */
export function blockPictures(items: ViewItem[], live: boolean): Picture[] {
  const out: Picture[] = [];
  const seen = new Set<string>();
  const add = (path: string, inline: string | null) => {
    if (seen.has(path)) return;
    seen.add(path);
    out.push({ path, inline });
  };
  if (!live) {
    const lastOfKind = new Map<string, string>();
    for (const item of items) {
      const frame = item.frame as LiveFrame | undefined;
      if (frame?.path) lastOfKind.set(frame.kind === 'desktop' ? 'desktop' : 'browser', frame.path);
    }
    for (const path of lastOfKind.values()) add(path, null);
  }
  for (const item of items) {
    if (item.type !== 'mcpToolCall') continue;
    for (const p of savedPictures(item.result)) add(p.path, p.inline);
  }
  return out;
}

function StepsBlockView({ items, live, asksWaiting, usage, showToast }: StepsBlockProps) {
  const [open, setOpen] = useState(false);
  const steps = items.map(stepOf).filter((s): s is Step => s !== null);
  const title = stepsTitle(steps, { live, asksWaiting });
  const pictures = blockPictures(items, live);
  const failed = !live && steps.some((s) => !s.thought && (s.status === 'failed' || s.status === 'declined'));
  return (
    <div className={live ? 'steps live' : 'steps'} data-item-ids={items.map((i) => i.id).join(' ')}>
      <button
        type="button"
        className="steps-head"
        title={open ? '收起' : '展开看看做了什么'}
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="chevron" size={12} className={open ? 'steps-chev open' : 'steps-chev'} />
        <span className="steps-title">{title}</span>
        {live && <Dots />}
        {live && !asksWaiting && <WorkingMeter usage={usage} />}
        {failed && <Icon name="warning" size={14} className="steps-warn" />}
      </button>
      {open && (
        <ol className="steps-list">
          {steps.map((s, i) => (
            <li key={i} className={`step ${s.status}${s.thought ? ' thought' : ''}`}>
              {s.verb && <span className={s.detail ? 'step-verb' : 'step-verb alone'}>{s.verb}</span>}
              {s.detail && (
                <span className="step-detail" title={s.thought ? undefined : s.detail}>
                  {s.detail}
                </span>
              )}
              {MARKS[s.status] && <span className="step-mark">{MARKS[s.status]}</span>}
            </li>
          ))}
        </ol>
      )}
      {pictures.length > 0 && (
        <div className="step-figures">
          {pictures.map((p) => (
            <LocalImage key={p.path} path={p.path} inline={p.inline} small showToast={showToast} />
          ))}
        </div>
      )}
    </div>
  );
}

const same = (a: StepsBlockProps, b: StepsBlockProps) =>
  a.live === b.live &&
  a.asksWaiting === b.asksWaiting &&
  a.showToast === b.showToast &&
  (!a.live || a.usage === b.usage) &&
  a.items.length === b.items.length &&
  a.items.every((item, i) => item === b.items[i]);

/** A run of work folded into one block; grouping makes new arrays, so items compare one by one. */
export const StepsBlock = memo(StepsBlockView, same);
