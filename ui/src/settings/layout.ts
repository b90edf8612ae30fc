// Where each section of the settings page stands: six groups in a fixed order, the frame's own
// sections and the areas' sections interleaved by their order numbers.
import type { ComponentType, LazyExoticComponent } from 'react';

type AnyComponent = ComponentType<any> | LazyExoticComponent<ComponentType<any>>;

export interface SectionEntry {
  id: string;
  icon: string;
  title: string;
  desc?: string;
  /** Set for an area's section; the frame's own sections are drawn by the page itself. */
  Component?: AnyComponent;
  order: number;
}

export const SETTINGS_GROUPS: readonly { id: string; sections: readonly string[] }[] = [
  { id: 'general', sections: ['appearance', 'window', 'shortcuts'] },
  { id: 'reading', sections: ['reading', 'annotations-aids', 'annotations-dict', 'comic'] },
  { id: 'audio', sections: ['tts', 'audio-voices', 'audio-advanced'] },
  { id: 'library', sections: ['library', 'lib-tools', 'lib-goals', 'lib-privacy'] },
  { id: 'connect', sections: ['connect-sync', 'connect-devices', 'ai', 'connect-update'] },
  { id: 'about', sections: ['about'] },
];

/** A section in no group stands after every group but the last. */
export const UNGROUPED_ORDER = 490;

export function sectionOrder(id: string): number {
  for (let g = 0; g < SETTINGS_GROUPS.length; g++) {
    const at = SETTINGS_GROUPS[g].sections.indexOf(id);
    if (at >= 0) return g * 100 + at + 1;
  }
  return UNGROUPED_ORDER;
}

export const groupOf = (order: number) => Math.floor(order / 100);

export interface IndexGroup {
  id: string;
  /** The group's title key, or null when a lone section carries the same title. */
  title: string | null;
  sections: SectionEntry[];
}

/** The index: groups with at least one section, each with its sections by order number. */
export function settingsIndex(sections: Omit<SectionEntry, 'order'>[], groupTitle: (key: string) => string): IndexGroup[] {
  const placed = sections.map((s) => ({ ...s, order: sectionOrder(s.id) })).sort((a, b) => a.order - b.order);
  const out: IndexGroup[] = [];
  for (const s of placed) {
    const g = SETTINGS_GROUPS[groupOf(s.order)];
    let group = out.find((x) => x.id === g.id);
    if (!group) {
      group = { id: g.id, title: `settings.group.${g.id}`, sections: [] };
      out.push(group);
    }
    group.sections.push(s);
  }
  for (const group of out) {
    if (group.sections.length === 1 && groupTitle(group.sections[0].title) === groupTitle(group.title!)) group.title = null;
  }
  return out;
}

/**
 * The section the index marks for a scroll position: the last one whose top has passed the
 * reading line (tops measured from the top of the view), the first while none has, and the last
 * one once the page cannot scroll further, since short sections at the end never reach the line.
 */
export function currentSection(tops: readonly { id: string; top: number }[], line: number, atEnd: boolean): string | null {
  const placed = [...tops].sort((a, b) => a.top - b.top);
  if (placed.length === 0) return null;
  if (atEnd) return placed[placed.length - 1].id;
  let current = placed[0].id;
  for (const s of placed) if (s.top <= line) current = s.id;
  return current;
}
