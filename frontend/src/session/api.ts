// What other features use of session windows: opening a conversation in its own window,
// pinning it to the Desktop, the main window's host that serves the open ones, and its answer
// to them while it has none.
export { openInWindow, pinToDesktop } from './identity.ts';
export { answerLoggedOut, startSessionHost } from './host.ts';
