// Skills and experts joined to the assistant store of the main window: the store's named places,
// the save_expert tool, the task side that keeps the cards' outcome, and the views' handle.
import { declareTool } from '../catalogue.ts';
import { tasksUi } from '../tasks/ui.ts';
import type { AssistantStore } from '../types.ts';
import { Experts, type TaskSide } from './experts.ts';
import { EXPERT_TOOL, saveExpertTool } from './tool.ts';
import { setExperts } from './ui.ts';

declareTool(saveExpertTool);

/** The task side over the running scheduler: its card log and its runs. */
export const schedulerSide: TaskSide = {
  cardLog: () => {
    const s = tasksUi().scheduler;
    return s && s.tasksReady ? s.cardLog : null;
  },
  logCard: (key, entry) => {
    const s = tasksUi().scheduler;
    if (!s) return;
    s.logCard(key, entry);
    void s.saveTasks();
  },
  scheduled: (threadId) => tasksUi().scheduler?.runIn(threadId) != null,
};

export function joinExperts(store: AssistantStore, tasks: TaskSide = schedulerSide): { experts: Experts; stop: () => void } {
  const experts = new Experts(store, tasks);
  store.attachSkills(experts.hooks());
  store.registerTool(EXPERT_TOOL, (threadId, params) => experts.onExpertTool(threadId, params));
  setExperts(experts);
  return {
    experts,
    stop: () => {
      store.attachSkills(null);
      setExperts(null);
    },
  };
}
