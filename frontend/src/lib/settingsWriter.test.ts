import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { applyPatch, createSettingsWriter, settingsWriter } from './settingsWriter.ts';
import type { Settings } from '../settings/api.ts';

const base: Settings = {
  autostart: false,
  auto_connect: true,
  mode: 'rule',
  mixed_port: 17890,
  tun: false,
  assistant: { model: 'm' },
  computer: {},
};

describe('settings writer', () => {
  it('re-reads the settings for every write and changes only its own fields', async () => {
    const fake = fakeBridge();
    let stored: Settings = { ...base };
    fake.answer('get_settings', () => ({ ...stored }));
    fake.answer('set_settings', (args: unknown) => {
      stored = (args as { settings: Settings }).settings;
      return null;
    });
    await settingsWriter.update({ tun: true });
    // Another writer (the tray, a settings page) changes the mode meanwhile.
    stored = { ...stored, mode: 'global' };
    await settingsWriter.update({ autostart: true });
    expect(stored).toEqual({ ...base, tun: true, mode: 'global', autostart: true });
    expect(fake.calls.map((c) => c.cmd)).toEqual(['get_settings', 'set_settings', 'get_settings', 'set_settings']);
  });

  it('runs one write at a time, in order, even when one fails', async () => {
    const fake = fakeBridge().hold('get_settings').hold('set_settings');
    const writer = createSettingsWriter();
    const first = writer.update({ mixed_port: 18080 });
    const second = writer.update({ tun: true });
    const tick = () => new Promise((r) => setTimeout(r, 0));
    await tick();
    expect(fake.pending.map((p) => p.cmd)).toEqual(['get_settings']);
    fake.take('get_settings').resolve({ ...base });
    await tick();
    expect(fake.pending.map((p) => p.cmd)).toEqual(['set_settings']);
    fake.take('set_settings').reject('设置开机启动失败：x');
    await expect(first).rejects.toBe('设置开机启动失败：x');
    await tick();
    fake.take('get_settings').resolve({ ...base });
    await tick();
    const write = fake.take('set_settings');
    expect(write.args).toEqual({ settings: { ...base, tun: true } });
    write.resolve(null);
    await expect(second).resolves.toEqual({ ...base, tun: true });
  });

  it.each([
    [1024, 1024],
    [65535, 65535],
    [1023, 17890],
    [0, 17890],
    [65536, 17890],
    [18080.5, 17890],
    [Number.NaN, 17890],
  ])('sends a port of %s as %s', (port, sent) => {
    expect(applyPatch(base, { mixed_port: port }).mixed_port).toBe(sent);
  });
});
