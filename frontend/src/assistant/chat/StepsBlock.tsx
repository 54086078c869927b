import { memo, useState } from 'react';
import { Icon } from '../../lib/icons.tsx';
import type { TurnUsage } from '../types.ts';
import { toolDigest } from './digest.ts';
import { Dots, WorkingMeter } from './Meter.tsx';
import { stepOf, stepsTitle, type Step, type ViewItem } from './steps.ts';

const MARKS: Partial<Record<Step['status'], string>> = { running: '进行中', failed: '没成功', declined: '已拒绝' };

export interface StepsBlockProps {
  items: ViewItem[];
  live: boolean;
  asksWaiting: boolean;
  usage: TurnUsage | null;
}

function StepsBlockView({ items, live, asksWaiting, usage }: StepsBlockProps) {
  const [open, setOpen] = useState(false);
  const steps = items.map(stepOf).filter((s): s is Step => s !== null);
  const title = stepsTitle(steps, { live, asksWaiting });
  const pictures = [...new Set(items.filter((i) => i.type === 'mcpToolCall').flatMap((i) => toolDigest(i.result).paths))];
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
      {/* The image cache draws these pictures; until then each shows as its file name. Finished
          blocks add the last live frame of each kind here. */}
      {pictures.length > 0 && (
        <div className="step-figures">
          {pictures.map((p) => (
            <span key={p} className="img-ph" title={p}>
              🖼 {p.split(/[/\\]/).pop()}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

const same = (a: StepsBlockProps, b: StepsBlockProps) =>
  a.live === b.live &&
  a.asksWaiting === b.asksWaiting &&
  (!a.live || a.usage === b.usage) &&
  a.items.length === b.items.length &&
  a.items.every((item, i) => item === b.items[i]);

/** A run of work folded into one block; grouping makes new arrays, so items compare one by one. */
export const StepsBlock = memo(StepsBlockView, same);
