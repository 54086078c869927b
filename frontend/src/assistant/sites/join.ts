// Site publishing joined to the assistant store of the main window: both tools declared, their
// calls answered, and the runner the publish cards use.
import { declareTool } from '../catalogue.ts';
import { tasksUi } from '../tasks/ui.ts';
import type { AssistantStore } from '../types.ts';
import { nativeSites, Publisher } from './runner.ts';
import { DATA_TOOL, PUBLISH_TOOL, publishWebTool, webDataTool } from './tool.ts';
import { setPublisher, siteChanged } from './state.ts';

declareTool(publishWebTool());
declareTool(webDataTool);

export function joinSites(store: AssistantStore): { publisher: Publisher; stop: () => void } {
  const publisher = new Publisher({
    ...nativeSites,
    answer: (ask, result) => store.answer(ask, result),
    folderOf: (tid) => store.threadCwd(tid) || store.get().draftCwd,
    scheduled: (tid) => tasksUi().scheduler?.runIn(tid) != null,
    published: () => siteChanged(),
  });
  store.registerTool(PUBLISH_TOOL, (tid, params) => publisher.onPublishCall(tid, params));
  store.registerTool(DATA_TOOL, (tid, params) => publisher.onDataCall(tid, params));
  setPublisher(publisher);
  return { publisher, stop: () => setPublisher(null) };
}
