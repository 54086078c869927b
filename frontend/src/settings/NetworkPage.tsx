import { useEffect, useRef, useState } from 'react';
import { logout } from '../account/api.ts';
import { installService, uninstallService, type Status } from '../connection/api.ts';
import { errorText } from '../lib/errors.ts';
import { importCode } from '../account/api.ts';
import { SetGroup, SetRow, SetSwitch } from '../lib/blocks.tsx';
import type { SettingsPageContext } from '../lib/pageContext.ts';
import { PORT_MAX, PORT_MIN, validPort } from '../lib/settingsWriter.ts';

/** Connected, for this page: anything but idle and error, since the port is in use then. */
export function lineBusy(status: Status): boolean {
  return status.phase !== 'idle' && status.phase !== 'error';
}

export function tunDescription(status: Status): string {
  const s = status.service;
  if (!s.installed) return '接管全部流量。首次开启需要一次管理员授权安装系统服务';
  let text = '接管全部流量。系统服务已安装';
  if (s.version) text += ` v${s.version}`;
  if (!s.running) text += '（未运行）';
  return text;
}

export function NetworkPage(ctx: SettingsPageContext) {
  const { status, settings, update, showToast, refresh, goto } = ctx;
  const [installing, setInstalling] = useState(false);
  const [uninstalling, setUninstalling] = useState(false);
  if (!settings) return null;
  const service = status.service;

  const setTun = async (on: boolean) => {
    if (on && (!service.installed || service.needs_update)) {
      setInstalling(true);
      showToast('正在安装系统服务，请在弹出的窗口中输入密码授权…');
      try {
        await installService();
        showToast('系统服务已安装');
      } catch (e) {
        showToast(errorText(e));
        return;
      } finally {
        setInstalling(false);
      }
    }
    await update({ tun: on });
    await refresh();
  };

  const updateService = async () => {
    setInstalling(true);
    showToast('正在更新系统服务，请在弹出的窗口中输入密码授权…');
    try {
      await installService();
      showToast('系统服务已更新');
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setInstalling(false);
      await refresh();
    }
  };

  const removeService = async () => {
    setUninstalling(true);
    try {
      await uninstallService();
      await refresh();
      showToast('系统服务已卸载');
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setUninstalling(false);
    }
  };

  return (
    <>
      <SetGroup title="连接方式">
        <SetRow title="TUN 模式" desc={tunDescription(status)}>
          <SetSwitch label="TUN 模式" checked={settings.tun} disabled={installing} onChange={(v) => void setTun(v)} />
        </SetRow>
        {service.needs_update && (
          <SetRow title="系统服务需要更新" desc="应用已更新，系统服务还是旧版，TUN 模式要用新版才能启动">
            <button type="button" className="btn" disabled={installing} onClick={() => void updateService()}>
              更新
            </button>
          </SetRow>
        )}
        {service.installed && !settings.tun && (
          <SetRow title="系统服务" desc="不再需要 TUN 时可以卸载">
            <button type="button" className="btn" disabled={uninstalling || installing} onClick={() => void removeService()}>
              卸载
            </button>
          </SetRow>
        )}
        <PortRow ctx={ctx} />
      </SetGroup>
      <SetGroup title="排查">
        <SetRow title="网络体检" desc="检查线路、延迟和分流是否正常" onClick={() => goto('diagnose')} />
        <SetRow title="运行日志" desc="连接出问题时先看这里" onClick={() => goto('logs')} />
      </SetGroup>
      <SetGroup title="账号配置">
        <CodeRow showToast={showToast} refresh={refresh} />
        <LogoutRow showToast={showToast} refresh={refresh} />
      </SetGroup>
    </>
  );
}

/**
 * The local port. It is sent only as a whole value in range, when the field is left, Enter is
 * pressed or the page closes (Escape, a click outside): a write per keystroke would store the
 * partial numbers on the way to the one meant.
 */
function PortRow({ ctx }: { ctx: SettingsPageContext }) {
  const { status, settings, update, showToast } = ctx;
  const stored = settings?.mixed_port ?? 0;
  const [text, setText] = useState(String(stored));
  const [bad, setBad] = useState(false);
  // The field follows the copy: a refused write brings the old port back on screen.
  useEffect(() => {
    setText(String(stored));
    setBad(false);
  }, [stored]);
  const busy = lineBusy(status);

  // What the field holds when the page goes away; blur does not fire on an unmount.
  const sent = useRef<number | null>(null);
  const pending = useRef({ text, stored, update, showToast });
  pending.current = { text, stored, update, showToast };
  useEffect(
    () => () => {
      const p = pending.current;
      const trimmed = p.text.trim();
      const value = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
      if (trimmed === '' || value === p.stored || value === sent.current) return;
      if (validPort(value)) void p.update({ mixed_port: value });
      else p.showToast(`端口要在 ${PORT_MIN} 到 ${PORT_MAX} 之间，没有改`);
    },
    [],
  );

  const commit = () => {
    const trimmed = text.trim();
    const value = /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
    if (trimmed === '' || value === stored) {
      setText(String(stored));
      setBad(false);
      return;
    }
    if (!validPort(value)) {
      setBad(true);
      return;
    }
    setBad(false);
    sent.current = value;
    void update({ mixed_port: value });
  };

  return (
    <SetRow
      title="本地端口"
      desc={
        bad
          ? `端口要在 ${PORT_MIN} 到 ${PORT_MAX} 之间`
          : busy
            ? '断开连接后才能修改'
            : 'HTTP 与 SOCKS5 共用，其他应用填这个端口'
      }
    >
      <input
        className={bad ? 'set-input port invalid' : 'set-input port'}
        type="number"
        inputMode="numeric"
        min={PORT_MIN}
        max={PORT_MAX}
        aria-label="本地端口"
        aria-invalid={bad || undefined}
        disabled={busy}
        value={text}
        onChange={(e) => setText(e.currentTarget.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          if (e.key === 'Enter') commit();
        }}
      />
    </SetRow>
  );
}

function CodeRow({ showToast, refresh }: Pick<SettingsPageContext, 'showToast' | 'refresh'>) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    try {
      await importCode(code.trim());
      setCode('');
      showToast('激活码已更新');
      await refresh();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <SetRow title="更换激活码" desc="换到另一个账号或服务器时使用">
      <input
        className="set-input code"
        placeholder="粘贴新的激活码"
        aria-label="新的激活码"
        spellCheck={false}
        autoComplete="off"
        value={code}
        onChange={(e) => setCode(e.currentTarget.value)}
      />
      <button type="button" className="btn" disabled={busy || code.trim() === ''} onClick={() => void submit()}>
        更新
      </button>
    </SetRow>
  );
}

function LogoutRow({ showToast, refresh }: Pick<SettingsPageContext, 'showToast' | 'refresh'>) {
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const confirm = async () => {
    setBusy(true);
    try {
      await logout();
      await refresh();
    } catch (e) {
      showToast(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  if (!confirming) {
    return (
      <SetRow
        title="退出登录"
        danger
        desc="断开连接，删除本机的账号与线路配置；之后可以用邮箱验证码或激活码重新登录"
      >
        <button type="button" className="btn" onClick={() => setConfirming(true)}>
          退出
        </button>
      </SetRow>
    );
  }
  return (
    <SetRow title="确认退出登录？" danger desc="会断开连接，并删除本机的账号与线路配置。">
      <button type="button" className="btn" disabled={busy} onClick={() => setConfirming(false)}>
        取消
      </button>
      <button type="button" className="btn danger" disabled={busy} onClick={() => void confirm()}>
        确认退出
      </button>
    </SetRow>
  );
}
