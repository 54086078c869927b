// The page-wide look comes first, so that the screens' own rules follow it.
import './lib/base.css';
import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MainApp } from './app/MainApp.tsx';
import { AssistantProvider } from './assistant/context.tsx';
import { createAssistantStore } from './assistant/store.ts';
import { installContextMenuGuard, markPlatform } from './lib/page.ts';
import { SessionApp } from './session/SessionApp.tsx';
import { lookupSessionId } from './session/sessionId.ts';

/**
 * Starts the page: a session window shows its one conversation, every other window the main
 * app. The page's single assistant store is created here: the main window owns the real one
 * (the workspace starts it); a session window's replica comes with session windows.
 */
export function boot(container: HTMLElement): Root {
  const sessionId = lookupSessionId();
  markPlatform();
  installContextMenuGuard();
  const root = createRoot(container);
  const store = sessionId === null ? createAssistantStore() : null;
  root.render(
    <StrictMode>
      <AssistantProvider store={store}>
        {sessionId !== null ? <SessionApp sessionId={sessionId} /> : <MainApp />}
      </AssistantProvider>
    </StrictMode>,
  );
  return root;
}
