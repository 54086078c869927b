import { afterEach, beforeAll, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetFakeBridge } from './fake-bridge.ts';
import { settingsScreens } from '../src/settings/deferredScreens.ts';
import { markdownRenderer } from '../src/assistant/chat/markdownModule.ts';

// The page fetches the settings window's file and the Markdown renderer after its first paint;
// the tests' views come long after that, so both are loaded before they start
// (lib/deferred.test.tsx covers the wait, ChatView.test.tsx the plain text before it).
beforeAll(async () => {
  await Promise.all([settingsScreens.load(), markdownRenderer.load()]);
});

beforeEach(() => {
  resetFakeBridge();
});

afterEach(() => {
  cleanup();
});
