// The annotation area's settings section and the reader's reading-aids section, the area's
// registration, and the ruler palette command.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { setUiLanguage } = await import('../i18n');
const { uiSettings, updateUiSettings } = await import('../stores/settings');
const { ReadingAidsSettings } = await import('./settingsSections');
const { ReadingAidsSection } = await import('./aids');
const { annotationsFeature } = await import('./feature');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let el: HTMLDivElement;
const flush = async () => {
  for (let i = 0; i < 6; i++) await act(async () => { await Promise.resolve(); });
};
async function mount(node: React.ReactNode) {
  el = document.createElement('div');
  document.body.appendChild(el);
  root = createRoot(el);
  await act(async () => root!.render(node));
  await flush();
}
const byLabel = (label: string) => el.querySelector<HTMLElement>(`[aria-label="${label}"]`);
const click = async (node: Element | null) => {
  await act(async () => (node as HTMLElement).click());
  await flush();
};

beforeAll(async () => {
  await setUiLanguage('en');
});
afterEach(() => {
  act(() => root?.unmount());
  el?.remove();
  invoke.mockReset();
});

describe('ReadingAidsSettings', () => {
  it('writes each setting and shows the ruler height only while the ruler is on', async () => {
    updateUiSettings({ annotations: { ruler: false, eyeRestMinutes: 0, pageEffect: 'none', selectionToolbar: true } });
    await mount(<ReadingAidsSettings />);
    const labels = [...el.querySelectorAll('.field-label')].map((n) => n.textContent);
    expect(labels).toEqual(['Show toolbar when text is selected', 'Page turn effect', 'Reading ruler', 'Auto-scroll speed', 'Eye rest reminders']);
    await click(byLabel('Reading ruler'));
    expect(uiSettings().annotations.ruler).toBe(true);
    expect(el.textContent).toContain('Lines: 2');
    await click([...el.querySelectorAll('[role=radio]')].find((b) => b.textContent === '45 min')!);
    expect(uiSettings().annotations.eyeRestMinutes).toBe(45);
    await click([...el.querySelectorAll('[role=radio]')].find((b) => b.textContent === 'Page curl')!);
    expect(uiSettings().annotations.pageEffect).toBe('curl');
    await click(byLabel('Show toolbar when text is selected'));
    expect(uiSettings().annotations.selectionToolbar).toBe(false);
  });
});

describe('ReadingAidsSection', () => {
  it('disables auto-scroll in paged view and ends with the hint', async () => {
    invoke.mockResolvedValue({ id: 'b', format: 'epub' });
    await mount(<ReadingAidsSection bookId="b" scroll={false} />);
    const start = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Start / stop')!;
    expect(start.hasAttribute('disabled')).toBe(true);
    expect(el.lastElementChild!.lastElementChild!.textContent).toBe('Auto-scroll works in scroll view');
    expect(el.textContent).not.toContain('Fix line breaks');
  });

  it('offers the line-break clean-up for a plain-text book and puts the switch back when it fails', async () => {
    invoke.mockImplementation(async (name: string) => {
      if (name === 'get_book') return { id: 'b', format: 'txt' };
      if (name === 'annot_get_txt_cleanup') return false;
      if (name === 'annot_set_txt_cleanup') throw 'database is locked';
      return null;
    });
    const onAutoscroll = vi.fn();
    window.addEventListener('ov:autoscroll', onAutoscroll);
    await mount(<ReadingAidsSection bookId="b" scroll />);
    await click([...el.querySelectorAll('button')].find((b) => b.textContent === 'Start / stop')!);
    expect(onAutoscroll).toHaveBeenCalledTimes(1);
    window.removeEventListener('ov:autoscroll', onAutoscroll);
    const sw = byLabel('Fix line breaks')!;
    await click(sw);
    expect(invoke).toHaveBeenCalledWith('annot_set_txt_cleanup', { bookId: 'b', enabled: true });
    expect(sw.getAttribute('aria-checked')).toBe('false');
  });
});

describe('annotations feature', () => {
  it('puts the highlights page in the sidebar, keeps the vocabulary out, and flips the ruler from the palette', () => {
    expect(annotationsFeature.pages!.map((p) => [p.id, !!p.sidebar])).toEqual([['annotations-highlights', true], ['annotations-vocab', false]]);
    expect(annotationsFeature.settings!.map((s) => s.id)).toEqual(['annotations-dict', 'annotations-aids']);
    const ruler = annotationsFeature.commands!.find((c) => c.id === 'annotations-ruler')!;
    const before = uiSettings().annotations.ruler;
    ruler.run();
    expect(uiSettings().annotations.ruler).toBe(!before);
    ruler.run();
    expect(uiSettings().annotations.ruler).toBe(before);
  });
});
