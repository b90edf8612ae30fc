// The shared catalogue: one request for every screen, and a new one after a failure.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { useProviders, resetProvidersForTests } = await import('./providers');
import type { ProviderInfo } from './types';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const catalogue = [{ id: 'anthropic', name: 'Anthropic' }, { id: 'ollama', name: 'Ollama' }] as ProviderInfo[];

function mount(count = 1) {
  const seen: (ProviderInfo[] | null)[] = [];
  const Probe = () => {
    seen.push(useProviders());
    return null;
  };
  const root = createRoot(document.createElement('div'));
  act(() => root.render(createElement('div', null, ...Array.from({ length: count }, (_, i) => createElement(Probe, { key: i })))));
  return { seen, unmount: () => act(() => root.unmount()) };
}

beforeEach(() => {
  resetProvidersForTests();
  invoke.mockReset();
});

describe('useProviders', () => {
  it('gives nothing while loading, then the catalogue from one request for all screens', async () => {
    invoke.mockResolvedValue(catalogue);
    const a = mount(2);
    expect(a.seen[0]).toBeNull();
    await act(async () => {});
    expect(a.seen.at(-1)).toEqual(catalogue);
    const b = mount(1);
    expect(b.seen).toEqual([catalogue]);
    expect(invoke.mock.calls).toEqual([['ai_providers', {}]]);
    a.unmount();
    b.unmount();
  });

  it('forgets a failed request: the next screen asks again', async () => {
    invoke.mockRejectedValueOnce('bridge closed').mockResolvedValue(catalogue);
    const a = mount();
    await act(async () => {});
    expect(a.seen.at(-1)).toBeNull();
    const b = mount();
    await act(async () => {});
    expect(b.seen.at(-1)).toEqual(catalogue);
    expect(invoke).toHaveBeenCalledTimes(2);
    a.unmount();
    b.unmount();
  });
});
