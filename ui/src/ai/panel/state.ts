// What the assistant panel shows for each book, kept for the program's life so that closing and
// reopening the panel, or switching books and back, finds the last results; and the one running
// run of each slot of each book.
import { useSyncExternalStore } from 'react';
import type { AiRunHandle } from '../stream';
import type { AiStreamEvent } from '../types';

export type Tab = 'summary' | 'characters' | 'ask' | 'passage';
export const TABS: readonly Tab[] = ['summary', 'characters', 'ask', 'passage'];
export type Slot = Tab;
export type PassageAction = 'explain' | 'translate' | 'define';

export interface Progress {
  done: number;
  total: number;
}

export interface Footer {
  tokens: number;
  cost: number;
  cached: boolean;
}

export interface RunView {
  text: string;
  busy: boolean;
  error: string;
  progress: Progress | null;
  footer: Footer | null;
}

export interface Relation {
  to: string;
  relation: string;
}

export interface Character {
  name: string;
  aliases: string[];
  description: string;
  relations: Relation[];
}

export interface CharactersView {
  list: Character[] | null;
  busy: boolean;
  error: string;
  progress: Progress | null;
  footer: Footer | null;
  cached: boolean;
}

export interface SourcePassage {
  n: number;
  chapter: number;
  ratio: number;
  title: string;
  text: string;
}

export interface Turn {
  q: string;
  a: string;
  passages: SourcePassage[];
  busy: boolean;
  error: string;
  footer: Footer | null;
}

export interface PassageView extends RunView {
  action: PassageAction | null;
  source: string;
}

export interface PanelState {
  tab: Tab;
  summary: RunView;
  characters: CharactersView;
  chat: Turn[];
  wholeBook: boolean;
  passage: PassageView;
}

const emptyRun = (): RunView => ({ text: '', busy: false, error: '', progress: null, footer: null });

export const initialPanelState = (): PanelState => ({
  tab: 'summary',
  summary: emptyRun(),
  characters: { list: null, busy: false, error: '', progress: null, footer: null, cached: false },
  chat: [],
  wholeBook: false,
  passage: { ...emptyRun(), action: null, source: '' },
});

const states = new Map<string, PanelState>();
const listeners = new Map<string, Set<() => void>>();

export function panelState(bookId: string): PanelState {
  let s = states.get(bookId);
  if (!s) {
    s = initialPanelState();
    states.set(bookId, s);
  }
  return s;
}

export function updatePanel(bookId: string, change: (s: PanelState) => PanelState) {
  states.set(bookId, change(panelState(bookId)));
  for (const l of [...(listeners.get(bookId) ?? [])]) l();
}

function subscribe(bookId: string, l: () => void) {
  let set = listeners.get(bookId);
  if (!set) listeners.set(bookId, (set = new Set()));
  set.add(l);
  return () => set.delete(l);
}

export function usePanelState(bookId: string): PanelState {
  return useSyncExternalStore(
    (l) => subscribe(bookId, l),
    () => panelState(bookId),
  );
}

/** The footer of a finishing event: every token counted, the cost when known. */
export function footerOf(event: AiStreamEvent | undefined, cached: boolean): Footer {
  const u = event?.usage;
  const tokens = u ? (u.input ?? 0) + (u.output ?? 0) + (u.cacheRead ?? 0) + (u.cacheWrite ?? 0) : 0;
  return { tokens, cost: event?.costUsd ?? 0, cached };
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const rec = (v: unknown): Record<string, unknown> | null =>
  typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

/** The characters of a run result or a stored result; entries without a name are dropped. */
export function readCharacters(data: unknown): Character[] {
  const list = rec(data)?.characters;
  if (!Array.isArray(list)) return [];
  const out: Character[] = [];
  for (const item of list) {
    const c = rec(item);
    const name = str(c?.name).trim();
    if (!c || !name) continue;
    const aliases = Array.isArray(c.aliases) ? c.aliases.map(str).filter((a) => a.trim() !== '') : [];
    const relations: Relation[] = [];
    if (Array.isArray(c.relations)) {
      for (const r of c.relations) {
        const o = rec(r);
        if (o && str(o.to)) relations.push({ to: str(o.to), relation: str(o.relation) });
      }
    }
    out.push({ name, aliases, description: str(c.description), relations });
  }
  return out;
}

/** The numbered source passages of a question's result. */
export function readPassages(data: unknown): SourcePassage[] {
  const list = rec(data)?.passages;
  if (!Array.isArray(list)) return [];
  const out: SourcePassage[] = [];
  for (const item of list) {
    const p = rec(item);
    if (!p) continue;
    out.push({ n: num(p.n), chapter: num(p.chapter), ratio: num(p.ratio), title: str(p.title), text: str(p.text) });
  }
  return out;
}

// Running runs by "<book id>:<slot>". A start takes a fresh token first, so a run whose start is
// still on its way when the slot starts again is detached as soon as its handle arrives.
const running = new Map<string, { token: number; handle: AiRunHandle | null; cancel?: boolean }>();
let tokens = 0;

const slotKey = (bookId: string, slot: Slot) => `${bookId}:${slot}`;

/** Detaches the slot's previous run and answers the new run's token. */
export function claimSlot(bookId: string, slot: Slot): number {
  const key = slotKey(bookId, slot);
  const old = running.get(key);
  if (old?.handle) void old.handle.detach();
  const token = ++tokens;
  running.set(key, { token, handle: null });
  return token;
}

export const isCurrent = (bookId: string, slot: Slot, token: number) => running.get(slotKey(bookId, slot))?.token === token;

/** Detaches and forgets the slot's run, if any. */
export function dropSlot(bookId: string, slot: Slot) {
  const key = slotKey(bookId, slot);
  const old = running.get(key);
  if (old?.handle) void old.handle.detach();
  running.delete(key);
}

/** Keeps the handle of a started run; a run that lost its slot meanwhile is detached at once. */
export function holdRun(bookId: string, slot: Slot, token: number, handle: AiRunHandle) {
  const entry = running.get(slotKey(bookId, slot));
  if (entry?.token !== token) {
    void handle.detach();
    return;
  }
  entry.handle = handle;
  if (entry.cancel) void handle.cancel();
}

/** Asks the slot's run to stop, as soon as it has started when its start is still on its way. */
export function cancelRun(bookId: string, slot: Slot) {
  const entry = running.get(slotKey(bookId, slot));
  if (!entry) return;
  entry.cancel = true;
  if (entry.handle) void entry.handle.cancel();
}

/** Whether the user asked the slot's current run to stop. */
export const cancelAsked = (bookId: string, slot: Slot, token: number) => {
  const entry = running.get(slotKey(bookId, slot));
  return entry?.token === token && entry.cancel === true;
};

/** Forgets the slot's run once it has ended (its handlers are gone). */
export function releaseSlot(bookId: string, slot: Slot, token: number) {
  const key = slotKey(bookId, slot);
  if (running.get(key)?.token === token) running.delete(key);
}

export const runHandle = (bookId: string, slot: Slot): AiRunHandle | null => running.get(slotKey(bookId, slot))?.handle ?? null;

// The characters tab tells the names overlay to fetch its list again.
const charactersVersion = new Map<string, number>();
const versionListeners = new Set<() => void>();
export function bumpCharacters(bookId: string) {
  charactersVersion.set(bookId, (charactersVersion.get(bookId) ?? 0) + 1);
  for (const l of [...versionListeners]) l();
}
export function useCharactersVersion(bookId: string): number {
  return useSyncExternalStore(
    (l) => {
      versionListeners.add(l);
      return () => versionListeners.delete(l);
    },
    () => charactersVersion.get(bookId) ?? 0,
  );
}

/** Test hook: no states, no runs. */
export function resetPanelStateForTests() {
  states.clear();
  running.clear();
  charactersVersion.clear();
}
