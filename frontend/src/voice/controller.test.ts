import { describe, expect, it } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { VoiceController, joinDictation, progressPercent, sizeText } from './controller.ts';

function composer(initial = '') {
  const box = { text: initial, sets: 0 };
  return {
    box,
    port: {
      get: () => box.text,
      set: (t: string) => {
        box.text = t;
        box.sets += 1;
      },
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('joinDictation', () => {
  it.each([
    ['你好', 'world', '你好world'],
    ['hello', 'world', 'hello world'],
    ['a,', 'b', 'a, b'],
    ['a ', 'b', 'a b'],
    ['a', ' b', 'a b'],
    ['', 'b', 'b'],
    ['a', '', 'a'],
    ['7', '8', '7 8'],
    ['a', '你好', 'a你好'],
  ])('%s + %s', (base, text, want) => {
    expect(joinDictation(base, text)).toBe(want);
  });
});

describe('sizes and percentages', () => {
  it('shows MB below a GiB and GB from there', () => {
    expect(sizeText(10)).toBe('1 MB');
    expect(sizeText(230 * 1024 * 1024)).toBe('230 MB');
    expect(sizeText(1.5 * 1024 ** 3)).toBe('1.5 GB');
  });
  it('caps the percentage and knows no total', () => {
    const p = { name: 'm', index: 0, total: 1, done_bytes: 50, total_bytes: 200 };
    expect(progressPercent(p)).toBe(25);
    expect(progressPercent({ ...p, done_bytes: 300 })).toBe(100);
    expect(progressPercent({ ...p, total_bytes: 0 })).toBeNull();
    expect(progressPercent(null)).toBeNull();
  });
});

describe('VoiceController', () => {
  it('writes the whole dictation so far after the base, and stops writing once the user types', async () => {
    const fake = fakeBridge().answer('voice_start', 4).hold('voice_stop');
    const c = composer('你好');
    const v = new VoiceController(c.port);
    await v.start();
    expect(v.get().phase).toBe('listening');
    fake.emit('voice://text', { serial: 4, text: 'world' });
    fake.emit('voice://text', { serial: 3, text: 'other window' });
    expect(c.box.text).toBe('你好world');
    fake.emit('voice://text', { serial: 4, text: 'world wide' });
    expect(c.box.text).toBe('你好world wide');
    c.box.text = '我自己写';
    v.edited();
    expect(v.get().phase).toBe('finishing');
    fake.take('voice_stop').resolve('world wide web');
    await flush();
    expect(c.box.text).toBe('我自己写');
    expect(v.get().phase).toBe('idle');
  });

  it('a send while starting cancels, and the start that answers later is undone silently', async () => {
    const fake = fakeBridge().hold('voice_start').answer('voice_cancel', null);
    const c = composer('draft');
    const v = new VoiceController(c.port);
    const started = v.start();
    expect(v.get().phase).toBe('starting');
    await v.settle();
    expect(fake.count('voice_cancel')).toBe(1);
    fake.take('voice_start').resolve(9);
    await started;
    expect(fake.count('voice_cancel')).toBe(2);
    expect(v.get().phase).toBe('idle');
    fake.emit('voice://text', { serial: 9, text: 'late' });
    fake.emit('voice://ended', { serial: 9, text: 'late', reason: 'stopped', error: null });
    expect(c.box.text).toBe('draft');
  });

  it('an error without text shows the general problem', async () => {
    const fake = fakeBridge().answer('voice_start', 2);
    const v = new VoiceController(composer().port);
    await v.start();
    fake.emit('voice://ended', { serial: 2, text: '', reason: 'error', error: null });
    expect(v.get().problem).toBe('语音识别出错了');
    expect(v.get().phase).toBe('idle');
  });

  it('opens the gate for a missing component, follows the download and starts after it', async () => {
    const fake = fakeBridge()
      .fail('voice_start', 'not_installed')
      .answer('voice_status', { installed: false, platform: 'p', download_bytes: 5 << 20, error: null, listening: false })
      .hold('voice_install');
    const v = new VoiceController(composer().port);
    await v.start();
    await flush();
    expect(v.get().gate?.status?.download_bytes).toBe(5 << 20);
    expect(v.get().gate?.busy).toBe(false);
    const installing = v.install();
    expect(v.get().gate?.busy).toBe(true);
    fake.emit('voice://progress', { name: 'model.int8.onnx', index: 1, total: 3, done_bytes: 1, total_bytes: 4 });
    expect(progressPercent(v.get().gate!.progress)).toBe(25);
    v.closeGate();
    expect(v.get().gate).not.toBeNull();
    fake.answer('voice_start', 1);
    fake.take('voice_install').resolve(null);
    await installing;
    expect(v.get().gate).toBeNull();
    expect(v.get().phase).toBe('listening');
  });

  it('a gate whose manifest cannot be fetched shows the status error, and a failed install keeps it open', async () => {
    fakeBridge()
      .answer('voice_status', { installed: false, platform: 'p', download_bytes: 0, error: '语音组件清单下载失败', listening: false })
      .fail('voice_install', '下载失败');
    const v = new VoiceController(composer().port);
    await v.openGate();
    expect(v.get().gate?.error).toBe('语音组件清单下载失败');
    await v.install();
    expect(v.get().gate?.error).toBe('下载失败');
    expect(v.get().gate?.busy).toBe(false);
  });
});
