import { useLayoutEffect, useRef, useState } from 'react';
import { Icon } from '../../lib/icons.tsx';
import type { AssistantSnapshot, AssistantStore } from '../types.ts';
import { DEFAULT_EFFORT, effortHint, effortLabel, menuModelLabel, priceMultiplier, sliderEfforts } from './models.ts';

const ROW_PX = 34;

export function ModelPicker({ store, snap }: { store: AssistantStore; snap: AssistantSnapshot }) {
  const [view, setView] = useState<'effort' | 'model'>('effort');
  return view === 'effort' ? (
    <EffortView store={store} snap={snap} onModels={() => setView('model')} />
  ) : (
    <ModelView store={store} snap={snap} onBack={() => setView('effort')} />
  );
}

function EffortView({ store, snap, onModels }: { store: AssistantStore; snap: AssistantSnapshot; onModels: () => void }) {
  const offered = store.effortsFor(snap.model);
  const values = sliderEfforts(offered, snap.effort);
  const n = values.length;
  const at = Math.max(0, values.indexOf(snap.effort));
  const fraction = n > 1 ? at / (n - 1) : 1;
  const multiplier = priceMultiplier(snap.pricing, snap.model);
  const canReset = offered.includes(DEFAULT_EFFORT) && snap.effort !== DEFAULT_EFFORT;
  const hint = effortHint(snap.effort);
  return (
    <div className="picker">
      <div className="picker-head">
        <span className="picker-effort">{effortLabel(snap.effort)}</span>
        <button type="button" className="picker-model" title="换模型" onClick={onModels}>
          <span>{menuModelLabel(snap.model)}</span>
          {multiplier && <span className="picker-mult">{multiplier}</span>}
          <Icon name="chevron" size={12} />
        </button>
        <button
          type="button"
          className="icon-btn picker-reset"
          title={`恢复默认（${effortLabel(DEFAULT_EFFORT)}）`}
          aria-label={`恢复默认（${effortLabel(DEFAULT_EFFORT)}）`}
          disabled={!canReset}
          onClick={() => store.setEffort(DEFAULT_EFFORT)}
        >
          <Icon name="reset" size={14} />
        </button>
      </div>
      <div className="slider" style={{ ['--fill' as string]: `${fraction * 100}%` }}>
        <div className="slider-track" />
        <div className="slider-fill" />
        {values.map((v, i) => (
          <span
            key={v}
            className={i <= at ? 'slider-dot on' : 'slider-dot'}
            style={{ left: `${(n > 1 ? i / (n - 1) : 1) * 100}%` }}
          />
        ))}
        <input
          type="range"
          min={0}
          max={Math.max(0, n - 1)}
          step={1}
          value={at}
          aria-label="推理强度"
          aria-valuetext={effortLabel(snap.effort)}
          onChange={(e) => {
            const v = values[Number(e.currentTarget.value)];
            if (v !== undefined) store.setEffort(v);
          }}
        />
      </div>
      {hint && <div className="picker-hint">{hint}</div>}
    </div>
  );
}

function ModelView({ store, snap, onBack }: { store: AssistantStore; snap: AssistantSnapshot; onBack: () => void }) {
  const models = snap.models.length ? snap.models : [snap.model];
  const featured = snap.featuredModels;
  const grouped = featured > 0 && featured < models.length;
  const listRef = useRef<HTMLDivElement>(null);
  const headRef = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const head = headRef.current;
    list.style.maxHeight = head ? `${head.offsetTop - list.offsetTop + 30}px` : `${ROW_PX * 8.5}px`;
    const checked = list.querySelector<HTMLElement>('.picker-row.checked');
    if (checked && checked.offsetTop + checked.offsetHeight > list.scrollTop + list.clientHeight) {
      list.scrollTop = checked.offsetTop - list.clientHeight / 2 + checked.offsetHeight / 2;
    }
  }, []);

  return (
    <div className="picker">
      <button type="button" className="picker-back" onClick={onBack}>
        <Icon name="chevron" size={12} className="back-chev" />
        选择模型
      </button>
      <div className="picker-list" ref={listRef} role="listbox">
        {models.map((m, i) => (
          <div key={m}>
            {grouped && i === featured && (
              <div className="picker-group" ref={headRef}>
                其它
              </div>
            )}
            <button
              type="button"
              role="option"
              aria-selected={m === snap.model}
              className={m === snap.model ? 'picker-row checked' : 'picker-row'}
              title={m}
              onClick={() => {
                store.setModel(m);
                onBack();
              }}
            >
              <span className="picker-row-label">{menuModelLabel(m)}</span>
              <span className="picker-mult">{priceMultiplier(snap.pricing, m) ?? ''}</span>
              {m === snap.model && <Icon name="check" size={14} />}
            </button>
          </div>
        ))}
      </div>
    </div>
  );
}
