import { describe, expect, it } from 'vitest';
import { TOOL_LABELS, cut, describeCommand, descriptionText, toolLabel, unwrapCommand } from './labels.ts';

describe('command descriptions', () => {
  it.each([
    ["/bin/zsh -lc 'cd ~/proj && cat notes.md'", '查看文件内容 notes.md'],
    ['npm install react', '安装组件'],
    ['npm run build', '构建或运行项目'],
    ['yarn add lodash | tee log', '安装组件'],
    ["sed -n '1,20p' src/app.ts", '查看文件内容 app.ts'],
    ['ls -la ~/Documents/', '查看文件夹 Documents'],
    ['rg -n TODO src', '搜索内容'],
    ['cat ~/.codex/skills/x/SKILL.md', '查看技能说明'],
    ['echo hi > out.txt', '写入文件 out.txt'],
    ['echo hi', '运行命令'],
    ['bash build.sh', '运行脚本 build.sh'],
    ['bash -c "ls /tmp"', '查看文件夹 tmp'],
    ['cd /x; git status', '操作代码仓库'],
    ['command -v node', '检查环境'],
    ['python3 tool.py && rm -rf /', '运行脚本 tool.py'],
    ['cp a.txt b.txt', '复制文件 a.txt'],
    [`cat /a/${'x'.repeat(41)}.txt`, '查看文件内容'],
    ['frobnicate --all', '运行命令'],
  ])('%s reads %s', (command, text) => {
    expect(descriptionText(describeCommand(command))).toBe(text);
  });

  it('takes the script out of a shell wrapper and drops a leading cd', () => {
    expect(unwrapCommand(" /bin/bash -c 'cd \"my dir\" && make' ")).toBe('make');
    expect(unwrapCommand('sh -lc "npm test"')).toBe('npm test');
  });
});

describe('tool labels', () => {
  it('has every tool of the table, and an unknown tool shows its name', () => {
    expect(TOOL_LABELS.size).toBe(107);
    expect(toolLabel('browser_click')).toBe('点击');
    expect(toolLabel('ask_user_scan')).toBe('请你扫码');
    expect(toolLabel('my_tool')).toBe('my_tool');
  });

  it('cuts on whole characters', () => {
    expect(cut('a  b', 10)).toBe('a b');
    expect(cut('abcdef', 3)).toBe('abc…');
    expect(cut('ab😀c', 3)).toBe('ab…');
  });
});
