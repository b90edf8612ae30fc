import { describe, expect, it, vi } from 'vitest';

const calls: [string, unknown][] = [];
let refuse = false;
vi.mock('../api/bridge', async (orig) => ({
  ...(await orig<typeof import('../api/bridge')>()),
  invoke: async (name: string, args: unknown) => {
    calls.push([name, args]);
    if (refuse) throw new Error(`${name} is not available in the browser`);
    return null;
  },
}));
const { externalAddress, openExternal } = await import('./links');

describe('links out of a book', () => {
  it.each([
    ['https://example.com/a b', 'https://example.com/a b'],
    [' HTTP://Example.com/x ', 'http://Example.com/x'],
    ['MailTo:someone@example.com?subject=Hi', 'mailto:someone@example.com?subject=Hi'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['tel:+123', null],
    ['http:relative', null],
    ['ch2.xhtml#partb', null],
    ['', null],
  ])('%j goes to the system as %j', (href, want) => {
    expect(externalAddress(href)).toBe(want);
  });

  it('sends https to the checked opener of the back end and http and mail to the shell’s opener', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    calls.length = 0;
    openExternal('https://example.com/');
    openExternal('http://example.com/');
    openExternal('mailto:a@example.com');
    openExternal('javascript:void(0)');
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([
      ['annot_open_url', { url: 'https://example.com/' }],
      ['plugin:opener|open_url', { url: 'http://example.com/' }],
      ['plugin:opener|open_url', { url: 'mailto:a@example.com' }],
    ]);
    expect(open).not.toHaveBeenCalled();

    // Where the shell has no opener (the browser bridge) the page opens the address itself.
    refuse = true;
    openExternal('http://example.com/');
    await new Promise((r) => setTimeout(r, 0));
    expect(open).toHaveBeenCalledWith('http://example.com/', '_blank', 'noopener,noreferrer');
    refuse = false;
    open.mockRestore();
  });
});
