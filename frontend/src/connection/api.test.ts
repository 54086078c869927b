import { describeWrappers } from '../../test/wrappers.ts';
import * as api from './api.ts';

describeWrappers('connection commands', api, [
  ['getStatus', () => api.getStatus(), 'get_status', undefined],
  ['connect', () => api.connect(), 'connect', undefined],
  ['disconnect', () => api.disconnect(), 'disconnect', undefined],
  ['setMode', () => api.setMode('global'), 'set_mode', { mode: 'global' }],
  ['selectNode', () => api.selectNode('香港 01'), 'select_node', { name: '香港 01' }],
  ['testLatency', () => api.testLatency(), 'test_latency', undefined],
  ['syncNow', () => api.syncNow(), 'sync_now', undefined],
  ['probeReach', () => api.probeReach(), 'probe_reach', undefined],
  ['installService', () => api.installService(), 'install_service', undefined],
  ['uninstallService', () => api.uninstallService(), 'uninstall_service', undefined],
]);
