import { useState } from 'react';
import type { Status } from '../../connection/api.ts';
import { errorText } from '../../lib/errors.ts';
import type { ShowToast } from '../../lib/toast.tsx';
import { checkUpdate, installUpdate } from '../api.ts';
import { SetGroup, SetRow } from '../../lib/blocks.tsx';
import { updateProgress } from './progress.ts';
import { useSettling } from './useSettling.ts';

export interface UpdateViewProps {
  status: Status;
  showToast: ShowToast;
  refresh: () => Promise<void>;
}

export function ProgressBar({ percent }: { percent: number | null }) {
  return (
    <div
      className={percent === null ? 'update-bar indeterminate' : 'update-bar'}
      role="progressbar"
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent ?? undefined}
    >
      <div className="update-bar-fill" style={percent === null ? undefined : { width: `${percent}%` }} />
    </div>
  );
}

export function AboutPage({ status, showToast, refresh }: UpdateViewProps) {
  const [checking, setChecking] = useState(false);
  const install = useSettling();
  const update = status.update;
  const progress = updateProgress(update);
  const installing = update.installing || install.busy;

  const check = async () => {
    setChecking(true);
    try {
      const reply = await checkUpdate();
      showToast(reply.available ? `发现新版本 ${reply.version ?? ''}` : '已是最新版本');
      await refresh();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setChecking(false);
    }
  };

  const runInstall = () =>
    install.run(async () => {
      try {
        await installUpdate();
      } catch (e) {
        showToast(errorText(e));
      }
    });

  let versionDesc = status.app_version;
  if (status.core_version) versionDesc += ` · 内核 ${status.core_version}`;

  return (
    <SetGroup title="版本">
      <SetRow title="维洛通Virelo" desc={versionDesc}>
        <button type="button" className="btn" disabled={checking || installing} onClick={() => void check()}>
          {checking ? '检查中…' : '检查更新'}
        </button>
      </SetRow>
      {update.available && (
        <SetRow title={`发现新版本 ${update.version ?? ''}`} desc={update.notes ?? undefined}>
          <button type="button" className="btn primary" disabled={installing} onClick={() => void runInstall()}>
            {progress?.label ?? '更新并重启'}
          </button>
        </SetRow>
      )}
      {progress && (
        <div className="update-progress">
          <ProgressBar percent={progress.percent} />
          {progress.detail && <div className="update-detail">{progress.detail}</div>}
        </div>
      )}
      {!update.available && update.error && <SetRow title="上次检查失败" desc={update.error} />}
    </SetGroup>
  );
}
