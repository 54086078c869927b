import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { describeWrappers } from '../../test/wrappers.ts';
import * as api from './api.ts';
import { createAssistantStore } from './store/index.ts';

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
  ['assistantOpenPath', () => api.assistantOpenPath('/a', true), 'assistant_open_path', { path: '/a', reveal: true }],
  ['assistantReadImage', () => api.assistantReadImage('/a.png'), 'assistant_read_image', { path: '/a.png' }],
  ['assistantExportImage', () => api.assistantExportImage('/a.png'), 'assistant_export_image', { path: '/a.png' }],
  ['assistantRestart', () => api.assistantRestart(), 'assistant_restart', undefined],
  ['assistantEngineStatus', () => api.assistantEngineStatus(), 'assistant_engine_status', undefined],
  ['assistantEngineInstall', () => api.assistantEngineInstall(), 'assistant_engine_install', undefined],
  ['assistantUseManaged', () => api.assistantUseManaged(), 'assistant_use_managed', undefined],
  ['assistantListApps', () => api.assistantListApps(), 'assistant_list_apps', undefined],
  ['assistantCheckComputerUse', () => api.assistantCheckComputerUse(), 'assistant_check_computer_use', undefined],
  ['assistantThumbnail', () => api.assistantThumbnail('/a.pdf'), 'assistant_thumbnail', { path: '/a.pdf' }],
  ['assistantReadPdf', () => api.assistantReadPdf('/a.pdf'), 'assistant_read_pdf', { path: '/a.pdf' }],
], [
  ['onAssistantLiveFrame', (h) => api.onAssistantLiveFrame(h), 'assistant-live-frame'],
  ['onEngineProgress', (h) => api.onEngineProgress(h), 'assistant://engine-progress'],
  ['onDragDrop', (h) => api.onDragDrop(h), 'drag://drop'],
  ['onAssistantConfig', (h) => api.onAssistantConfig(h), 'assistant://config'],
  ['onAssistantMessage', (h) => api.onAssistantMessage(h), 'assistant://message'],
  ['onAssistantExit', (h) => api.onAssistantExit(h), 'assistant://exit'],
], ['openPath', 'openPrivacyPane', 'collectPageGarbage', 'checkFileInfo', 'assistantFileInfo', 'assistantSearchContent']);

describe('workspace content answers', () => {
  it('file information keeps the well-formed entries and their known members only', async () => {
    const fake = fakeBridge().answer('assistant_file_info', [
      { path: '/p/a.pdf', name: 'a.pdf', kind: 'pdf', size: 1200, mtime: 5 },
      { path: '/p/d', name: 'd', kind: 'folder', size: 0, mtime: 1, items: 2000, more: true, images: ['/p/d/a.png', 7, '/p/d/b.png'] },
      { path: '/p/x', kind: 'missing' },
      { path: '/p/y', kind: 'socket' },
      { path: 3, kind: 'file' },
      { path: '/p/z', name: 'z', kind: 'file', size: -1, mtime: 'soon' },
      'junk',
    ]);
    await expect(api.assistantFileInfo(['/p/a.pdf'])).resolves.toEqual([
      { path: '/p/a.pdf', name: 'a.pdf', kind: 'pdf', size: 1200, mtime: 5 },
      { path: '/p/d', name: 'd', kind: 'folder', size: 0, mtime: 1, items: 2000, more: true, images: ['/p/d/a.png', '/p/d/b.png'] },
      { path: '/p/x', name: 'x', kind: 'missing' },
      { path: '/p/z', name: 'z', kind: 'file' },
    ]);
    expect(fake.calls).toEqual([{ cmd: 'assistant_file_info', args: { paths: ['/p/a.pdf'] } }]);
    fakeBridge().answer('assistant_file_info', { not: 'a list' });
    await expect(api.assistantFileInfo(['/a'])).rejects.toThrow('文件信息的格式不对');
  });

  it('the content search sends its query and limit and keeps the well-formed hits', async () => {
    const hit = { thread_id: 't1', role: 'assistant', snippet: '…报告写好了', start: 1, len: 2, hits: 3 };
    const fake = fakeBridge().answer('assistant_search_content', [hit, { ...hit, role: 'system' }, { ...hit, start: 'x' }, null]);
    await expect(api.assistantSearchContent('报告', 30)).resolves.toEqual([hit]);
    expect(fake.calls).toEqual([{ cmd: 'assistant_search_content', args: { query: '报告', limit: 30 } }]);
    fakeBridge().fail('assistant_search_content', '坏了');
    await expect(api.assistantSearchContent('报告', 30)).rejects.toBe('坏了');
  });

  it('the store\'s content search asks for 30 hits', async () => {
    const fake = fakeBridge().answer('assistant_search_content', []);
    await createAssistantStore().searchContent('季度 报告');
    expect(fake.calls).toEqual([{ cmd: 'assistant_search_content', args: { query: '季度 报告', limit: 30 } }]);
  });
});

describe('the views\' shared calls', () => {
  it.each([
    ['opens', () => fakeBridge().answer('assistant_open_path', null), []],
    ['says so when it cannot', () => fakeBridge().fail('assistant_open_path', '文件不在了'), ['打不开：文件不在了']],
  ])('openPath %s', async (_name, arrange, toasts) => {
    const fake = arrange();
    const showToast = vi.fn();
    await api.openPath('/a.txt', false, showToast);
    expect(fake.calls).toEqual([{ cmd: 'assistant_open_path', args: { path: '/a.txt', reveal: false } }]);
    expect(showToast.mock.calls.map(([text]) => text)).toEqual(toasts);
  });

  it.each([
    ['openPrivacyPane', (): void => api.openPrivacyPane('screen'), 'assistant_open_privacy', { pane: 'screen' }],
    ['collectPageGarbage', (): void => api.collectPageGarbage(), 'collect_page_garbage', undefined],
    ['collectPageGarbage', (): void => api.collectPageGarbage(true), 'collect_page_garbage', { thorough: true }],
  ] as const)('%s asks once and lets a refusal pass quietly', async (_name, call, cmd, args) => {
    const fake = fakeBridge().fail(cmd, '打不开');
    call();
    await Promise.resolve();
    expect(fake.calls).toEqual([{ cmd, args }]);
  });
});
