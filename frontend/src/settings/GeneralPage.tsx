import { useState } from 'react';
import { useAssistantSnapshot, useAssistantStore } from '../assistant/context.tsx';
import { readAssistantDebug, writeAssistantDebug } from '../lib/preferences.ts';
import { SetGroup, SetRow, SetSwitch } from '../lib/blocks.tsx';
import type { SettingsPageContext } from '../lib/pageContext.ts';

export function GeneralPage({ settings, update, showToast }: SettingsPageContext) {
  // The debug flag is the assistant store's, kept in its own preference rather than in
  // settings.json; the transcript follows it at once. Without a store only the preference changes.
  const store = useAssistantStore();
  const snap = useAssistantSnapshot();
  const [own, setOwn] = useState(readAssistantDebug);
  const debug = snap ? snap.debug : own;
  if (!settings) return null;
  return (
    <>
      <SetGroup title="启动">
        <SetRow title="开机自动启动" desc="登录后自动运行，不打开窗口">
          <SetSwitch label="开机自动启动" checked={settings.autostart} onChange={(v) => void update({ autostart: v })} />
        </SetRow>
        <SetRow title="启动后自动连接" desc="打开应用时直接连上线路">
          <SetSwitch label="启动后自动连接" checked={settings.auto_connect} onChange={(v) => void update({ auto_connect: v })} />
        </SetRow>
      </SetGroup>
      <SetGroup title="显示">
        <SetRow title="调试模式" desc="显示原始命令、输出和工具参数；关闭时只显示通俗的步骤说明">
          <SetSwitch
            label="调试模式"
            checked={debug}
            onChange={(v) => {
              if (store) store.setDebug(v);
              else writeAssistantDebug(v);
              setOwn(v);
              showToast(v ? '已开启调试模式' : '已关闭调试模式');
            }}
          />
        </SetRow>
      </SetGroup>
    </>
  );
}
