import { describeWrappers } from '../../test/wrappers.ts';
import * as api from './api.ts';

const settings = { autostart: false, auto_connect: true, mode: 'rule', mixed_port: 17890, tun: false, assistant: {}, computer: {} } as const;

describeWrappers('settings window commands', api, [
  ['getSettings', () => api.getSettings(), 'get_settings', undefined],
  ['setSettings', () => api.setSettings({ ...settings }), 'set_settings', { settings }],
  ['getLogs', () => api.getLogs(), 'get_logs', undefined],
  ['revealLogs', () => api.revealLogs(), 'reveal_logs', undefined],
  ['runDiagnostics', () => api.runDiagnostics(), 'run_diagnostics', undefined],
  ['checkUpdate', () => api.checkUpdate(), 'check_update', undefined],
  ['installUpdate', () => api.installUpdate(), 'install_update', undefined],
]);
