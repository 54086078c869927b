import { defineConfig } from 'vitest/config';

// The contract test runs the real agent: Node, no page, one file at a time.
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    environment: 'node',
    include: ['test-contract/**/*.contract.test.ts'],
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
