import { useState } from 'react';
import { useReachSchedule } from '../connection/reach.ts';
import { RenderBoundary } from '../lib/boundary.tsx';
import { ToastSlot, useToast } from '../lib/toast.tsx';
import { AccountCreated, Onboarding } from '../onboarding/Onboarding.tsx';
import { UpdateBanner } from '../settings/about/UpdateBanner.tsx';
import { useDeferred, WhenLoaded } from '../lib/deferred.tsx';
import { settingsScreens } from '../settings/deferredScreens.ts';
import { useStatusPoll } from './statusPoller.ts';
import { workspaceModule } from './workspaceModule.ts';
import './app.css';

/**
 * The root view of the main window. It polls the status and shows the onboarding screen until a
 * profile is there (also before the first reply), then the workspace (nothing in the moment
 * before the workspace's file is in).
 */
export function MainApp() {
  const { status, refresh } = useStatusPoll();
  const [toast, showToast] = useToast();
  const [created, setCreated] = useState(false);
  const parts = useDeferred(workspaceModule);
  useReachSchedule(status);

  let view;
  if (created) view = <AccountCreated status={status} onStart={() => setCreated(false)} />;
  else if (status.has_profile && parts !== null) {
    const { Workspace } = parts;
    view = (
      <Workspace
        status={status}
        showToast={showToast}
        refresh={refresh}
        renderBanner={() => <UpdateBanner status={status} showToast={showToast} refresh={refresh} />}
        renderDiagnose={() => (
          <WhenLoaded module={settingsScreens} render={({ DiagnosePage }) => <DiagnosePage showToast={showToast} />} />
        )}
        renderLogs={() => <WhenLoaded module={settingsScreens} render={({ LogsPage }) => <LogsPage showToast={showToast} />} />}
      />
    );
  } else if (!status.has_profile) view = <Onboarding onCreated={() => setCreated(true)} refresh={refresh} showToast={showToast} />;

  return (
    <div className="shell">
      <RenderBoundary>{view}</RenderBoundary>
      <ToastSlot toast={toast} />
    </div>
  );
}
