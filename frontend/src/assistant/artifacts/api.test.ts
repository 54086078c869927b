import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../../test/fake-bridge.ts';
import { describeWrappers } from '../../../test/wrappers.ts';
import * as api from './api.ts';

describeWrappers('artifact commands', api, [
  ['artifactSnapshot', () => api.artifactSnapshot(['/a.md'], '恢复前'), 'artifact_snapshot', { paths: ['/a.md'], label: '恢复前' }],
  ['artifactOpenVersion', () => api.artifactOpenVersion('/a.md', '1-abcdef'), 'artifact_open_version', { path: '/a.md', id: '1-abcdef' }],
  ['artifactRestore', () => api.artifactRestore('/a.md', '1-abcdef'), 'artifact_restore', { path: '/a.md', id: '1-abcdef' }],
], [], ['artifactVersions']);

describe('kept versions', () => {
  it('keep the well-formed versions, at most five, and leave out paths without any', async () => {
    const v = (n: number) => ({ id: `${n}-aaaaaa`, at: n, size: 10, mtime: n, label: '定时任务「日报」运行前' });
    const fake = fakeBridge().answer('artifact_versions', {
      '/a.md': [v(7), v(6), { id: 5 }, v(4), v(3), v(2), v(1)],
      '/b.md': [{ id: 'x', at: -1, size: 1, mtime: 1, label: '' }],
      '/c.md': 'junk',
    });
    await expect(api.artifactVersions(['/a.md', '/b.md', '/c.md'])).resolves.toEqual({ '/a.md': [v(7), v(6), v(4), v(3), v(2)] });
    expect(fake.calls).toEqual([{ cmd: 'artifact_versions', args: { paths: ['/a.md', '/b.md', '/c.md'] } }]);
    fakeBridge().answer('artifact_versions', ['not', 'an', 'object']);
    await expect(api.artifactVersions(['/a.md'])).resolves.toEqual({});
  });
});
