// The card of one found book: cover, title, author, language and summary, and a download button
// for each of its formats (the preferred one first and largest).
import { memo, useState } from 'react';
import { Icon } from '../../controls/icons';
import { startDownload } from '../../controls/downloads';
import { useT } from '../../i18n';
import { GeneratedCover } from '../../library/BookCover';
import type { DiscoverBook, DiscoverFormat } from '../api';
import { coverSource, downloadFileName, primaryFormat } from './files';

const MORE_FORMATS = 4;

function Cover({ book }: { book: DiscoverBook }) {
  const [failed, setFailed] = useState(false);
  const [ready, setReady] = useState(false);
  return (
    <div className="book-cover dc-cover">
      {!ready ? <GeneratedCover book={{ id: book.id, title: book.title, author: book.author, kind: 'text' }} /> : null}
      {book.coverUrl && !failed ? (
        <img src={coverSource(book.coverUrl)} alt="" loading="lazy" decoding="async" referrerPolicy="no-referrer" draggable={false}
          className={ready ? 'ready' : ''} onLoad={() => setReady(true)} onError={() => setFailed(true)} />
      ) : null}
    </div>
  );
}

export const DiscoverBookCard = memo(function DiscoverBookCard({ book }: { book: DiscoverBook }) {
  const t = useT();
  const main = primaryFormat(book.formats);
  const others = book.formats.filter((f) => f !== main).slice(0, MORE_FORMATS);
  const get = (f: DiscoverFormat) => void startDownload(f.url, downloadFileName(book.title, book.author, f));
  return (
    // A card with two rows of format buttons has no room for the summary.
    <article className={`dc-card${others.length > 2 ? ' dc-many' : ''}`}>
      <Cover book={book} />
      <div className="dc-card-body">
        <h3 className="dc-card-title" title={book.title}>{book.title}</h3>
        <div className="dc-card-meta">
          <span className="dc-card-author">{book.author || t('book.unknownAuthor')}</span>
          {book.language ? <span className="dc-tag">{book.language.toUpperCase()}</span> : null}
        </div>
        {book.summary ? <p className="dc-card-summary">{book.summary}</p> : null}
        {main ? (
          <div className="dc-card-actions">
            <button type="button" className="btn btn-primary dc-get" onClick={() => get(main)}>
              <Icon name="download" size={15} />
              {t('discover.getFormat', { format: main.label })}
            </button>
            {others.map((f) => (
              <button key={`${f.label}|${f.url}`} type="button" className="btn btn-default dc-format"
                title={t('discover.getFormat', { format: f.label })} onClick={() => get(f)}>
                {f.label}
              </button>
            ))}
          </div>
        ) : null}
      </div>
    </article>
  );
});

export function SkeletonCard() {
  return (
    <div className="dc-card dc-skeleton" aria-hidden="true">
      <div className="dc-cover" />
      <div className="dc-card-body"><span /><span /><span /></div>
    </div>
  );
}
