// Highlights leaving the program: Markdown and CSV files, quote text for the clipboard, and the
// save dialog that writes them.
import { saveDialog } from '../api/shell';
import { annotationsApi, type Highlight } from './api';
import { formatters, t } from '../i18n';

/** The book a list of highlights belongs to. */
export interface ExportBook {
  title: string;
  author: string | null;
}

type ExportedHighlight = Pick<Highlight, 'chapter' | 'start' | 'text' | 'note' | 'color' | 'createdAt'> &
  Partial<Highlight>;
/** The section heading of a highlight (the chapter's title, "Chapter 3", "Page 12"). */
export type ChapterLabel<H extends ExportedHighlight = ExportedHighlight> = (highlight: H) => string;

export function highlightsToMarkdown<H extends ExportedHighlight>(book: ExportBook, highlights: H[], label: ChapterLabel<H>) {
  const lines = [`# ${book.title}`];
  if (book.author) lines.push('', `*${book.author}*`);
  let previous = '';
  for (const h of highlights) {
    const heading = label(h);
    if (heading !== previous) lines.push('', `## ${heading}`);
    previous = heading;
    lines.push('');
    for (const piece of h.text.trim().split(/\n+/)) lines.push(`> ${piece}`);
    const note = h.note.trim();
    if (note) lines.push('', `${t('annotations.memo')}: ${note}`);
  }
  lines.push('');
  return lines.join('\n');
}

// A spreadsheet runs a cell that starts with one of these as a formula.
const FORMULA_START = /^[=+\-@\t\r]/;

/** One quoted CSV field: line breaks become spaces, a would-be formula is kept as text. */
export function csvField(value: string) {
  let v = value.replace(/\r?\n/g, ' ');
  if (FORMULA_START.test(v)) v = `'${v}`;
  return `"${v.replace(/"/g, '""')}"`;
}

export function highlightsToCsv<H extends ExportedHighlight>(book: ExportBook, highlights: H[], label: ChapterLabel<H>) {
  const header = ['book', 'chapter', 'color', 'text', 'memo', 'created'].map((k) => t(`annotations.csv.${k}`));
  const rows = [header];
  for (const h of highlights) {
    rows.push([
      book.title,
      label(h),
      t(`annotations.color.${h.color}`),
      h.text.trim(),
      h.note.trim(),
      formatters.date(h.createdAt),
    ]);
  }
  return rows.map((row) => row.map(csvField).join(',')).join('\r\n');
}

export function highlightsToQuoteText(highlights: Pick<Highlight, 'text' | 'note'>[]) {
  return highlights
    .map((h) => {
      const note = h.note.trim();
      return `\u201c${h.text.trim()}\u201d${note ? `\n\u2014 ${note}` : ''}`;
    })
    .join('\n\n');
}

const MAX_NAME = 80;

/** A file-name stem made of a display name; never empty. */
export function safeExportName(name: string) {
  let stem = name.replace(/[\\/:*?"<>|]+/g, ' ').replace(/\s+/g, ' ').trim();
  if (stem.length > MAX_NAME) {
    // Never keep half of a surrogate pair.
    const cut = /[\uD800-\uDBFF]/.test(stem[MAX_NAME - 1]) ? MAX_NAME - 1 : MAX_NAME;
    stem = stem.slice(0, cut);
  }
  return stem || 'highlights';
}

type ExportExtension = 'md' | 'csv' | 'png';
const FILTER_NAMES: Record<ExportExtension, string> = { md: 'Markdown', csv: 'CSV', png: 'PNG' };

function chooseExportPath(name: string, extension: ExportExtension) {
  return saveDialog({
    defaultPath: `${safeExportName(name)}.${extension}`,
    filters: [{ name: FILTER_NAMES[extension], extensions: [extension] }],
  });
}

/** Asks where to save and writes the text there: true when saved, false when cancelled. */
export async function saveTextExport(name: string, extension: 'md' | 'csv', contents: string) {
  const path = await chooseExportPath(name, extension);
  if (!path) return false;
  await annotationsApi.saveText(path, contents);
  return true;
}

/** The same for a picture given as a PNG data URL. */
export async function saveImageExport(name: string, pngDataUrl: string) {
  const path = await chooseExportPath(name, 'png');
  if (!path) return false;
  await annotationsApi.saveBytes(path, pngDataUrl);
  return true;
}
