import { SETTINGS_CATALOGUE, type SettingsEntry, type SettingsPageId } from './catalogue.ts';

export interface NavGroup {
  group: string;
  entries: SettingsEntry[];
}

/**
 * The navigation list for a search text: entries whose label or keywords hold the trimmed,
 * lower-cased query (all of them for an empty query), grouped in catalogue order with empty
 * groups left out. The membership page is listed only while membership is on, or while it is
 * the page shown, so that a window opened there can still find its own entry.
 */
export function listedGroups(search: string, membership: boolean, current: SettingsPageId): NavGroup[] {
  const query = search.trim().toLowerCase();
  const groups: NavGroup[] = [];
  for (const entry of SETTINGS_CATALOGUE) {
    if (entry.id === 'membership' && !membership && current !== 'membership') continue;
    // The heading is the label, so matching the label covers the heading too.
    const hit = query === '' || entry.label.toLowerCase().includes(query) || entry.keywords.toLowerCase().includes(query);
    if (!hit) continue;
    const last = groups[groups.length - 1];
    if (last && last.group === entry.group) last.entries.push(entry);
    else groups.push({ group: entry.group, entries: [entry] });
  }
  return groups;
}
