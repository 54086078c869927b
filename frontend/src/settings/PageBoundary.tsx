import type { ReactNode } from 'react';

import { RenderBoundary } from '../lib/boundary.tsx';

/**
 * Holds one settings page: a page that throws while rendering shows a short notice instead of
 * taking the window down, and the navigation keeps working. The window keys it by page, so a
 * new page starts with a fresh boundary.
 */
export function PageBoundary({ children }: { children: ReactNode }) {
  return (
    <RenderBoundary className="settings-crash" text="这一页没能显示出来，换到别的页面再回来试试。">
      {children}
    </RenderBoundary>
  );
}
