import { describeWrappers } from '../../../test/wrappers.ts';
import * as api from './api.ts';

describeWrappers('skill and expert commands', api, [
  ['skillList', () => api.skillList(), 'assistant_skill_list', undefined],
  ['expertsSync', () => api.expertsSync(), 'assistant_experts_sync', undefined],
  ['skillUsage', () => api.skillUsage(['a']), 'assistant_skill_usage', { slugs: ['a'] }],
  ['skillReadMd', () => api.skillReadMd('a'), 'assistant_skill_read_md', { slug: 'a' }],
  ['skillDistill', () => api.skillDistill('p', 'm', 't', null), 'assistant_skill_distill', { prompt: 'p', model: 'm', threadId: 't', update: null }],
  ['skillRefreshShared', () => api.skillRefreshShared('a'), 'assistant_skill_refresh_shared', { slug: 'a' }],
  ['skillAvatar', () => api.skillAvatar('a'), 'assistant_skill_avatar', { slug: 'a' }],
  ['skillRecast', () => api.skillRecast('a', 'p', 'm'), 'assistant_skill_recast', { slug: 'a', prompt: 'p', model: 'm' }],
  ['skillRename', () => api.skillRename('a', '林晓'), 'assistant_skill_rename', { slug: 'a', name: '林晓' }],
  ['skillDelete', () => api.skillDelete('a'), 'assistant_skill_delete', { slug: 'a' }],
  ['skillShare', () => api.skillShare('a'), 'assistant_skill_share', { slug: 'a' }],
  ['skillShareCode', () => api.skillShareCode('a'), 'assistant_skill_share_code', { slug: 'a' }],
  ['skillCodeRevoke', () => api.skillCodeRevoke('ABCDEF', 'a'), 'assistant_skill_code_revoke', { code: 'ABCDEF', slug: 'a' }],
  ['skillCodeLookup', () => api.skillCodeLookup('ABCDEF'), 'assistant_skill_code_lookup', { code: 'ABCDEF' }],
  ['skillImport', () => api.skillImport('ABCDEF'), 'assistant_skill_import', { code: 'ABCDEF' }],
  ['saveDownload', () => api.saveDownload('QUJD', 'a.png'), 'assistant_save_download', { data: 'QUJD', name: 'a.png' }],
  ['openPath', () => api.openPath('/a', true), 'assistant_open_path', { path: '/a', reveal: true }],
  ['readImage', () => api.readImage('/a.png'), 'assistant_read_image', { path: '/a.png' }],
], [['onDistillProgress', (h) => api.onDistillProgress(h), 'assistant-distill-progress']]);
