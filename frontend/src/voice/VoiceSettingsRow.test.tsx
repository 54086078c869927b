import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { fakeBridge } from '../../test/fake-bridge.ts';
import { VoiceSettingsRow } from './VoiceSettingsRow.tsx';

const missing = { installed: false, platform: 'p', download_bytes: 230 * 1024 * 1024, error: null, listening: false };
const installed = { ...missing, installed: true, download_bytes: 0 };

describe('VoiceSettingsRow', () => {
  it('offers the download with its size, shows the percentage and toasts when done', async () => {
    const fake = fakeBridge().answer('voice_status', missing).hold('voice_install');
    const toast = vi.fn();
    render(<VoiceSettingsRow showToast={toast} />);
    await screen.findByText('没下载（约 230 MB）。也可以第一次点输入框里的麦克风时再下');
    fireEvent.click(screen.getByRole('button', { name: '下载' }));
    await waitFor(() => expect(fake.isListening('voice://progress')).toBe(true));
    fake.emit('voice://progress', { name: 'model.int8.onnx', index: 0, total: 3, done_bytes: 1, total_bytes: 2 });
    await screen.findByRole('button', { name: '50%' });
    fake.answer('voice_status', installed);
    fake.take('voice_install').resolve(null);
    await screen.findByText('已下载。在输入框里点麦克风说话，就在这台电脑上转成文字，不上传');
    expect(toast).toHaveBeenCalledWith('语音组件下好了：在输入框里点麦克风就能说话输入');
  });

  it('removes after a confirmation and says so', async () => {
    const fake = fakeBridge().answer('voice_status', installed).answer('voice_remove', null);
    const toast = vi.fn();
    render(<VoiceSettingsRow showToast={toast} />);
    fireEvent.click(await screen.findByRole('button', { name: '删除' }));
    fake.answer('voice_status', missing);
    fireEvent.click(screen.getByRole('button', { name: '确认删除' }));
    await waitFor(() => expect(toast).toHaveBeenCalledWith('语音组件已删除，下次点麦克风时会提示重新下载'));
    await screen.findByRole('button', { name: '下载' });
  });

  it('a manifest that cannot be fetched offers a retry', async () => {
    fakeBridge().answer('voice_status', { ...missing, error: '没有可用的服务器地址' });
    render(<VoiceSettingsRow showToast={vi.fn()} />);
    await screen.findByText('暂时下载不了：没有可用的服务器地址');
    expect(screen.getByRole('button', { name: '重试' })).toBeTruthy();
  });
});
