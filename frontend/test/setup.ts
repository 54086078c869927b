import { afterEach, beforeAll, beforeEach } from 'vitest';
import { cleanup } from '@testing-library/react';
import { resetFakeBridge } from './fake-bridge.ts';
import { settingsScreens } from '../src/settings/deferredScreens.ts';

// The page fetches the settings window's file after its first paint; the tests open the window
// long after that, so it is loaded before they start (lib/deferred.test.tsx covers the wait).
beforeAll(async () => {
  await settingsScreens.load();
});

beforeEach(() => {
  resetFakeBridge();
});

afterEach(() => {
  cleanup();
});
