// What happens when the reader turns past a book's last page: the next volume is looked up, then
// either opened after a short notice (the automatic-next setting) or offered beside "Start over".

export interface NextBook {
  id: string;
  title: string;
}

export type EndView =
  | { mode: 'opening'; next: NextBook }
  | { mode: 'last'; next: NextBook | null };

export const AUTO_NEXT_MS = 1400;

export interface EndDeps {
  /** The book that follows this one, as the back end answers it. */
  lookup(): Promise<unknown>;
  /** Read when the end is reached, so a change made while reading counts. */
  autoNext(): boolean;
  open(id: string): void;
  show(view: EndView | null): void;
}

/** The next book of a `next_in_series` answer; anything else (null, a malformed record) is none. */
export function asNextBook(answer: unknown, currentId: string): NextBook | null {
  if (typeof answer !== 'object' || answer === null) return null;
  const { id, title } = answer as { id?: unknown; title?: unknown };
  if (typeof id !== 'string' || id === '' || id === currentId) return null;
  return { id, title: typeof title === 'string' ? title : '' };
}

export class EndOfBookFlow {
  private view: EndView | null = null;
  private asking = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private disposed = false;

  constructor(private readonly currentId: string, private readonly deps: EndDeps) {}

  get current(): EndView | null {
    return this.view;
  }

  /** The viewer asked for what comes after the last page; repeated asks while one is shown do nothing. */
  async request() {
    if (this.asking || this.view || this.disposed) return;
    this.asking = true;
    let next: NextBook | null = null;
    try {
      next = asNextBook(await this.deps.lookup(), this.currentId);
    } catch {
      next = null;
    }
    this.asking = false;
    if (this.disposed) return;
    if (next && this.deps.autoNext()) {
      this.set({ mode: 'opening', next });
      this.timer = setTimeout(() => this.openNext(), AUTO_NEXT_MS);
    } else {
      this.set({ mode: 'last', next });
    }
  }

  openNext() {
    const next = this.view?.next;
    if (!next) return;
    this.dismiss();
    this.deps.open(next.id);
  }

  /** Closes the notice or the end screen (Cancel, Escape, Start over). */
  dismiss() {
    clearTimeout(this.timer);
    this.timer = undefined;
    this.set(null);
  }

  dispose() {
    clearTimeout(this.timer);
    this.disposed = true;
  }

  private set(view: EndView | null) {
    if (view === this.view) return;
    this.view = view;
    this.deps.show(view);
  }
}
