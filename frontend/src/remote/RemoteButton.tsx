// The sidebar's remote button with its menu, and the main head's pill of connected phones.
import { errorText } from '../lib/errors.ts';
import { Icon } from '../lib/icons.tsx';
import { MenuButton, MenuHead, MenuItem, MenuSep } from '../lib/menu.tsx';
import type { ShowToast } from '../lib/toast.tsx';
import { remoteApi, type RemotePhone } from './native/api.ts';
import { applying, openPairing, useRemoteStatus } from './status.ts';
import { buttonState, buttonTitle, connectedPhones, lastSeenText, menuHeading, phoneLine, pillText, pillTitle } from './text.ts';

/** Opens the settings window at the page "手机远程". */
export function openRemoteSettings(): void {
  window.dispatchEvent(new CustomEvent('virelo:open-settings', { detail: { page: 'remote' } }));
}

export function PhoneDot({ phone }: { phone: RemotePhone }) {
  const kind = phone.connected ? 'on' : phone.online ? 'half' : '';
  return <span className={kind ? `rm-dot ${kind}` : 'rm-dot'} aria-hidden="true" />;
}

export function RemoteButton({ showToast }: { showToast: ShowToast }) {
  const s = useRemoteStatus();
  const state = buttonState(s);
  const className = `rm-btn ${state}${state === 'off' || state === 'idle' ? '' : ' has-dot'}`;
  const title = buttonTitle(s);
  if (!s || s.phones.length === 0) {
    return (
      <button type="button" className={`icon-btn ${className}`} title={title} aria-label={title} onClick={() => openPairing(true)}>
        <Icon name="phone" />
      </button>
    );
  }
  const now = Date.now();
  return (
    <MenuButton bare icon="phone" className={`icon-btn ${className}`} title={title} placement="down" align="left" width={300}>
      {(close) => (
        <>
          <MenuHead>{menuHeading(s)}</MenuHead>
          {s.phones.map((p) => (
            <MenuItem
              key={p.id}
              label={
                <>
                  <PhoneDot phone={p} />
                  {p.name}
                </>
              }
              description={s.enabled ? phoneLine(p, now) : `上次连接：${lastSeenText(p.last_seen, now)}`}
              onClick={() => {
                close();
                openRemoteSettings();
              }}
            />
          ))}
          <MenuSep />
          {!s.enabled && (
            <MenuItem
              label="打开手机远程"
              description="配过的手机打开 Virelo 就能连上"
              onClick={() => {
                close();
                applying(remoteApi.setEnabled(true)).catch((e: unknown) => showToast(errorText(e)));
              }}
            />
          )}
          <MenuItem
            label="配对新手机"
            description="显示二维码，用手机上的 Virelo 扫一下"
            onClick={() => {
              close();
              openPairing(true);
            }}
          />
          <MenuItem
            label="手机远程设置…"
            onClick={() => {
              close();
              openRemoteSettings();
            }}
          />
        </>
      )}
    </MenuButton>
  );
}

/** "{name} 已连接" while phones are connected; opens the settings page. */
export function RemotePill() {
  const connected = connectedPhones(useRemoteStatus());
  if (connected.length === 0) return null;
  return (
    <button type="button" className="pill rm-pill" title={pillTitle(connected)} onClick={openRemoteSettings}>
      <span className="rm-dot on" aria-hidden="true" />
      <span className="pill-label">{pillText(connected)}</span>
    </button>
  );
}
