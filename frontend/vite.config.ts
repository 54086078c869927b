/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// The build output is packed into the desktop executable, which serves it from its own origin.
// The output folder is chosen by the caller (`vite build --outDir DIR`); it is emptied first so
// that files of an earlier build, with stale content hashes, are never packed along.
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every script is an external module file: the pages run under a content security policy
    // without 'unsafe-inline', so nothing may be inlined into index.html.
    assetsInlineLimit: 0,
    target: 'safari15',
    // No <link rel="modulepreload"> before a deferred file: the web view fetched each such file a
    // second time for the import itself, so the links only doubled the transfer.
    modulePreload: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    // Installs a fresh fake of the shell's page interface before every test.
    setupFiles: ['test/setup.ts'],
  },
});
