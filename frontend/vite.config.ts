/// <reference types="vitest/config" />
import { defineConfig, type Plugin } from 'vite';
import react from '@vitejs/plugin-react';
import fs from 'node:fs';
import path from 'node:path';

// pdf.js draws PDF pages for thumbnails: its worker, character maps and decoders are fetched at
// run time from "pdfjs/" beside the page, so they are copied into the output as they are.
function pdfjsAssets(): Plugin {
  let outDir = 'dist';
  return {
    name: 'virelo-pdfjs-assets',
    apply: 'build',
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir);
    },
    writeBundle() {
      const from = path.resolve(import.meta.dirname, 'node_modules', 'pdfjs-dist');
      const to = path.join(outDir, 'pdfjs');
      fs.mkdirSync(to, { recursive: true });
      fs.copyFileSync(path.join(from, 'build', 'pdf.worker.min.mjs'), path.join(to, 'pdf.worker.min.mjs'));
      fs.cpSync(path.join(from, 'cmaps'), path.join(to, 'cmaps'), { recursive: true });
      fs.cpSync(path.join(from, 'wasm'), path.join(to, 'wasm'), { recursive: true });
    },
  };
}

// The build output is packed into the desktop executable, which serves it from its own origin.
// The output folder is chosen by the caller (`vite build --outDir DIR`); it is emptied first so
// that files of an earlier build, with stale content hashes, are never packed along.
export default defineConfig({
  plugins: [react(), pdfjsAssets()],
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
