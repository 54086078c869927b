import { Component, type ErrorInfo, type ReactNode } from 'react';

interface State {
  error: Error | null;
}

/**
 * Holds one settings page: a page that throws while rendering shows a short notice instead of
 * taking the window down, and the navigation keeps working. The window keys it by page, so a
 * new page starts with a fresh boundary.
 */
export class PageBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  override componentDidCatch(error: Error, _info: ErrorInfo): void {
    console.error('settings section crashed:', error);
  }

  override render() {
    if (this.state.error) {
      return (
        <div className="settings-crash" role="alert">
          <p>这一页没能显示出来，换到别的页面再回来试试。</p>
          <p className="settings-crash-detail">{this.state.error.message}</p>
        </div>
      );
    }
    return this.props.children;
  }
}
