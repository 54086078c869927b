// A render fault of one part of a window shows a short notice in its place; the rest of the
// window, and the dialog's own frame with its close button, keep working.
import { Component, type ErrorInfo, type ReactNode } from 'react';

interface Props {
  children: ReactNode;
  /** What did not show, for the notice; a default fits any part. */
  text?: string;
  /** The notice's class; its detail line takes the same with "-detail". */
  className?: string;
}

interface State {
  error: Error | null;
}

export const RENDER_FAULT = '这一块没能显示出来，关掉再打开试试。';

export class RenderBoundary extends Component<Props, State> {
  override state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: Error, _info: ErrorInfo): void {
    console.error('view crashed:', error);
  }

  override render() {
    if (this.state.error) {
      const name = this.props.className ?? 'render-fault';
      return (
        <div className={name} role="alert">
          <p>{this.props.text ?? RENDER_FAULT}</p>
          <p className={`${name}-detail`}>{this.state.error.message}</p>
        </div>
      );
    }
    return this.props.children;
  }
}
