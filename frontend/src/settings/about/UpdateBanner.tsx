import { useState } from 'react';
import { errorText } from '../../lib/errors.ts';
import { checkUpdate, installUpdate } from '../api.ts';
import type { UpdateViewProps } from './AboutPage.tsx';
import { updateProgress } from './progress.ts';
import { useSettling } from './useSettling.ts';

/**
 * The banner under the main head: urgent while the application is older than the profile's
 * minimum, else an offer of the available version until the user dismisses that version. The
 * dismissal lives in this component only, so a restart or a newer version offers again.
 */
export function UpdateBanner({ status, showToast, refresh }: UpdateViewProps) {
  const [dismissed, setDismissed] = useState<string | null>(null);
  const action = useSettling();
  const update = status.update;
  const progress = updateProgress(update);
  const installing = update.installing || action.busy;

  const install = async () => {
    showToast('正在下载并安装，完成后会自动重启…');
    try {
      await installUpdate();
    } catch (e) {
      showToast(errorText(e));
      await refresh();
    }
  };

  if (status.outdated) {
    const urgent = async () => {
      if (update.available) return install();
      try {
        const reply = await checkUpdate();
        await refresh();
        if (reply.available) return install();
        showToast('服务端要求的版本还没有发布，请联系管理员');
      } catch (e) {
        showToast(errorText(e));
      }
    };
    return (
      <div className="update-banner urgent" role="alert">
        <div className="update-banner-text">
          <div className="update-banner-title">当前版本过低</div>
          <div className="update-banner-detail">
            服务端要求至少 {status.profile?.min_version ?? ''}，你在用 {status.app_version}。请尽快更新，否则可能无法正常连接。
          </div>
        </div>
        <button type="button" className="btn primary" disabled={installing} onClick={() => void action.run(urgent)}>
          {progress?.label ?? (update.available ? '立即更新' : '检查更新')}
        </button>
      </div>
    );
  }

  if (update.available && update.version !== dismissed) {
    const detail = progress?.detail ?? update.notes;
    return (
      <div className="update-banner" role="status">
        <div className="update-banner-text">
          <div className="update-banner-title">新版本 {update.version} 可用</div>
          {detail && <div className="update-banner-detail">{detail}</div>}
        </div>
        <button type="button" className="btn primary" disabled={installing} onClick={() => void action.run(install)}>
          {progress?.label ?? '立即更新'}
        </button>
        <button
          type="button"
          className="icon-btn update-banner-close"
          title="稍后再说"
          aria-label="稍后再说"
          disabled={installing}
          onClick={() => setDismissed(update.version)}
        >
          ✕
        </button>
      </div>
    );
  }
  return null;
}
