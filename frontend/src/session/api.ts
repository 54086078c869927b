// What other features use of session windows: opening a conversation in its own window,
// pinning it to the Desktop, and the main window's host that serves the open ones.
export { openInWindow, pinToDesktop } from './identity.ts';
export { startSessionHost } from './host.ts';
