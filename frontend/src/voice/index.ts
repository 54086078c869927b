// What other features use of voice input.
export { LISTENING_PLACEHOLDER, MicButton, VoicePanel, useVoice, voiceController } from './views.tsx';
export type { VoiceController } from './controller.ts';
export { VoiceSettingsRow } from './VoiceSettingsRow.tsx';
