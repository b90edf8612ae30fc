// Answers as blocks, bold spans and citations; a model's markup stays text.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { answerBlocks, answerInlines } from './answer';
import { AnswerText } from './AnswerText';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
let root: Root | null = null;
let host: HTMLDivElement;
function render(node: ReactNode) {
  host = document.createElement('div');
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root!.render(node));
  return host;
}
afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
});

describe('answerBlocks', () => {
  it.each([
    ['lines of a paragraph join with spaces', 'One\n  two  \nthree', [{ kind: 'p', text: 'One two three' }]],
    ['a blank line ends the paragraph', 'One\n\nTwo', [{ kind: 'p', text: 'One' }, { kind: 'p', text: 'Two' }]],
    ['carriage returns are dropped', 'One\r\nTwo\r\n\r\nThree', [{ kind: 'p', text: 'One Two' }, { kind: 'p', text: 'Three' }]],
    ['one to four hashes make a heading', '# A\n#### B\n##### C', [
      { kind: 'h', text: 'A' }, { kind: 'h', text: 'B' }, { kind: 'p', text: '##### C' }]],
    ['a hash without a space is text', '#tag', [{ kind: 'p', text: '#tag' }]],
    ['bullets of three kinds make one list', 'Intro\n- a\n* b\n  • c', [
      { kind: 'p', text: 'Intro' }, { kind: 'ul', items: ['a', 'b', 'c'] }]],
    ['numbered items with dot or parenthesis', '1. a\n2) b', [{ kind: 'ol', items: ['a', 'b'] }]],
    ['an item of the other kind starts a new list', '- a\n1. b\n- c', [
      { kind: 'ul', items: ['a'] }, { kind: 'ol', items: ['b'] }, { kind: 'ul', items: ['c'] }]],
    ['a plain line ends the list', '- a\nafter', [{ kind: 'ul', items: ['a'] }, { kind: 'p', text: 'after' }]],
    ['bold at the start of a line is no bullet', '**Bold** start', [{ kind: 'p', text: '**Bold** start' }]],
    ['nothing', '\n\n', []],
  ])('%s', (_name, text, want) => {
    expect(answerBlocks(text)).toEqual(want);
  });
});

describe('answerInlines', () => {
  it.each([
    ['citations', 'Ok [[1]].', [{ kind: 'text', text: 'Ok ' }, { kind: 'cite', n: 1 }, { kind: 'text', text: '.' }]],
    ['bold with a citation inside', 'a **b [[12]]** c', [
      { kind: 'text', text: 'a ' }, { kind: 'bold', parts: [{ kind: 'text', text: 'b ' }, { kind: 'cite', n: 12 }] },
      { kind: 'text', text: ' c' }]],
    ['a lone pair of stars stays', 'x ** y', [{ kind: 'text', text: 'x ** y' }]],
    ['brackets without a number stay', '[[a]] [1]', [{ kind: 'text', text: '[[a]] [1]' }]],
  ])('%s', (_name, text, want) => {
    expect(answerInlines(text)).toEqual(want);
  });
});

describe('AnswerText', () => {
  it('turns citations into buttons named [n] when they can move the reader', () => {
    const onCite = vi.fn();
    const el = render(<AnswerText text={'First [[1]] then [[2]].'} onCite={onCite} />);
    const buttons = [...el.querySelectorAll('button')];
    expect(buttons.map((b) => [b.getAttribute('aria-label'), b.textContent])).toEqual([['[1]', '1'], ['[2]', '2']]);
    act(() => buttons[1].click());
    expect(onCite).toHaveBeenCalledWith(2);
  });

  it('shows citations as superscripts otherwise, with a caret while streaming', () => {
    const container = render(<AnswerText text={'Ok [[1]].'} streaming />);
    expect(container.querySelector('button')).toBeNull();
    expect(container.querySelector('sup')?.textContent).toBe('[1]');
    expect(container.querySelector('p > .ai-caret')).not.toBeNull();
  });

  it('renders markup of the answer as text', () => {
    const container = render(<AnswerText text={'<img src=x onerror="alert(1)"> **<b>x</b>**'} />);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
    expect(container.textContent).toBe('<img src=x onerror="alert(1)"> <b>x</b>');
  });
});
