// The settings page's controls: the size slider writes once on release, the custom font, the
// accent swatches, the voice list, key capture in the editor, and the sections the areas add.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../api/bridge', () => ({ invoke: async () => null, listen: async () => () => {}, contentUrl: (p: string) => p }));

const { AppearanceSection, ScaleSlider } = await import('./general');
const { ReadingSection, TtsSection, customFontList, sortVoices } = await import('./reading');
const { ShortcutEditor } = await import('./ShortcutEditor');
const { pageSections, SettingsPage } = await import('./SettingsPage');
const { setUiLanguage } = await import('../i18n');
const { FONT_CHOICES, FONT_FAMILIES } = await import('../reader/settings');
const { resetUiSettingsForTests, uiSettings, updateUiSettings } = await import('../stores/settings');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: ReturnType<typeof createRoot>;
beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  resetUiSettingsForTests();
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

const render = (node: React.ReactNode) => act(() => root.render(node));
const setValue = (el: HTMLInputElement | HTMLSelectElement, value: string) => act(() => {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
});

describe('interface size', () => {
  it('holds the dragged value and writes it once, on release, to two decimals', () => {
    const commit = vi.fn();
    render(<ScaleSlider value={1} onCommit={commit} />);
    const range = host.querySelector('input')!;
    for (const v of ['1.1', '1.25', '1.5']) setValue(range, v);
    expect(commit).not.toHaveBeenCalled();
    expect(host.querySelector('output')!.textContent).toBe('150%');
    act(() => range.dispatchEvent(new Event('pointerup', { bubbles: true })));
    expect(commit).toHaveBeenCalledTimes(1);
    expect(commit).toHaveBeenCalledWith(1.5);
  });
});

describe('page turn', () => {
  const marked = () => host.querySelector('[role=radiogroup][aria-label="Page turn"] [aria-checked=true]')?.textContent;
  it('shows the curl of the reading aids, and another choice turns the curl off', async () => {
    const { ReadingAidsSettings } = await import('../annotations/settingsSections');
    updateUiSettings({ reader: { transition: 'slide' }, annotations: { pageEffect: 'curl' } });
    render(<><ReadingSection /><ReadingAidsSettings /></>);
    expect(marked()).toBe('Page curl');
    const fade = [...host.querySelectorAll<HTMLElement>('[role=radiogroup][aria-label="Page turn"] [role=radio]')]
      .find((b) => b.textContent === 'Fade')!;
    act(() => fade.click());
    expect(uiSettings().reader.transition).toBe('fade');
    expect(uiSettings().annotations.pageEffect).toBe('none');
    expect(marked()).toBe('Fade');
    const aids = host.querySelector('[role=radiogroup][aria-label="Page turn effect"] [aria-checked=true]')?.textContent;
    expect(aids).toBe('Default');
  });
});

describe('appearance', () => {
  it.each([['#4b5563', '#4b5563'], ['#0E7490', '#0e7490']])('accent %s marks the swatch %s', (stored, swatch) => {
    updateUiSettings({ accent: stored });
    render(<AppearanceSection />);
    const on = [...host.querySelectorAll('.accent-swatch[aria-checked=true]')].map((b) => b.getAttribute('aria-label'));
    expect(on).toEqual([swatch]);
  });

  it('writes the language and the theme at once', () => {
    render(<AppearanceSection />);
    setValue(host.querySelector('select')!, 'ko');
    act(() => (host.querySelector('.theme-card:nth-child(4)') as HTMLElement).click());
    expect(uiSettings()).toMatchObject({ locale: 'ko', theme: 'dark' });
  });
});

describe('reading font', () => {
  it.each([['Nanum Myeongjo', "'Nanum Myeongjo', sans-serif"], ["  it's  ", "'its', sans-serif"], ['   ', null]])(
    'the name %j gives %j', (name, want) => expect(customFontList(name)).toBe(want));

  it('shows a font none of the choices has as the custom entry with its name', () => {
    updateUiSettings({ reader: { fontFamily: "'Nanum Myeongjo', sans-serif" } });
    render(<ReadingSection />);
    expect(host.querySelector<HTMLSelectElement>('select')!.value).toBe('custom');
    const field = host.querySelector<HTMLInputElement>('input.set-input')!;
    expect(field.value).toBe('Nanum Myeongjo');
    setValue(field, 'Gowun Batang');
    expect(uiSettings().reader.fontFamily).toBe("'Gowun Batang', sans-serif");
    setValue(host.querySelector('select')!, FONT_FAMILIES.georgia);
    expect(host.querySelector('input.set-input')).toBeNull();
  });

  it.each([
    // a font list stored by an earlier version -> the choice it stays
    ["'Malgun Gothic', sans-serif", 'Malgun Gothic'],
    ["Batang, 'Noto Serif KR', serif", 'Batang'],
    ['Gungsuh, serif', 'Gungsuh'],
    ["Georgia, 'Noto Serif KR', serif", 'Georgia'],
  ])('the stored list %j stays the choice %s, drawn with the installed counterpart', (stored, label) => {
    updateUiSettings({ reader: { fontFamily: stored } });
    render(<ReadingSection />);
    const select = host.querySelector<HTMLSelectElement>('select')!;
    expect(select.selectedOptions[0].textContent).toBe(label);
    expect(select.value).toMatch(/'Noto Serif CJK KR'|'Noto Sans CJK KR'/);
  });

  it('names an installed face behind every Windows font, in the same list the reader offers', () => {
    for (const family of Object.values(FONT_FAMILIES)) {
      expect(family).toMatch(/'Noto (Sans|Serif) CJK KR'/);
      expect(family).toMatch(/, (sans-)?serif$/);
    }
    expect(new Set(FONT_CHOICES.map((c) => c.family))).toEqual(new Set([FONT_CHOICES[0].family, ...Object.values(FONT_FAMILIES)]));
  });
});

describe('read aloud', () => {
  it('orders Korean voices first and says when there are none', () => {
    const voices = [{ name: 'Zed', lang: 'en-US' }, { name: 'Yuna', lang: 'ko-KR' }, { name: 'Anna', lang: 'de-DE' }];
    expect(sortVoices(voices).map((v) => v.name)).toEqual(['Yuna', 'Anna', 'Zed']);
    render(<TtsSection />);
    expect(host.textContent).toContain('No speech voices are installed on this system');
  });
});

describe('shortcut editor', () => {
  const keydown = (init: KeyboardEventInit) => act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  });
  const row = (id: string) => host.querySelector(`[data-action="${id}"]`)!;
  const capture = (id: string) => act(() => row(id).querySelector<HTMLElement>('.capture-btn')!.click());

  it('captures a key, refuses clashes and reserved keys with a message, and resets', () => {
    render(<ShortcutEditor />);
    expect(host.querySelector<HTMLButtonElement>('.settings-actions button')!.disabled).toBe(true);
    capture('app.palette');
    keydown({ key: 'f', code: 'KeyF', ctrlKey: true });
    expect(row('app.palette').textContent).toContain('is already used for “Search the library”');
    keydown({ key: ' ', code: 'Space' });
    expect(row('app.palette').textContent).toContain('Space is used for built-in navigation');
    keydown({ key: 'p', code: 'KeyP', ctrlKey: true });
    expect(uiSettings().shortcuts['app.palette']).toEqual(['Ctrl+K', 'Ctrl+P']);
    expect(row('app.palette').querySelector('.capture-btn')!.textContent).toBe('+');
    act(() => row('app.palette').querySelector<HTMLElement>('[aria-label="Remove Ctrl + K"]')!.click());
    expect(uiSettings().shortcuts['app.palette']).toEqual(['Ctrl+P']);
    act(() => host.querySelector<HTMLButtonElement>('.settings-actions button')!.click());
    expect(uiSettings().shortcuts).toEqual({});
  });
});

describe('sections', () => {
  const Body = () => null;
  it('interleaves the areas’ sections by the group order; the folder list stays inside the library section', () => {
    const ids = pageSections([
      { id: 'lib-privacy', icon: 'lock', title: 'x', Component: Body },
      { id: 'annotations-dict', icon: 'dictionary', title: 'x', Component: Body },
      { id: 'library-folders', icon: 'folder', title: 'x', Component: Body },
      { id: 'new-area', icon: 'info', title: 'x', Component: Body },
    ]).map((s) => s.id);
    expect(ids).toEqual(['appearance', 'window', 'shortcuts', 'reading', 'annotations-dict', 'comic', 'tts', 'library', 'lib-privacy',
      'new-area', 'about']);
  });

  it('renders the index and every section', async () => {
    // The areas' sections load lazily: with their modules loaded first they arrive inside act,
    // so that nothing renders (and logs) after the test has ended.
    await Promise.all([import('../library/Folders'), import('../library/backup/ToolsSection'),
      import('../library/calibre/CalibreSection'), import('../library/stats/GoalsSection'),
      import('../library/privacy/PrivacySettings'), import('../library/rename/ToolsSettings'),
      import('../annotations/settingsSections'), import('../speech/settingsSections'), import('../connect/settingsSections')]);
    await act(async () => root.render(<SettingsPage />));
    await vi.waitFor(async () => {
      await act(async () => {});
      expect(host.querySelector('.settings-loading')).toBeNull();
    });
    const index = [...host.querySelectorAll('.index-item')].map((b) => b.textContent);
    // The frame's own sections with those the areas register, each in its group.
    expect(index).toEqual(['Appearance', 'Window', 'Keyboard shortcuts', 'Reading', 'Reading aids',
      'Dictionary & translation', 'Comics', 'Read aloud', 'Voices', 'Advanced read aloud', 'Library folders', 'Library tools', 'Reading goals', 'Privacy',
      'Sync', 'Devices & windows', 'AI Assistant', 'Updates', 'Calibre', 'About']);
    expect(host.querySelector('.index-item.on')!.textContent).toBe('Appearance');
    expect(host.querySelectorAll('section.settings-section')).toHaveLength(20);
  });

  it('keeps a chosen section marked while its scroll passes the ones before it, then follows the scroll', async () => {
    await act(async () => root.render(<SettingsPage />));
    const scroller = host.querySelector<HTMLElement>('.settings-scroll')!;
    // The view is 1000 px high, so a section counts from 300 px down; Devices lies there, AI below.
    let tops: Record<string, number> = {};
    for (const el of host.querySelectorAll<HTMLElement>('[data-section]')) {
      el.getBoundingClientRect = () => ({ top: tops[el.dataset.section!] ?? 5000 }) as DOMRect;
    }
    Object.defineProperty(scroller, 'clientHeight', { value: 1000, configurable: true });
    Object.defineProperty(scroller, 'scrollHeight', { value: 20000, configurable: true });
    scroller.scrollTop = 9000;
    const marked = () => host.querySelector('.index-item.on')!.textContent;
    const scroll = () => act(async () => {
      scroller.dispatchEvent(new Event('scroll'));
      await new Promise((r) => requestAnimationFrame(r));
    });
    Element.prototype.scrollIntoView = () => {};
    // A smooth scroll on a slow machine: well over a second of scroll events.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'performance'] });
    try {
      await act(async () => [...host.querySelectorAll<HTMLButtonElement>('.index-item')].find((b) => b.textContent === 'AI Assistant')!.click());
      tops = { 'connect-devices': 100, ai: 900 };
      for (let i = 0; i < 10; i++) {
        await scroll();
        await act(async () => vi.advanceTimersByTime(150));
      }
      expect(marked()).toBe('AI Assistant');
      // The view rests: the mark stays where the reader asked to go.
      await act(async () => vi.advanceTimersByTime(500));
      expect(marked()).toBe('AI Assistant');
      // Scrolling by hand moves the mark with the view again.
      scroller.dispatchEvent(new Event('wheel'));
      await scroll();
      expect(marked()).toBe('Devices & windows');
    } finally {
      vi.useRealTimers();
    }
  });
});
