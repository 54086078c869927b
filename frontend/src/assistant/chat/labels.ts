// Plain-Chinese names for what the agent does: its tools, its shell commands and its helpers.
// The transcript and the approval cards both speak in these words.

export const SERVER_LABELS: Record<string, string> = { playwright: '浏览器', computer: '桌面', imagegen: '生图' };

export function serverLabel(server: string): string {
  return SERVER_LABELS[server] ?? server;
}

const TOOL_LABEL_LIST: [string, string][] = [
  ['browser_navigate', '打开网页'], ['browser_navigate_back', '后退'], ['browser_click', '点击'],
  ['browser_type', '输入文字'], ['browser_press_key', '按键'], ['browser_fill_form', '填写表单'],
  ['browser_select_option', '选择选项'], ['browser_hover', '悬停'], ['browser_drag', '拖拽'],
  ['browser_drop', '放置文件'], ['browser_snapshot', '读取页面'], ['browser_find', '查找页面内容'],
  ['browser_take_screenshot', '网页截图'], ['browser_tabs', '标签页'], ['browser_wait_for', '等待'],
  ['browser_close', '关闭页面'], ['browser_resize', '调整窗口'], ['browser_handle_dialog', '处理弹窗'],
  ['browser_file_upload', '上传文件'], ['browser_console_messages', '读取控制台'],
  ['browser_network_requests', '读取网络请求'], ['browser_network_request', '查看请求详情'],
  ['browser_evaluate', '执行页面脚本'], ['browser_run_code_unsafe', '运行脚本'], ['browser_emulate_media', '模拟媒体'],
  ['doctor', '检查权限'], ['policy_status', '查看策略'], ['agent_pointer', '虚拟指针'], ['screenshot', '截屏'],
  ['zoom', '放大查看'], ['click', '点击'], ['run_steps', '连续操作'], ['mouse_move', '移动鼠标'],
  ['cursor_position', '读取鼠标位置'], ['scroll', '滚动'], ['type', '输入文字'], ['key', '按键'],
  ['hold_key', '长按按键'], ['read_clipboard', '读取剪贴板'], ['write_clipboard', '写入剪贴板'],
  ['open_application', '打开应用'], ['get_frontmost_app', '当前应用'], ['list_windows', '列出窗口'],
  ['discover_applications', '查找应用'], ['unhide_app', '显示应用'], ['get_display_size', '屏幕尺寸'],
  ['list_displays', '列出显示器'], ['get_window', '查看窗口'], ['activate_app', '切换应用'],
  ['activate_window', '切换窗口'], ['wait', '等待'], ['get_tool_guide', '选择操作方式'],
  ['get_app_capabilities', '检查应用能力'], ['read_window_text', '读取窗口文字'], ['click_text', '点击文字'],
  ['wait_for_window', '等待窗口'], ['wait_for_text', '等待文字出现'], ['wait_for_stable', '等待画面稳定'],
  ['set_target', '锁定窗口'], ['get_target', '查看锁定窗口'], ['control_status', '检查控制状态'],
  ['get_tool_metadata', '工具信息'],
  ['left_click', '点击'], ['right_click', '右键点击'], ['middle_click', '中键点击'], ['double_click', '双击'],
  ['triple_click', '三击'], ['left_click_drag', '拖拽'], ['mouse_drag', '拖拽'], ['left_mouse_down', '按下鼠标'],
  ['left_mouse_up', '松开鼠标'], ['openai_computer', '操作电脑'], ['hide_app', '隐藏应用'],
  ['list_running_apps', '列出运行中的应用'], ['get_cursor_window', '查看鼠标下的窗口'], ['resize_window', '调整窗口'],
  ['snapshot', '读取界面'], ['get_ui_tree', '查看界面结构'], ['get_focused_element', '查看当前焦点'],
  ['find_element', '查找控件'], ['click_element', '点按钮'], ['set_value', '填写内容'], ['press_button', '按下按钮'],
  ['select_menu_item', '选择菜单'], ['fill_form', '填写表单'], ['multi_select', '多选'], ['run_script', '运行脚本'],
  ['get_app_dictionary', '查看应用的脚本接口'], ['list_menu_bar', '查看菜单栏'], ['list_spaces', '列出桌面空间'],
  ['get_active_space', '查看当前桌面空间'], ['create_agent_space', '新建桌面空间'], ['move_window_to_space', '移动窗口'],
  ['remove_window_from_space', '移出窗口'], ['destroy_space', '关闭桌面空间'],
  ['filesystem', '读写文件'], ['multi_edit', '批量修改文件'], ['process_kill', '结束进程'], ['scrape', '抓取网页'],
  ['web_search', '搜索网页'], ['browser_page_text', '读取网页文字'], ['generate_image', '生成图片'],
  ['browser_ask_user_scan', '请你扫码'], ['browser_ask_user', '请你填写'], ['browser_ask_user_act', '请你在浏览器里操作'],
  ['ask_user_scan', '请你扫码'], ['ask_user', '请你填写'],
];

export const TOOL_LABELS: ReadonlyMap<string, string> = new Map(TOOL_LABEL_LIST);

export function toolLabel(tool: string): string {
  return TOOL_LABELS.get(tool) ?? tool;
}

/** The tools through which a browser or desktop helper asks the user for something. */
export const ASK_TOOLS = new Set(['browser_ask_user_scan', 'browser_ask_user', 'browser_ask_user_act', 'ask_user_scan', 'ask_user']);

/** Collapses whitespace and cuts to n UTF-16 units, never inside a surrogate pair, adding "…". */
export function cut(text: string, n: number): string {
  const flat = text.replace(/\s+/g, ' ');
  if (flat.length <= n) return flat;
  let end = n;
  const code = flat.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return `${flat.slice(0, end)}…`;
}

export interface Description {
  verb: string;
  detail: string | null;
}

type Row = [RegExp, string];

// Tried in order: an install is "安装组件" before a plain npm run becomes "构建或运行项目".
const COMMAND_ROWS: Row[] = [
  [/^(cat|head|tail|less|more|bat)(\s|$)/, '查看文件内容'],
  [/^sed\s+-n(\s|$)/, '查看文件内容'],
  [/^(ls|find|tree|du|stat|file|pwd)(\s|$)/, '查看文件夹'],
  [/^(grep|rg|ag|ack)(\s|$)/, '搜索内容'],
  [/^mkdir(\s|$)/, '创建文件夹'],
  [/^mv(\s|$)/, '移动文件'],
  [/^(cp|rsync|ditto)(\s|$)/, '复制文件'],
  [/^(rm|rmdir|trash)(\s|$)/, '删除文件'],
  [/^(touch|tee)(\s|$)/, '写入文件'],
  [/^(echo|printf)(\s.*)?>/, '写入文件'],
  [/^apply_patch(\s|$)/, '修改文件'],
  [/^(python|python3|node|ruby|perl|osascript|swift|deno|bun)(\s|$)/, '运行脚本'],
  [/^(bash|sh|zsh)\s+(\S+\s+)*?\S+\.sh(\s|$)/, '运行脚本'],
  [/^open(\s|$)/, '打开文件或应用'],
  [/^(curl|wget|http|https)(\s|$)/, '访问网络'],
  [/^git(\s|$)/, '操作代码仓库'],
  [/^(npm|pnpm|yarn|pip|pip3|brew|cargo|uv|gem)\s[^|]*\b(install|add)\b/, '安装组件'],
  [/^(npm|pnpm|yarn|cargo|make|xcodebuild|go|tsc|gradle|mvn)(\s|$)/, '构建或运行项目'],
  [/^(unzip|zip|tar|gzip|gunzip|7z)(\s|$)/, '压缩或解压文件'],
  [/^(sips|convert|magick|ffmpeg|qlmanage)(\s|$)/, '处理图片或视频'],
  [/^(pbcopy|pbpaste)(\s|$)/, '读写剪贴板'],
  [/^(defaults|launchctl|sudo|networksetup|scutil)(\s|$)/, '修改系统设置'],
  [/^(which|command\s+-v|type|env|printenv|uname|sw_vers|date|whoami)(\s|$)/, '检查环境'],
  [/^(ps|pgrep|pkill|kill|top|lsof)(\s|$)/, '管理进程'],
  [/^(chmod|chown|xattr)(\s|$)/, '修改文件权限'],
];

const WRAPPER = /^(?:\/(?:usr\/)?bin\/)?(?:zsh|bash|sh)\s+-l?c\s+(?:'([\s\S]*)'|"([\s\S]*)")$/;
const LEADING_CD = /^cd\s+(?:"[^"]*"|'[^']*'|[^\s;&]+)\s*(?:&&|;)\s*/;

/** The script a shell wrapper runs, and without a leading cd. */
export function unwrapCommand(command: string): string {
  let text = command.trim();
  const wrapped = WRAPPER.exec(text);
  if (wrapped) text = (wrapped[1] ?? wrapped[2] ?? '').trim();
  return text.replace(LEADING_CD, '').trim();
}

function looksLikePath(word: string): boolean {
  return /^(~|\.\/|\.\.\/|\/|[A-Za-z]:)/.test(word) || word.includes('/') || /\.[A-Za-z0-9]{1,5}$/.test(word);
}

function commandDetail(command: string): string | null {
  const segment = command.split(/\|\||&&|\||;/)[0] ?? '';
  const words = segment.trim().split(/\s+/).slice(1);
  const word = words.find((w) => !w.startsWith('-') && looksLikePath(w.replace(/^["']|["']$/g, '')));
  if (word === undefined) return null;
  const clean = word.replace(/["']/g, '').replace(/[/\\]+$/, '');
  const last = clean.split(/[/\\]/).pop() ?? '';
  return last && last.length <= 40 ? last : null;
}

/** What a shell command does, in plain words, with the file or folder it is about. */
export function describeCommand(command: string): Description {
  const text = unwrapCommand(command);
  if (text.includes('SKILL.md')) return { verb: '查看技能说明', detail: null };
  const row = COMMAND_ROWS.find(([re]) => re.test(text));
  if (!row) return { verb: '运行命令', detail: null };
  return { verb: row[1], detail: commandDetail(text) };
}

export function descriptionText(d: Description): string {
  return d.detail ? `${d.verb} ${d.detail}` : d.verb;
}

export const COLLAB_LABELS: Record<string, string> = {
  spawnAgent: '派子助手',
  sendInput: '给子助手发消息',
  sendMessage: '给子助手发消息',
  followupTask: '给子助手加任务',
  resumeAgent: '让子助手接着做',
  wait: '等子助手做完',
  closeAgent: '让子助手收工',
  interruptAgent: '叫停子助手',
  listAgents: '查看子助手',
};

export const ACTIVITY_LABELS: Record<string, string> = {
  started: '派子助手',
  interacted: '给子助手发消息',
  interrupted: '叫停子助手',
  completed: '子助手做完了',
};
