// Covers for PDFs that have none: the library's tiles ask for them when their image fails, and one
// worker draws them one book after another, each book at most once in a run.

export type CoverMaker = (bookId: string) => Promise<boolean>;

export function pdfCoverQueue(make: () => Promise<CoverMaker>, made: (bookId: string) => void) {
  const asked = new Set<string>();
  const waiting: string[] = [];
  let running = false;

  async function drain() {
    running = true;
    try {
      const generate = await make();
      for (let id = waiting.shift(); id !== undefined; id = waiting.shift()) {
        if (await generate(id).catch(() => false)) made(id);
      }
    } catch {
      // Without the drawing code no cover can be made this run.
      waiting.length = 0;
    } finally {
      running = false;
    }
  }

  return (bookId: string) => {
    if (asked.has(bookId)) return;
    asked.add(bookId);
    waiting.push(bookId);
    if (!running) void drain();
  };
}
