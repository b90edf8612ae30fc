import { afterEach, describe, expect, it } from 'vitest';
import { type InputHost, TextInput } from './input';

const noop = () => {};
const host: InputHost = {
  paged: () => true, vertical: () => false, next: noop, prev: noop, first: noop, last: noop,
  scrollLines: noop, followLink: noop, externalLink: noop, toggleBars: noop, scrolled: noop,
  relayout: noop, reload: noop, bookCss: noop,
};

/** A pointer event as the browser sends it; jsdom has no PointerEvent of its own. */
function pointer(el: Element, type: string, pointerType = 'mouse') {
  const e = new MouseEvent(type, { bubbles: type !== 'pointerleave' });
  Object.defineProperty(e, 'pointerType', { value: pointerType });
  el.dispatchEvent(e);
}

describe('the layer over the text while pages turn under a resting mouse', () => {
  let input: TextInput | null = null;
  afterEach(() => {
    input?.destroy();
    document.body.replaceChildren();
    Reflect.deleteProperty(document, 'elementFromPoint');
  });

  const make = (html = '', over: Partial<InputHost> = {}) => {
    const viewport = document.createElement('div');
    const frame = document.createElement('div');
    const content = document.createElement('div');
    content.innerHTML = html;
    frame.append(content);
    viewport.append(frame);
    document.body.append(viewport);
    input = new TextInput({ viewport, frame, content }, { ...host, ...over }, 'b1');
    const rest = viewport.querySelector<HTMLElement>('.ov-text-rest')!;
    return { viewport, content, rest, on: () => rest.classList.contains('is-on') };
  };

  it('takes the pointer after a turn under a mouse, and gives it back when the mouse moves or presses', () => {
    const { content, on } = make();
    input!.turned();
    expect(on()).toBe(false);
    pointer(content, 'pointermove');
    input!.turned();
    expect(on()).toBe(true);
    pointer(content, 'pointermove');
    expect(on()).toBe(false);
    input!.turned();
    pointer(content, 'pointerdown', 'touch');
    expect(on()).toBe(false);
  });

  it('passes a click made before the mouse moved to the link under it', () => {
    const followed: string[] = [];
    const { content, rest } = make('<a data-ov-href="ch2.xhtml#n1">note</a>', { followLink: (l) => followed.push(l) });
    const link = content.querySelector('a')!;
    document.elementFromPoint = (() => link) as typeof document.elementFromPoint;
    pointer(content, 'pointermove');
    input!.turned();
    pointer(rest, 'pointerdown');
    rest.dispatchEvent(new MouseEvent('click', { bubbles: true, clientX: 5, clientY: 5 }));
    expect(followed).toEqual(['ch2.xhtml#n1']);
  });

  it('stays down for a touch or pen, and once the mouse has left the page', () => {
    const { viewport, content, on } = make();
    pointer(content, 'pointermove', 'pen');
    input!.turned();
    expect(on()).toBe(false);
    pointer(content, 'pointermove');
    pointer(viewport, 'pointerleave');
    input!.turned();
    expect(on()).toBe(false);
  });

  it('goes with the reader', () => {
    const { viewport } = make();
    input!.destroy();
    input = null;
    expect(viewport.querySelector('.ov-text-rest')).toBeNull();
  });
});
