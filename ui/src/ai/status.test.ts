// The shared status: refreshing, replacing, the hook's first request, and the cost text.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { formatUsd, refreshAiStatus, setAiStatus, useAiStatus, aiStatus, resetAiStatusForTests } = await import('./status');
const { resetUiSettingsForTests, updateUiSettings } = await import('../stores/settings');
import type { AiStatus } from './types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const status = (provider: string, totalCostUsd = 0) => ({ provider, totalCostUsd }) as unknown as AiStatus;

beforeEach(() => {
  resetUiSettingsForTests();
  resetAiStatusForTests();
  invoke.mockReset();
  invoke.mockImplementation(async (_n: string, args: { provider: string }) => status(args.provider, 1));
});

describe('formatUsd', () => {
  it.each([
    [0, '$0'],
    [0.004, '<$0.01'],
    [0.0000001, '<$0.01'],
    [0.01, '$0.010'],
    [0.5, '$0.500'],
    [0.9994, '$0.999'],
    [1, '$1.00'],
    [12.5, '$12.50'],
    [1234.567, '$1234.57'],
  ])('%s gives %s', (amount, text) => {
    expect(formatUsd(amount)).toBe(text);
  });
});

describe('refreshAiStatus', () => {
  it.each([
    ['the chosen service', 'openai', 'openai'],
    ['anthropic when none is chosen', '', 'anthropic'],
  ])('asks for %s', async (_name, provider, asked) => {
    updateUiSettings({ ai: { provider } });
    await expect(refreshAiStatus()).resolves.toEqual(status(asked, 1));
    expect(invoke.mock.calls).toEqual([['ai_status', { provider: asked }]]);
  });

  it('keeps the previous status on failure, still telling the subscribers', async () => {
    setAiStatus(status('anthropic', 3));
    invoke.mockRejectedValue('database is locked');
    const { subscribeAiStatusForTests } = await import('./status');
    const seen = vi.fn();
    const stop = subscribeAiStatusForTests(seen);
    await expect(refreshAiStatus()).resolves.toEqual(status('anthropic', 3));
    stop();
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it('drops an answer that comes after a newer request', async () => {
    const answers: ((s: AiStatus) => void)[] = [];
    invoke.mockImplementation(() => new Promise((r) => answers.push(r)));
    updateUiSettings({ ai: { provider: 'openai' } });
    const first = refreshAiStatus();
    updateUiSettings({ ai: { provider: 'groq' } });
    const second = refreshAiStatus();
    answers[1](status('groq'));
    await second;
    answers[0](status('openai'));
    await first;
    expect(aiStatus()).toEqual(status('groq'));
  });

  it('drops an answer that comes after a status was set', async () => {
    let answer: (s: AiStatus) => void = () => {};
    invoke.mockImplementation(() => new Promise((r) => (answer = r)));
    const pending = refreshAiStatus();
    setAiStatus(status('anthropic', 2));
    answer(status('anthropic', 0));
    await pending;
    expect(aiStatus()).toEqual(status('anthropic', 2));
  });
});

describe('useAiStatus', () => {
  function mount(count: number) {
    const seen: (AiStatus | null)[] = [];
    const Probe = () => {
      seen.push(useAiStatus());
      return null;
    };
    const root = createRoot(document.createElement('div'));
    act(() => root.render(createElement('div', null, ...Array.from({ length: count }, (_, i) => createElement(Probe, { key: i })))));
    return { seen, root };
  }

  it('asks once when the first subscribers come and there is no status yet', async () => {
    const { seen, root } = mount(3);
    await act(async () => {});
    expect(invoke.mock.calls).toEqual([['ai_status', { provider: 'anthropic' }]]);
    expect(seen.at(-1)).toEqual(status('anthropic', 1));
    act(() => root.unmount());
  });

  it('does not ask when a status is kept', async () => {
    setAiStatus(status('openai', 4));
    const { seen, root } = mount(1);
    await act(async () => {});
    expect(invoke).not.toHaveBeenCalled();
    expect(seen).toEqual([status('openai', 4)]);
    act(() => root.unmount());
  });
});
