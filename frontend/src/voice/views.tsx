// The microphone button in the composer bar and the voice panel above the composer.
import { useSyncExternalStore } from 'react';
import './voice.css';
import { VoiceController, progressPercent, sizeText, type ComposerText, type VoiceSnapshot } from './controller.ts';

let pageController: VoiceController | null = null;

/** The one dictation controller of this window, bound to its composer's text. */
export function voiceController(composer: ComposerText): VoiceController {
  if (!pageController) pageController = new VoiceController(composer);
  return pageController;
}

export function useVoice(controller: VoiceController): VoiceSnapshot {
  return useSyncExternalStore(
    (fn) => controller.subscribe(fn),
    () => controller.get(),
  );
}

export const LISTENING_PLACEHOLDER = '正在听…（说完会自己停，也可以再点一下麦克风）';

export function MicButton({ controller, disabled }: { controller: VoiceController; disabled: boolean }) {
  const snap = useVoice(controller);
  const listening = snap.phase === 'listening';
  const waiting = snap.phase === 'starting' || snap.phase === 'finishing';
  const label = listening ? '停止语音输入' : '语音输入：点一下开始说，说完会自己停';
  return (
    <button
      type="button"
      className={`icon cb-mic${listening ? ' on' : ''}${waiting ? ' wait' : ''}`}
      style={{ ['--level' as string]: listening ? snap.level : 0 }}
      title={label}
      aria-label={label}
      aria-pressed={listening}
      disabled={disabled || waiting}
      onClick={() => controller.toggle()}
    >
      <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true">
        <rect x="9" y="3" width="6" height="11" rx="3" fill="currentColor" />
        <path d="M6 11a6 6 0 0 0 12 0M12 17v4" stroke="currentColor" strokeWidth="2" fill="none" />
      </svg>
    </button>
  );
}

export function VoicePanel({ controller }: { controller: VoiceController }) {
  const snap = useVoice(controller);
  if (snap.problem) {
    return (
      <div className="engine-gate voice-gate err">
        <strong>语音输入用不了</strong>
        <span>{snap.problem}</span>
        <button type="button" onClick={() => controller.dismissProblem()}>
          知道了
        </button>
      </div>
    );
  }
  const gate = snap.gate;
  if (!gate) return null;
  if (!gate.status && !gate.error) {
    return (
      <div className="engine-gate voice-gate">
        <strong>语音输入</strong>
        <span>正在查语音组件…</span>
      </div>
    );
  }
  if (!gate.status || (gate.status.error && !gate.busy)) {
    return (
      <div className="engine-gate voice-gate err">
        <strong>语音组件暂时下载不了</strong>
        <span>{gate.error || gate.status?.error || '稍后再试'}</span>
        <button type="button" onClick={() => void controller.openGate()}>
          重试
        </button>
        <button type="button" onClick={() => controller.closeGate()}>
          关闭
        </button>
      </div>
    );
  }
  const percent = progressPercent(gate.progress);
  const p = gate.progress;
  const detail =
    gate.busy && p
      ? `${p.name} · ${sizeText(p.done_bytes)} / ${sizeText(p.total_bytes)}${p.total > 1 ? `（第 ${p.index + 1}/${p.total} 个）` : ''}`
      : `约 ${sizeText(gate.status.download_bytes)}，只下一次。说的话就在这台电脑上转成文字，不上传。`;
  return (
    <div className={`engine-gate voice-gate${gate.error ? ' err' : ''}`}>
      <strong>{gate.busy ? '正在下载语音组件…' : '语音输入要先下载识别组件'}</strong>
      <span>{detail}</span>
      {gate.busy && <progress max={100} value={percent ?? undefined} />}
      {gate.error && <span className="voice-gate-error">{gate.error}</span>}
      <button type="button" disabled={gate.busy} onClick={() => void controller.install()}>
        {gate.busy ? (percent !== null ? `${percent}%` : '下载中') : gate.error ? '重试' : '下载'}
      </button>
      {!gate.busy && (
        <button type="button" onClick={() => controller.closeGate()}>
          以后再说
        </button>
      )}
    </div>
  );
}
