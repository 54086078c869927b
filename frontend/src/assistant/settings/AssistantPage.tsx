// The settings page 助手: the model endpoint, the components, and where things are kept.
import { useEffect, useState } from 'react';
import { errorText } from '../../lib/errors.ts';
import { SetGroup, SetRow } from '../../lib/blocks.tsx';
import type { SettingsPageContext } from '../../lib/pageContext.ts';
import { useAssistantSnapshot, useAssistantStore } from '../context.tsx';
import { VoiceSettingsRow } from '../../voice/api.ts';
import { assistantEngineInstall, assistantUseManaged, onEngineProgress, type AssistantStatus } from '../api.ts';

/** An address as the native side compares endpoints: trimmed, without trailing slashes. */
export function endpointKey(url: string): string {
  return url.trim().replace(/\/+$/, '');
}

/** Whether a save must be refused: a managed endpoint's key never goes to another address. */
export function needsOwnKey(status: Pick<AssistantStatus, 'managed' | 'base_url'> | null, baseUrl: string, key: string): boolean {
  if (!status?.managed) return false;
  return endpointKey(baseUrl) !== endpointKey(status.base_url) && key.trim() === '';
}

/** The Node.js row's note while its download runs: the percentage when the size is known. */
export function nodeProgressNote(payload: unknown): string {
  const p = payload !== null && typeof payload === 'object' ? (payload as Record<string, unknown>) : {};
  const done = typeof p.done_bytes === 'number' ? p.done_bytes : NaN;
  const total = typeof p.total_bytes === 'number' ? p.total_bytes : NaN;
  if (!(total > 0) || !(done >= 0)) return '下载中…';
  return `下载中 ${Math.min(100, Math.round((done / total) * 100))}%`;
}

export function AssistantPage(props: SettingsPageContext) {
  const store = useAssistantStore();
  const snap = useAssistantSnapshot();
  const status = (snap?.status ?? (props.assistant as AssistantStatus | null)) || null;
  const [baseUrl, setBaseUrl] = useState('');
  const [key, setKey] = useState('');
  const [model, setModel] = useState('');
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState<string | null>(null);
  const [askKey, setAskKey] = useState(false);
  const [nodeNote, setNodeNote] = useState<string | null>(null);

  useEffect(() => {
    if (!status) return;
    setBaseUrl(status.base_url);
    setModel(status.model);
    setKey('');
    setAskKey(false);
  }, [status?.base_url, status?.model, status?.cwd, status?.has_key, status?.managed, status?.projects?.join('\n')]);

  if (!status) return <div className="settings-place">助手的状态还没读到</div>;

  const save = () => {
    if (needsOwnKey(status, baseUrl, key)) {
      setAskKey(true);
      return;
    }
    setSaving(true);
    setNote(null);
    store
      ?.saveConfig({ base_url: baseUrl.trim(), api_key: key, model: model.trim(), cwd: status.cwd, projects: status.projects })
      .then(() => {
        setKey('');
        setNote('已保存，助手正在重新启动');
      })
      .catch((e: unknown) => setNote(errorText(e)))
      .finally(() => setSaving(false));
  };
  const useManaged = () => {
    assistantUseManaged()
      .then(() => {
        setNote('已改用 Virelo 提供的接口');
        return props.refresh();
      })
      .catch((e: unknown) => setNote(errorText(e)));
  };
  const installNode = () => {
    setNodeNote('下载中…');
    let unlisten: (() => void) | null = null;
    let done = false;
    onEngineProgress((e) => {
      if (!done) setNodeNote(nodeProgressNote(e.payload));
    }).then(
      (u) => (done ? u() : (unlisten = u)),
      () => {},
    );
    assistantEngineInstall()
      .then(async () => {
        done = true;
        setNodeNote('Node.js 已就绪');
        // The agent picks Node.js up at its next start; a busy one finishes its work first.
        await store?.refreshStatus();
        await store?.restartForSettings();
      })
      .catch((e: unknown) => {
        done = true;
        setNodeNote(errorText(e));
      })
      .finally(() => unlisten?.());
  };
  const mark = (ok: boolean) => (ok ? '✓ ' : '✕ ');

  return (
    <div className="settings-page">
      <SetGroup title="模型接口">
        {status.managed ? (
          <SetRow title="接入方式" desc="由 Virelo 统一提供：额度和用量都在账户里，不用自己准备 API Key。下面填了自己的接口就会改用你的。">
            已自动配置
          </SetRow>
        ) : status.managed_available ? (
          <SetRow title="接入方式" desc="现在用的是你自己填的接口。改用 Virelo 统一提供的，就不用自己准备 API Key，额度和用量都在账户里。">
            <button type="button" onClick={useManaged}>
              改用 Virelo
            </button>
          </SetRow>
        ) : null}
        <SetRow title="API 地址">
          <input className="wide" aria-label="API 地址" value={baseUrl} onChange={(e) => setBaseUrl(e.currentTarget.value)} />
        </SetRow>
        <SetRow title="API Key" desc={status.managed ? '已由 Virelo 配置好' : status.has_key ? '已保存，留空则不改' : '还没有填写'}>
          <input
            className="wide"
            type="password"
            aria-label="API Key"
            placeholder={status.has_key ? '••••••••' : 'sk-…'}
            value={key}
            onChange={(e) => {
              setKey(e.currentTarget.value);
              setAskKey(false);
            }}
          />
        </SetRow>
        {askKey && <div className="set-inline-error">换成自己的接口地址时，请填上这个接口的 API Key：Virelo 的 Key 不会发给别的地址。</div>}
        <SetRow title="默认模型">
          <input aria-label="默认模型" value={model} onChange={(e) => setModel(e.currentTarget.value)} />
        </SetRow>
        <SetRow title="" desc={note ?? undefined}>
          <button type="button" disabled={saving || baseUrl.trim() === ''} onClick={save}>
            {saving ? '保存中…' : '保存并重启助手'}
          </button>
        </SetRow>
      </SetGroup>
      <SetGroup title="组件">
        <SetRow title={`${mark(!!status.binary_version)}Codex 引擎`} desc={status.binary_version ? `v${status.binary_version}` : status.binary_error ?? ''} />
        <SetRow title={`${mark(!!status.node_path)}Node.js`} desc={status.node_path ?? nodeNote ?? '未找到。浏览器操控、桌面操控、生成图片都要用它'}>
          {!status.node_path && (
            <button type="button" onClick={installNode}>
              下载
            </button>
          )}
        </SetRow>
        <SetRow title={`${mark(status.mcp_playwright)}浏览器操控`} desc={status.mcp_playwright ? 'Playwright，独立的浏览器窗口' : '组件缺失'} />
        <SetRow title={`${mark(status.mcp_computer_use)}桌面操控`} desc={status.mcp_computer_use ? '在「电脑操控」里设置可操作的应用' : '组件缺失'} />
        <SetRow title={`${mark(status.mcp_imagegen)}生成图片`} desc={status.mcp_imagegen ? '通过接口生成（gpt-image-2），保存到「图片 / Virelo」' : '组件缺失'} />
        <VoiceSettingsRow showToast={props.showToast} />
      </SetGroup>
      <SetGroup title="存放位置">
        <SetRow title="默认工作区" desc="没有指定项目时，助手在这个文件夹里读写">
          {status.default_cwd}
        </SetRow>
        <SetRow title="会话与配置">{status.codex_home}</SetRow>
      </SetGroup>
    </div>
  );
}
