// What the main window needs once it knows the user has a profile: the workspace and the page's
// assistant store. They travel in a script file of their own, fetched while the first status
// call is on its way, so the page's start parses only the frame and the onboarding screen.
export { Workspace } from './Workspace.tsx';
export { createAssistantStore } from '../assistant/store/index.ts';
