// The "语音输入" row of the assistant settings: whether the voice component is there, its
// download and its removal.
import { useCallback, useEffect, useState } from 'react';
import { errorText } from '../lib/errors.ts';
import type { ShowToast } from '../lib/toast.tsx';
import { SetRow } from '../lib/blocks.tsx';
import { voiceApi, type VoiceStatus } from './api.ts';
import { progressPercent, sizeText } from './controller.ts';

type Work = 'download' | 'remove' | null;

export function VoiceSettingsRow({ showToast }: { showToast: ShowToast }) {
  const [status, setStatus] = useState<VoiceStatus | null>(null);
  const [work, setWork] = useState<Work>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [confirming, setConfirming] = useState(false);

  const load = useCallback(async () => {
    try {
      setStatus(await voiceApi.status());
    } catch (err) {
      showToast(errorText(err));
    }
  }, [showToast]);

  useEffect(() => {
    void load();
    let off: (() => void) | undefined;
    let gone = false;
    void voiceApi.onProgress((p) => setPercent(progressPercent(p))).then((u) => {
      if (gone) u();
      else off = u;
    });
    return () => {
      gone = true;
      off?.();
    };
  }, [load]);

  const download = async () => {
    setWork('download');
    setPercent(null);
    try {
      await voiceApi.install();
      showToast('语音组件下好了：在输入框里点麦克风就能说话输入');
    } catch (err) {
      showToast(errorText(err));
    } finally {
      setWork(null);
      await load();
    }
  };
  const remove = async () => {
    setConfirming(false);
    setWork('remove');
    try {
      await voiceApi.remove();
      showToast('语音组件已删除，下次点麦克风时会提示重新下载');
    } catch (err) {
      showToast(errorText(err));
    } finally {
      setWork(null);
      await load();
    }
  };

  const mark = status === null ? '' : status.installed ? '✓ ' : '✕ ';
  const desc =
    status === null
      ? '检查中…'
      : status.installed
        ? '已下载。在输入框里点麦克风说话，就在这台电脑上转成文字，不上传'
        : status.error
          ? `暂时下载不了：${status.error}`
          : `没下载（约 ${sizeText(status.download_bytes)}）。也可以第一次点输入框里的麦克风时再下`;

  let control = null;
  if (work) {
    control = (
      <button type="button" disabled>
        {percent !== null && work === 'download' ? `${percent}%` : work === 'remove' ? '删除中…' : '下载中…'}
      </button>
    );
  } else if (confirming) {
    control = (
      <>
        <button type="button" className="danger" onClick={() => void remove()}>
          确认删除
        </button>
        <button type="button" onClick={() => setConfirming(false)}>
          取消
        </button>
      </>
    );
  } else if (status?.installed) {
    control = (
      <button type="button" onClick={() => setConfirming(true)}>
        删除
      </button>
    );
  } else if (status && !status.error) {
    control = (
      <button type="button" onClick={() => void download()}>
        下载
      </button>
    );
  } else if (status) {
    control = (
      <button type="button" onClick={() => void load()}>
        重试
      </button>
    );
  }
  return (
    <SetRow title={`${mark}语音输入`} desc={desc}>
      {control}
    </SetRow>
  );
}
