// The settings window and the pages shown only inside it: one script file of their own, loaded
// after the first paint (see settingsScreens).
export { SettingsWindow } from './SettingsWindow.tsx';
export { DiagnosePage } from './diagnose/DiagnosePage.tsx';
export { LogsPage } from './logs/LogsPage.tsx';
