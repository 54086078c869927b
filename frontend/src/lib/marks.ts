// Points in time a benchmark reads back (performance.getEntriesByName) to split a long wait
// between the agent and the page. A mark costs one entry that nobody reads unless asked, so
// marks are set on rare steps only (a conversation's resume), never per streamed line.
export function mark(name: string): void {
  if (typeof performance !== 'undefined' && typeof performance.mark === 'function') performance.mark(name);
}
