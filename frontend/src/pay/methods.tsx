// The method chooser with the two payment brands' logos, drawn here as single paths so that the
// page loads no image from anywhere.
import type { PayMethod } from '../account/api.ts';
import { methodNames } from './model.ts';

const LOGOS: Record<string, { path: string; color: string }> = {
  // Two overlapping speech bubbles.
  wechat: {
    color: '#07c160',
    path:
      'M9 3.5c-4.1 0-7.5 2.8-7.5 6.3 0 2 1.1 3.7 2.8 4.9L3.6 17l2.8-1.4c.8.2 1.7.4 2.6.4h.4a5.6 5.6 0 0 1-.2-1.5c0-3.6 3.4-6.4 7.6-6.4h.4C16.5 5.5 13.1 3.5 9 3.5z' +
      'M16.8 9.4c-3.5 0-6.3 2.3-6.3 5.2s2.8 5.2 6.3 5.2c.7 0 1.4-.1 2-.3l2.3 1.2-.6-2c1.5-1 2.5-2.5 2.5-4.1 0-2.9-2.8-5.2-6.2-5.2z',
  },
  // A rounded square with a stylised stroke.
  alipay: {
    color: '#1677ff',
    path:
      'M5 2.5h14A2.5 2.5 0 0 1 21.5 5v10.2c-2.3-.8-5-1.8-7.4-2.7.7-1.2 1.2-2.6 1.5-4H11.8V7.3h4.6V6.4h-4.6V4.6H10v1.8H5.6v.9H10v1.2H6.3v.9h7.5c-.2.9-.6 1.8-1 2.6-1.9-.6-3.7-1-5.1-1-2.5 0-4 1.2-4 2.9 0 1.8 1.6 2.9 3.8 2.9 2.2 0 4-1.1 5.5-2.8 2.5 1.2 5.6 2.6 8.5 4V19a2.5 2.5 0 0 1-2.5 2.5H5A2.5 2.5 0 0 1 2.5 19V5A2.5 2.5 0 0 1 5 2.5z',
  },
};

export function MethodLogo({ id, size = 18 }: { id: string; size?: number }) {
  const logo = LOGOS[id] ?? LOGOS.alipay!;
  return (
    <svg className="pay-logo" width={size} height={size} viewBox="0 0 24 24" aria-hidden="true">
      <path d={logo.path} fill={logo.color} fillRule="evenodd" />
    </svg>
  );
}

export interface MethodChooserProps {
  methods: PayMethod[];
  value: string;
  onChange: (id: string) => void;
  disabled?: boolean;
}

/** One button per offered method; hidden with fewer than two. */
export function MethodChooser({ methods, value, onChange, disabled }: MethodChooserProps) {
  if (methods.length < 2) return null;
  return (
    <div className="pay-methods" role="radiogroup" aria-label="付款方式">
      {methods.map((m) => (
        <button
          key={m.id}
          type="button"
          role="radio"
          aria-checked={m.id === value}
          className={m.id === value ? 'pay-method chosen' : 'pay-method'}
          disabled={disabled}
          onClick={() => onChange(m.id)}
        >
          <MethodLogo id={m.id} />
          <span>{methodNames(m.id).name}</span>
        </button>
      ))}
    </div>
  );
}
