// Small preferences the web view keeps in its own local storage rather than in settings.json.

const ASSISTANT_DEBUG_KEY = 'virelo.assistant.debug';

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** Whether the assistant shows raw details in the transcript and asks ("1"; anything else is off). */
export function readAssistantDebug(): boolean {
  return storage()?.getItem(ASSISTANT_DEBUG_KEY) === '1';
}

export function writeAssistantDebug(on: boolean): void {
  try {
    storage()?.setItem(ASSISTANT_DEBUG_KEY, on ? '1' : '0');
  } catch {
    // A full or blocked storage only loses the preference, never the session.
  }
}
