// The macOS privacy panes desktop control needs, and which one a failed tool's text names.

export type PaneId = 'screen' | 'accessibility' | 'automation' | 'input';

export interface Pane {
  id: PaneId;
  name: string;
  why: string;
  restart: boolean;
}

export const PANES: Record<PaneId, Pane> = {
  screen: { id: 'screen', name: '屏幕录制', why: '助手要先看到屏幕才能动手，这一项不开它什么都看不见。', restart: true },
  accessibility: { id: 'accessibility', name: '辅助功能', why: '用来点击按钮、输入文字、读取窗口里的内容。', restart: true },
  automation: { id: 'automation', name: '自动化', why: '用来让别的应用执行动作，比如让浏览器打开一个页面。', restart: false },
  input: { id: 'input', name: '输入监控', why: '用来判断你有没有在动鼠标键盘，好在你接管时让它停手。', restart: true },
};

const MISSING = ['permission_denied', 'permission denied', 'not granted', 'not authorized', 'not trusted', 'requires permission', '未授权', '权限不足'];
const PANE_WORDS: [PaneId, string[]][] = [
  ['screen', ['screen recording', 'screen_recording', 'screencapture']],
  ['input', ['input monitoring', 'input_monitoring']],
  ['accessibility', ['accessibility', 'ax_', 'axapi']],
  ['automation', ['apple event', 'appleevent', 'automation', 'osascript']],
];

/** The pane a tool's failure text asks for, or null when it names no missing permission. */
export function missingPane(text: string): Pane | null {
  const t = text.toLowerCase();
  if (!MISSING.some((w) => t.includes(w))) return null;
  for (const [id, words] of PANE_WORDS) if (words.some((w) => t.includes(w))) return PANES[id];
  return null;
}
