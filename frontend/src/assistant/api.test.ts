import { describeWrappers } from '../../test/wrappers.ts';
import * as api from './api.ts';

const config = { base_url: 'http://127.0.0.1:9/v1', api_key: '', model: 'gpt-6.1-sol', cwd: '', projects: ['/p'] };
const computer = { enabled: true, full_tools: false, pointer: true, real_browser: false, allowed_apps: [], blocked_apps: [], confirm_destructive: true };

describeWrappers('assistant commands', api, [
  ['assistantStart', () => api.assistantStart(), 'assistant_start', undefined],
  ['assistantSend', () => api.assistantSend('{"id":1}'), 'assistant_send', { line: '{"id":1}' }],
  ['assistantStop', () => api.assistantStop(), 'assistant_stop', undefined],
  ['assistantStatus', () => api.assistantStatus(), 'assistant_status', undefined],
  ['assistantSetConfig', () => api.assistantSetConfig(config), 'assistant_set_config', { config }],
  ['assistantSetComputer', () => api.assistantSetComputer(computer), 'assistant_set_computer', { config: computer }],
  ['assistantListModels', () => api.assistantListModels(), 'assistant_list_models', undefined],
  ['assistantPricing', () => api.assistantPricing(), 'assistant_pricing', undefined],
  ['assistantTitle', () => api.assistantTitle('整理报表'), 'assistant_title', { text: '整理报表' }],
  ['assistantPickFolder', () => api.assistantPickFolder('/home'), 'assistant_pick_folder', { start: '/home' }],
  ['assistantPickImages', () => api.assistantPickImages('/home'), 'assistant_pick_images', { start: '/home' }],
  ['assistantSaveImage', () => api.assistantSaveImage('AAAA', 'png'), 'assistant_save_image', { data: 'AAAA', ext: 'png' }],
  ['assistantSaveFile', () => api.assistantSaveFile('AAAA', 'a.txt'), 'assistant_save_file', { data: 'AAAA', name: 'a.txt' }],
  ['assistantPathKinds', () => api.assistantPathKinds(['/a']), 'assistant_path_kinds', { paths: ['/a'] }],
]);
