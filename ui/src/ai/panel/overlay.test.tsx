// The panel and the names overlay mounted with a faked bridge: the budget banner and the
// first-use card, and which stored list the overlay asks for, what it marks and that turning
// the switch off removes the marks.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../../api/bridge')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  listen: async () => () => {},
}));
vi.mock('../settings/AiSetup', () => ({ AiSetup: () => <div className="ai-setup">setup</div> }));

const { setUiLanguage } = await import('../../i18n');
const { resetUiSettingsForTests, updateUiSettings } = await import('../../stores/settings');
const { resetAiStatusForTests, setAiStatus } = await import('../status');
const { AiPanel } = await import('./AiPanel');
const { NamesOverlay } = await import('./NamesOverlay');
const { setShowNames, HIGHLIGHT_NAME } = await import('./names');
const { resetPanelStateForTests } = await import('./state');
import type { ReaderContext } from '../../reader/overlays';
import type { AiStatus } from '../types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// jsdom has no custom highlights: a registry that keeps what is set.
const registry = new Map<string, { ranges: AbstractRange[] }>();
class FakeHighlight {
  ranges: AbstractRange[];
  constructor(...ranges: AbstractRange[]) {
    this.ranges = ranges;
  }
}
vi.stubGlobal('Highlight', FakeHighlight);
vi.stubGlobal('CSS', { ...(globalThis.CSS ?? {}), highlights: registry });

let root: Root | null = null;
let host: HTMLDivElement;
const flush = async () => {
  for (let i = 0; i < 6; i++) await act(async () => { await Promise.resolve(); });
};
const status = (over: Partial<AiStatus>): AiStatus => ({
  provider: 'anthropic', hasKey: true, keyHint: null, secure: true, keys: [], month: '2026-12', usage: [], totalCostUsd: 0, models: [], ...over,
});

function context(position: string, stage: HTMLElement): ReaderContext {
  return {
    opened: { book: { id: 'b1', title: 'T', kind: 'text', format: 'epub' }, toc: [], chapterCount: 3, layout: null },
    handle: null, location: { position, progress: 0, order: 0, label: '', pageText: '' }, stage, barsVisible: true, closePanel: () => {},
  };
}

async function mount(node: React.ReactNode) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  await flush();
}

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  resetUiSettingsForTests();
  resetAiStatusForTests();
  resetPanelStateForTests();
  registry.clear();
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  setShowNames(false);
});

describe('AiPanel', () => {
  it.each([
    ['over the budget', 10, 12.5, 'Estimated usage this month is $12.50, over your budget ($10).'],
    ['at the budget', 10, 10, 'Estimated usage this month is $10.00, over your budget ($10).'],
    ['under the budget', 10, 9.99, null],
    ['without a budget', 0, 50, null],
  ])('%s', async (_name, budget, spent, banner) => {
    updateUiSettings({ ai: { monthlyBudgetUsd: budget } });
    setAiStatus(status({ totalCostUsd: spent }));
    await mount(<AiPanel ctx={context('c:0:0', document.createElement('div'))} />);
    expect(host.querySelector('[role=status].ai-budget-over')?.textContent ?? null).toBe(banner);
    expect(host.querySelectorAll('[role=tab]')).toHaveLength(4);
  });

  it('offers only the setup while the service has no key', async () => {
    setAiStatus(status({ hasKey: false }));
    await mount(<AiPanel ctx={context('c:0:0', document.createElement('div'))} />);
    expect(host.textContent).toContain('Turn on the AI Assistant?');
    expect(host.querySelector('.ai-setup')).not.toBeNull();
    expect(host.querySelector('[role=tablist]')).toBeNull();
  });
});

describe('NamesOverlay', () => {
  it('asks for the list of the position’s tenth, marks its names and unmarks when turned off', async () => {
    const stage = document.createElement('div');
    stage.innerHTML = '<div class="ov-text-content"><p>Ann met Annabel and 철수는 웃었다. A went.</p></div>';
    document.body.appendChild(stage);
    invoke.mockImplementation(async (name: string) =>
      name === 'ai_cached_characters'
        ? { characters: [{ name: 'Ann', aliases: ['A'] }, { name: '철수', aliases: [] }, { name: '', aliases: ['Annabel'] }] }
        : null);
    setShowNames(true);
    await mount(<NamesOverlay ctx={context('c:4:0.27', stage)} />);
    const asked = invoke.mock.calls.filter((c) => c[0] === 'ai_cached_characters').map((c) => c[1] as { ratio: number });
    expect(asked).toHaveLength(1);
    expect(asked[0]).toMatchObject({ bookId: 'b1', chapter: 4 });
    expect(asked[0].ratio).toBeCloseTo(0.25, 10);
    const marked = registry.get(HIGHLIGHT_NAME)?.ranges.map((r) => (r.startContainer as Text).data.slice(r.startOffset, r.endOffset));
    expect(marked).toEqual(['Ann', '철수']);
    await act(async () => setShowNames(false));
    expect(registry.has(HIGHLIGHT_NAME)).toBe(false);
    stage.remove();
  });
});
