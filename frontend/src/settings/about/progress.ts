import type { UpdateStatus } from '../../connection/api.ts';

export interface UpdateProgress {
  label: string;
  /** 0–100, or null for an indeterminate bar. */
  percent: number | null;
  detail: string | null;
}

const MB = 1048576;
const mb = (bytes: number) => (bytes / MB).toFixed(1);

/** What the about page and the banner show of an installation under way; null when none runs. */
export function updateProgress(u: UpdateStatus): UpdateProgress | null {
  if (!u.installing) return null;
  const downloaded = typeof u.downloaded === 'number' && u.downloaded > 0 ? u.downloaded : 0;
  const total = typeof u.total === 'number' ? u.total : 0;
  switch (u.stage) {
    case 'download':
      if (total > 0) {
        const percent = Math.min(100, Math.floor((downloaded / total) * 100));
        return { label: `正在下载 ${percent}%`, percent, detail: `已下载 ${mb(downloaded)} / ${mb(total)} MB` };
      }
      return {
        label: '正在下载…',
        percent: null,
        detail: downloaded > 0 ? `已下载 ${mb(downloaded)} MB` : '正在连接更新服务器',
      };
    case 'verify':
      return { label: '正在校验…', percent: 100, detail: '下载完成，正在检查安装包的签名' };
    case 'install':
      return { label: '正在解压安装…', percent: 100, detail: '正在解压并替换应用，马上就会重启' };
    case 'restart':
      return { label: '正在重启…', percent: 100, detail: '新版本马上打开' };
    default:
      return { label: '正在准备…', percent: null, detail: null };
  }
}
