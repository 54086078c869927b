// The page-wide look comes first, so that the screens' own rules follow it.
import './lib/base.css';
import { StrictMode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MainApp } from './app/MainApp.tsx';
import { workspaceModule } from './app/workspaceModule.ts';
import { AssistantProvider } from './assistant/context.tsx';
import type { AssistantStore } from './assistant/types.ts';
import { useDeferred } from './lib/deferred.tsx';
import { mark } from './lib/marks.ts';
import { installContextMenuGuard, markPlatform } from './lib/page.ts';
import { SessionApp } from './session/SessionApp.tsx';
import { lookupSessionId } from './session/sessionId.ts';
import { answerLoggedOut } from './session/api.ts';
import { createReplicaStore } from './session/replica.ts';
import { joinArtifacts } from './assistant/artifacts/join.ts';

/**
 * Starts the page: a session window shows its one conversation, every other window the main
 * app. The page's single assistant store is created here: the main window owns the real one
 * (the workspace starts it), a session window a replica of its one conversation.
 */
export function boot(container: HTMLElement): Root {
  const sessionId = lookupSessionId();
  markPlatform();
  installContextMenuGuard();
  const root = createRoot(container);
  if (sessionId !== null) {
    mark('session:boot');
    const replica = createReplicaStore(sessionId);
    // Produced files are read from the mirrored items and marks; their actions go to the main window.
    joinArtifacts(replica);
    root.render(
      <StrictMode>
        <AssistantProvider store={replica}>
          <SessionApp sessionId={sessionId} store={replica} />
        </AssistantProvider>
      </StrictMode>,
    );
    return root;
  }
  // Until the workspace hosts them, session windows hear that the main window is logged out.
  answerLoggedOut();
  // The workspace's file is fetched at once, beside the first status call; the store is made
  // when it is in, once for the page, before the workspace first renders.
  void workspaceModule.load().catch(() => {});
  let store: AssistantStore | null = null;
  function MainRoot() {
    const parts = useDeferred(workspaceModule);
    if (parts !== null) store ??= parts.createAssistantStore();
    return (
      <AssistantProvider store={store}>
        <MainApp />
      </AssistantProvider>
    );
  }
  root.render(
    <StrictMode>
      <MainRoot />
    </StrictMode>,
  );
  return root;
}
