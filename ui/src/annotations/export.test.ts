import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../api/bridge', async (orig) => ({ ...(await orig<typeof import('../api/bridge')>()), invoke: (...a: unknown[]) => invoke(...a) }));

const { HIGHLIGHT_COLORS } = await import('./api');
const { setUiLanguage, formatters } = await import('../i18n');
const { csvField, highlightsToCsv, highlightsToMarkdown, highlightsToQuoteText, safeExportName, saveImageExport, saveTextExport } =
  await import('./export');

const created = new Date(2024, 2, 9, 12, 0, 0).getTime();
const h = (chapter: number, start: number, text: string, note = '', color = 'yellow' as const) => ({
  chapter, start, text, note, color, createdAt: created,
});
const byChapter = (x: { chapter: number }) => `Chapter ${x.chapter + 1}`;

beforeAll(async () => {
  await setUiLanguage('en');
});
beforeEach(() => {
  invoke.mockReset();
});

describe('Markdown', () => {
  it('matches the golden text', () => {
    const md = highlightsToMarkdown(
      { title: 'Moby *Dick*', author: 'Herman Melville' },
      [
        h(0, 1, '  Call me Ishmael.\n'),
        h(0, 9, 'First paragraph.\n\nSecond paragraph.', '  a note  '),
        h(2, 0, 'Far on.', '   '),
      ],
      byChapter,
    );
    expect(md).toBe(
      [
        '# Moby *Dick*',
        '',
        '*Herman Melville*',
        '',
        '## Chapter 1',
        '',
        '> Call me Ishmael.',
        '',
        '> First paragraph.',
        '> Second paragraph.',
        '',
        'Note: a note',
        '',
        '## Chapter 3',
        '',
        '> Far on.',
        '',
      ].join('\n'),
    );
  });

  it('leaves the author line out when there is none', () => {
    expect(highlightsToMarkdown({ title: 'T', author: null }, [], byChapter)).toBe('# T\n');
    expect(highlightsToMarkdown({ title: 'T', author: '' }, [], byChapter)).toBe('# T\n');
  });
});

describe('CSV', () => {
  it('matches the golden text, formulas kept as text', () => {
    const csv = highlightsToCsv(
      { title: '=HYPERLINK("x")', author: null },
      [h(0, 0, 'He said "yes"\r\nand left', '@SUM(A1)', 'pink' as never), h(1, 0, '-2 degrees', '+1', 'blue' as never)],
      byChapter,
    );
    const date = formatters.date(created);
    expect(csv).toBe(
      [
        '"Book","Chapter","Color","Text","Note","Created"',
        `"'=HYPERLINK(""x"")","Chapter 1","Pink","He said ""yes"" and left","'@SUM(A1)","${date}"`,
        `"'=HYPERLINK(""x"")","Chapter 2","Blue","'-2 degrees","'+1","${date}"`,
      ].join('\r\n'),
    );
  });

  it.each([
    ['=1+1', `"'=1+1"`],
    ['\tcmd', `"'\tcmd"`],
    ['\rcmd', `"'\rcmd"`],
    ['a=1', '"a=1"'],
    ['line\none', '"line one"'],
    ['', '""'],
  ])('field %j', (value, want) => {
    expect(csvField(value)).toBe(want);
  });
});

describe('quote text and names', () => {
  it('quotes each highlight and separates them by one empty line', () => {
    expect(highlightsToQuoteText([{ text: ' one ', note: '' }, { text: 'two', note: ' why ' }])).toBe(
      '\u201cone\u201d\n\n\u201ctwo\u201d\n\u2014 why',
    );
  });

  it.each([
    ['A/B: C? "D"', 'A B C D'],
    ['\\/:*?"<>|', 'highlights'],
    ['  many   spaces\there ', 'many spaces here'],
    ['x'.repeat(100), 'x'.repeat(80)],
    [`${'x'.repeat(79)}😀`, 'x'.repeat(79)],
  ])('safeExportName(%j)', (name, want) => {
    expect(safeExportName(name)).toBe(want);
  });

  it('lists the five colours in order', () => {
    expect(HIGHLIGHT_COLORS).toEqual(['yellow', 'green', 'blue', 'pink', 'purple']);
  });
});

describe('saving', () => {
  it('asks for a path with one filter and writes there', async () => {
    invoke.mockImplementation(async (name: string) => (name === 'plugin:dialog|save' ? '/home/u/x.csv' : null));
    await expect(saveTextExport('My: book - Highlights', 'csv', 'a,b')).resolves.toBe(true);
    expect(invoke.mock.calls).toEqual([
      ['plugin:dialog|save', { options: { defaultPath: 'My book - Highlights.csv', filters: [{ name: 'CSV', extensions: ['csv'] }] } }],
      ['annot_save_text', { path: '/home/u/x.csv', contents: 'a,b' }],
    ]);
  });

  it('writes nothing when the dialog is cancelled and passes a failed write on', async () => {
    invoke.mockResolvedValueOnce(null);
    await expect(saveImageExport('Card - quote', 'data:image/png;base64,AA==')).resolves.toBe(false);
    expect(invoke).toHaveBeenCalledTimes(1);
    invoke.mockResolvedValueOnce('/p.png').mockRejectedValueOnce('write /p.png');
    await expect(saveImageExport('Card', 'data:image/png;base64,AA==')).rejects.toBe('write /p.png');
    expect(invoke).toHaveBeenLastCalledWith('annot_save_bytes', { path: '/p.png', dataBase64: 'data:image/png;base64,AA==' });
  });
});
