// A cover for a PDF that has none: its first page drawn 360 px wide, saved as the book's cover.
import { libraryApi } from '../../library/api';
import { loadPdf, type PdfDocument } from './load';

const COVER_WIDTH = 360;
const running = new Map<string, Promise<boolean>>();

/**
 * Draws and saves the cover, from the document when it is open already; true when saved. Never
 * throws; a second call shares the first.
 */
export function generatePdfCover(bookId: string, opened?: PdfDocument): Promise<boolean> {
  const busy = running.get(bookId);
  if (busy) return busy;
  const job = (async () => {
    const load = opened ? null : loadPdf(bookId);
    try {
      const doc = opened ?? (await load!.promise);
      const page = await doc.getPage(1);
      const base = page.getViewport({ scale: 1 });
      const vp = page.getViewport({ scale: COVER_WIDTH / base.width });
      const canvas = document.createElement('canvas');
      canvas.width = Math.round(vp.width);
      canvas.height = Math.round(vp.height);
      const ctx = canvas.getContext('2d');
      if (!ctx) return false;
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      await page.render({ canvasContext: ctx, viewport: vp }).promise;
      const data = canvas.toDataURL('image/jpeg', 0.85);
      canvas.width = 0;
      canvas.height = 0;
      const comma = data.indexOf(',');
      if (comma < 0) return false;
      await libraryApi.saveCover(bookId, data.slice(comma + 1));
      return true;
    } catch {
      return false;
    } finally {
      load?.destroy();
    }
  })();
  running.set(bookId, job);
  void job.finally(() => running.delete(bookId));
  return job;
}
