import { useEffect, useId, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { RenderBoundary } from './boundary.tsx';
import { Icon } from './icons.tsx';
import { pushLayer } from './layers.ts';

export interface ModalProps {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  className?: string;
}

/**
 * A modal dialog over a dimming backdrop. Escape closes only the topmost dialog; a press on the
 * backdrop itself (not inside the box) closes this one. Both call the latest `onClose`.
 */
export function Modal({ title, onClose, children, className }: ModalProps) {
  const titleId = useId();
  const closeRef = useRef(onClose);
  closeRef.current = onClose;

  useEffect(() => pushLayer('dialog', () => closeRef.current()), []);

  return createPortal(
    <div
      className="xs-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeRef.current();
      }}
    >
      <div className={className ? `xs-modal ${className}` : 'xs-modal'} role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="xs-head">
          <h2 className="xs-title" id={titleId}>
            {title}
          </h2>
          <button type="button" className="xs-close" title="关闭" aria-label="关闭" onClick={() => closeRef.current()}>
            <Icon name="close" />
          </button>
        </div>
        <RenderBoundary>{children}</RenderBoundary>
      </div>
    </div>,
    document.body,
  );
}
