import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { gbkCandidate, mergeProjects, normalisePath, repairPaths } from './paths.ts';

describe('project paths', () => {
  it.each([
    ['/a/b/', '/a/b'],
    ['/a/b\\\\', '/a/b'],
    ['C:\\', 'C:\\'],
    ['C:', 'C:\\'],
    ['/', '/'],
    ['//', '/'],
  ])('%s normalises to %s', (path, normal) => {
    expect(normalisePath(path)).toBe(normal);
  });

  it('merges in order without duplicates, empty paths or U+FFFD', () => {
    expect(mergeProjects(['/home/u/Virelo'], ['/p/a/', '/p/\uFFFD'], ['/p/a', '', '/p/b'])).toEqual(['/home/u/Virelo', '/p/a', '/p/b']);
  });

  it('a missing Chinese folder read with the wrong encoding is found again; U+FFFD paths are dropped', async () => {
    const stored = '/home/u/项目';
    const candidate = gbkCandidate(stored)!;
    expect(candidate).toBe('/home/u/椤圭洰');
    fakeBridge().answer('assistant_path_kinds', ({ paths }: { paths: string[] }) =>
      paths.map((p) => ({ path: p, kind: p === candidate ? 'folder' : p === '/plain/文件' ? 'folder' : 'missing' })),
    );
    const repaired = await repairPaths([stored, '/plain/文件', '/ascii', '/bad/\uFFFD']);
    expect(repaired.get('/bad/\uFFFD')).toBeNull();
    expect(repaired.has('/plain/文件')).toBe(false);
    expect(repaired.has('/ascii')).toBe(false);
    expect(repaired.get(stored)).toBe(candidate);
    const asked = fakeBridge().commands('assistant_path_kinds').map((c) => (c.args as { paths: string[] }).paths);
    expect(asked).toEqual([[stored, '/plain/文件'], [candidate]]);
  });
});
