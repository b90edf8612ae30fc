// A book's cover: the generated cover until the image has loaded, and for good when it failed.
import { createContext, memo, useContext, useMemo, useState, type ReactElement, type ReactNode } from 'react';
import { coverUrl } from '../api/content';
import { Icon } from '../controls/icons';
import { titleHue } from './logic';
import { coverFailed, coverStamp, markCoverFailed, queuePdfCover, useCoverVersion, useCoversResting } from './store';

export interface CoverBook {
  id: string;
  title: string;
  author?: string | null;
  kind?: string;
}

// The same few icons on every generated cover: React passes over an element it has seen before.
const KIND_ICONS: Record<string, ReactElement> = {
  comic: <Icon name="comic" size={16} className="gen-icon" />,
  pdf: <Icon name="pdf" size={16} className="gen-icon" />,
  book: <Icon name="book" size={16} className="gen-icon" />,
};

export const GeneratedCover = memo(function GeneratedCover({ book }: { book: CoverBook }) {
  const h = titleHue(book.title);
  const initial = (book.title.trim()[0] ?? '?').toUpperCase();
  return (
    <div className="gen-cover" aria-hidden="true"
      style={{ background: `linear-gradient(160deg, hsl(${h}, 42%, 44%), hsl(${h + 28}, 48%, 28%))` }}>
      {KIND_ICONS[book.kind === 'comic' || book.kind === 'pdf' ? book.kind : 'book']}
      <span className="gen-initial">{initial}</span>
      <span className="gen-title">{book.title}</span>
      {book.author ? <span className="gen-author">{book.author}</span> : null}
    </div>
  );
}, (a, b) => a.book === b.book);

// An image taken off the page lets go of its picture at once: otherwise its decoded pixels stay
// until the collector takes the element, which a long scroll of the library leaves for late.
function releaseWhenRemoved(img: HTMLImageElement | null) {
  if (!img) return;
  return () => img.removeAttribute('src');
}

interface CoverProps {
  book: CoverBook;
  eager?: boolean;
  stamp?: number;
}

// memo's own comparison lists the keys of both props on every call: a scroll makes thousands.
const sameCover = (a: CoverProps, b: CoverProps) => a.book === b.book && a.eager === b.eager && a.stamp === b.stamp;

function useCover({ book, eager, stamp }: CoverProps, resting: boolean) {
  const version = stamp ?? coverStamp(book.id);
  const [loaded, setLoaded] = useState<string | null>(null);
  const [broken, setBroken] = useState<string | null>(null);
  const key = `${book.id}|${version}`;
  const failed = broken === key || (coverFailed(book.id) && stamp === undefined);
  const waiting = !resting && loaded !== key && stamp === undefined;
  return (
    <div className="book-cover">
      {loaded !== key ? <GeneratedCover book={book} /> : null}
      {failed || waiting ? null : (
        <img key={key} ref={releaseWhenRemoved} src={coverUrl(book.id, version)} alt="" draggable={false}
          loading={eager ? 'eager' : 'lazy'} decoding="async" className={loaded === key ? 'ready' : ''}
          onLoad={() => setLoaded(key)}
          onError={(e) => {
            if (book.kind === 'pdf') queuePdfCover(book.id);
            // A book without a cover answers with nothing: in a long list these come by the
            // thousand, so the image is only hidden, and left out when the card is drawn again.
            if (stamp === undefined) {
              markCoverFailed(book.id);
              e.currentTarget.hidden = true;
            } else setBroken(key);
          }} />
      )}
    </div>
  );
}

export const BookCover = memo(function BookCover(props: CoverProps) {
  useCoverVersion();
  return useCover(props, useCoversResting());
}, sameCover);

// The many cards of one view follow the covers' state through one subscription rather than two each.
const SharedCovers = createContext<{ version: number; resting: boolean }>({ version: 0, resting: true });

export function CoverScope({ children }: { children: ReactNode }) {
  const version = useCoverVersion();
  const resting = useCoversResting();
  const value = useMemo(() => ({ version, resting }), [version, resting]);
  return <SharedCovers.Provider value={value}>{children}</SharedCovers.Provider>;
}

/** A cover inside a CoverScope. */
export const ScopedCover = memo(function ScopedCover(props: CoverProps) {
  return useCover(props, useContext(SharedCovers).resting);
}, sameCover);
