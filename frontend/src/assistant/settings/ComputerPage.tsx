// The settings page 电脑操控: desktop control and its switches, the browser, allowed and blocked
// applications, and the permission check.
import { useEffect, useRef, useState } from 'react';
import { isComposing } from '../../lib/composition.ts';
import { errorText } from '../../lib/errors.ts';
import { SetGroup, SetRow, SetSwitch } from '../../lib/blocks.tsx';
import type { SettingsPageContext } from '../../lib/pageContext.ts';
import {
  assistantCheckComputerUse,
  assistantListApps,
  assistantOpenPath,
  openPrivacyPane,
  type AssistantStatus,
  type ComputerApp,
  type ComputerConfig,
} from '../api.ts';
import { useAssistantSnapshot, useAssistantStore } from '../context.tsx';
import { PaneButtons, RestartButton } from '../engine/PermissionCard.tsx';
import { PANES, type PaneId } from '../engine/permissions.ts';

export interface Check {
  id: string;
  status: string;
  summary: string;
}

const CHECK_TEXTS: Record<string, [string, string, PaneId?]> = {
  platform: ['系统和运行环境正常', '系统或 Node 版本不符合要求'],
  native_binary: ['操控组件已加载', '操控组件没能加载，重装应用可以修复'],
  display_capture: ['能看到屏幕', '看不到屏幕：「屏幕录制」没有授权给 Virelo', 'screen'],
  clipboard: ['剪贴板读写正常', '剪贴板读写失败'],
  accessibility: ['能识别当前窗口', '读不到窗口信息：「辅助功能」没有授权给 Virelo', 'accessibility'],
  automation: ['能驱动别的应用', '驱动不了别的应用：「自动化」没有授权给 Virelo', 'automation'],
  powershell: ['PowerShell 可用', 'PowerShell 不可用（只有 Windows 需要）'],
  policy: ['安全策略已载入', '安全策略没能载入'],
  audit: ['操作记录正在写入本机', '操作记录没有写入'],
  native_agent_pointer_overlay: ['助手光标可用', '助手光标不可用，会退回用截图标注的方式'],
  agent_helper: ['截图与文字识别就绪', '截图辅助组件缺失，需要装一次 Xcode 命令行工具'],
  user_active_guard: ['你一动鼠标它就会停手', '接管保护不可用：「输入监控」没有授权给 Virelo', 'input'],
  pid_delivery: ['能把动作精确送到目标应用', '动作只能发给最前面的窗口'],
  status_card: ['桌面状态卡片就绪', '桌面状态卡片不可用'],
};

export const passes = (c: Check) => c.status === 'pass' || c.status === 'skip';
export function checkText(c: Check): string {
  const t = CHECK_TEXTS[c.id];
  return t ? (passes(c) ? t[0] : t[1]) : c.summary;
}
const checkMark = (c: Check) => (passes(c) ? '✓' : c.status === 'warn' ? '!' : '✕');

export function readChecks(report: unknown): Check[] | null {
  const checks = (report as { checks?: unknown } | null)?.checks;
  if (!Array.isArray(checks)) return null;
  return checks
    .filter((c): c is Record<string, unknown> => c !== null && typeof c === 'object')
    .map((c) => ({ id: String(c.id ?? ''), status: String(c.status ?? ''), summary: String(c.summary ?? '') }));
}

/** The installed applications not listed yet whose name or id holds the text (any case), at most 8. */
export function appMatches(installed: ComputerApp[], listed: ComputerApp[], search: string): ComputerApp[] {
  const q = search.trim().toLowerCase();
  return installed
    .filter((a) => !listed.some((l) => l.id === a.id))
    .filter((a) => a.name.toLowerCase().includes(q) || a.id.toLowerCase().includes(q))
    .slice(0, 8);
}

function AppPicker({ apps, installed, empty, disabled, onChange }: { apps: ComputerApp[]; installed: ComputerApp[]; empty: string; disabled: boolean; onChange: (apps: ComputerApp[]) => void }) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (open) field.current?.focus();
  }, [open]);
  const matches = appMatches(installed, apps, search);
  const add = (a: ComputerApp) => {
    onChange([...apps, a]);
    setSearch('');
  };
  return (
    <div className="app-picker">
      {apps.length === 0 && <div className="app-empty">{empty}</div>}
      {apps.map((a) => (
        <div key={a.id} className="app-row">
          <span className="app-name">{a.name}</span>
          <span className="app-id">{a.id}</span>
          <button type="button" title="移除" aria-label={`移除 ${a.name}`} disabled={disabled} onClick={() => onChange(apps.filter((x) => x.id !== a.id))}>
            ✕
          </button>
        </div>
      ))}
      {open ? (
        <div className="app-search">
          <input
            ref={field}
            placeholder="搜索应用名"
            value={search}
            onChange={(e) => setSearch(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !isComposing(e.nativeEvent) && matches[0]) add(matches[0]);
              if (e.key === 'Escape') {
                setOpen(false);
                setSearch('');
              }
            }}
          />
          <button type="button" className="linkish" onClick={() => (setOpen(false), setSearch(''))}>
            完成
          </button>
          {matches.length === 0 ? (
            <div className="app-empty">没有匹配的应用</div>
          ) : (
            matches.map((a) => (
              <button type="button" key={a.id} className="app-match" disabled={disabled} onClick={() => add(a)}>
                <span className="app-name">{a.name}</span>
                <span className="app-id">{a.id}</span>
              </button>
            ))
          )}
        </div>
      ) : (
        <button type="button" disabled={disabled} onClick={() => setOpen(true)}>
          ＋ 添加应用
        </button>
      )}
    </div>
  );
}

export function ComputerPage(props: SettingsPageContext) {
  const store = useAssistantStore();
  const snap = useAssistantSnapshot();
  const status = (snap?.status ?? (props.assistant as AssistantStatus | null)) || null;
  const [installed, setInstalled] = useState<ComputerApp[]>([]);
  const [saving, setSaving] = useState(false);
  const [checking, setChecking] = useState(false);
  const [checks, setChecks] = useState<Check[] | null>(null);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [logNote, setLogNote] = useState<string | null>(null);

  useEffect(() => {
    assistantListApps().then(
      (apps) => setInstalled(Array.isArray(apps) ? apps : []),
      () => setInstalled([]),
    );
  }, []);

  const runCheck = (quiet: boolean) => {
    setChecking(true);
    if (!quiet) setCheckError(null);
    assistantCheckComputerUse()
      .then((report) => setChecks(readChecks(report)))
      .catch((e: unknown) => {
        if (!quiet) setCheckError(errorText(e));
      })
      .finally(() => setChecking(false));
  };
  const ready = !!status && status.computer.enabled && status.mcp_computer_use;
  useEffect(() => {
    if (ready) runCheck(true);
  }, [ready]);

  if (!status) return <div className="settings-place">助手的状态还没读到</div>;
  const c = status.computer;
  const save = (change: Partial<ComputerConfig>) => {
    setSaving(true);
    store
      ?.saveComputer({ ...c, ...change })
      .catch((e: unknown) => props.showToast(errorText(e)))
      .finally(() => setSaving(false));
  };
  const bad = (checks ?? []).filter((x) => !passes(x));

  return (
    <div className="settings-page">
      <SetGroup title="控制">
        <SetRow title="允许操作这台电脑" desc="关闭后助手只能读写文件和用浏览器，不能点击、输入或打开应用">
          <SetSwitch label="允许操作这台电脑" checked={c.enabled} disabled={saving || !status.mcp_computer_use} onChange={(v) => save({ enabled: v })} />
        </SetRow>
        <SetRow title="显示助手光标" desc="助手动手前，屏幕上出现一个它专用的光标，你能看到它要点哪里（不会移动你的鼠标）">
          <SetSwitch label="显示助手光标" checked={c.pointer} disabled={saving || !c.enabled} onChange={(v) => save({ pointer: v })} />
        </SetRow>
        <SetRow title="完整工具集" desc="用「按名称找按钮/填表单/选菜单」的方式操作应用，比按坐标点击可靠得多；代价是每轮多占一点上下文">
          <SetSwitch label="完整工具集" checked={c.full_tools} disabled={saving || !c.enabled} onChange={(v) => save({ full_tools: v })} />
        </SetRow>
        <SetRow title="危险操作先确认" desc="运行脚本、删除文件这类动作一律先问你，不受上面审批档位影响">
          <SetSwitch label="危险操作先确认" checked={c.confirm_destructive} disabled={saving || !c.enabled} onChange={(v) => save({ confirm_destructive: v })} />
        </SetRow>
      </SetGroup>
      <SetGroup title="浏览器">
        <SetRow
          title="读取我正在用的浏览器"
          desc="读你自己浏览器里已登录的页面（Chrome / Edge / Brave / Safari）。看标签页无需设置；读页面内容还需在浏览器里打开一次「允许来自 Apple 事件的 JavaScript」"
        >
          <SetSwitch label="读取我正在用的浏览器" checked={c.real_browser} disabled={saving || !c.enabled} onChange={(v) => save({ real_browser: v })} />
        </SetRow>
        <SetRow title="独立浏览器" desc="助手自己打开的 Chrome 窗口，登录状态和你平时的浏览器分开，首次需要在里面登录一次">
          {status.mcp_playwright ? '已就绪' : '组件缺失'}
        </SetRow>
      </SetGroup>
      <SetGroup title="始终允许的应用">
        <div className="set-note">留空表示不限制。填了之后，助手只能操作这里列出的应用。</div>
        <AppPicker apps={c.allowed_apps} installed={installed} empty="（不限制：任何应用都可以操作）" disabled={saving} onChange={(apps) => save({ allowed_apps: apps })} />
      </SetGroup>
      <SetGroup title="禁止操作的应用">
        <div className="set-note">无论上面怎么设，这里的应用都不会被操作。钥匙串、密码、1Password 已默认受保护。</div>
        <AppPicker apps={c.blocked_apps} installed={installed} empty="（没有额外禁止的应用）" disabled={saving} onChange={(apps) => save({ blocked_apps: apps })} />
      </SetGroup>
      <SetGroup title="权限与安全">
        <SetRow title="系统权限" desc="桌面操控要用到「屏幕录制」和「辅助功能」两项系统授权。这里会真的跑一次截图和窗口识别，比看系统设置里的勾准。">
          <button type="button" disabled={checking} onClick={() => runCheck(false)}>
            {checking ? '检查中…' : '重新检查'}
          </button>
        </SetRow>
        {checkError && <div className="set-inline-error">{checkError}</div>}
        <div className="check-report">
          {checks === null ? (
            <div>{checking ? '正在体检…' : '还没检查过。'}</div>
          ) : bad.length === 0 ? (
            <div>一切正常，助手可以看屏幕、也能动手操作{checking ? '（正在重新检查…）' : ''}</div>
          ) : (
            bad.map((x) => {
              const pane = CHECK_TEXTS[x.id]?.[2];
              return (
                <div key={x.id} className="check-line">
                  {checkMark(x)} {checkText(x)} {pane && <PaneButtons pane={PANES[pane]} />}
                </div>
              );
            })
          )}
          {checks !== null && (
            <details>
              <summary>全部 {checks.length} 项检查</summary>
              {checks.map((x) => (
                <div key={x.id} title={x.summary} className="check-line">
                  {checkMark(x)} {checkText(x)}
                </div>
              ))}
            </details>
          )}
        </div>
        <div className="pane-buttons">
          <button type="button" onClick={() => openPrivacyPane('screen')}>
            打开「屏幕录制」
          </button>
          <button type="button" onClick={() => openPrivacyPane('accessibility')}>
            打开「辅助功能」
          </button>
          <RestartButton />
        </div>
        <SetRow title="紧急停止" desc="任何时候按 control + option + esc，助手立刻停手" />
        <SetRow title="接管" desc="你一动鼠标，助手自动暂停；静止几秒后才继续" />
        <SetRow title="操作记录" desc={logNote ?? '每个桌面动作都记在本机的日志文件里'}>
          <button
            type="button"
            onClick={() => assistantOpenPath('~/.computer-use-mcp', true).catch(() => setLogNote('还没有记录'))}
          >
            打开
          </button>
        </SetRow>
      </SetGroup>
    </div>
  );
}
