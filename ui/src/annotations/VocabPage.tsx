// The vocabulary page: the saved words with their meaning, sentence, book and due state, a
// search over words and meanings, and the flash-card review of the words that are due.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { annotationsApi, type VocabItem } from './api';
import { Button, EmptyState, IconButton, KeyCap } from '../controls/controls';
import { Icon } from '../controls/icons';
import { showToast } from '../controls/toasts';
import { errorText } from '../controls/errors';
import { formatters, uiLanguage, useT } from '../i18n';
import { nav } from '../stores/appState';
import { Modal } from '../popover';
import { afterGrade, dueWords, GRADE_AGAIN, GRADE_EASY, GRADE_GOOD, gradeForKey, isRevealKey, nextReviewDays, searchWords } from './vocab';
import './vocab.css';

type T = ReturnType<typeof useT>;

/** A counted text in the plural form the language's rules pick, the count shown formatted. */
function counted(t: T, key: string, count: number, params: Record<string, unknown>) {
  const form = `${key}_${new Intl.PluralRules(uiLanguage()).select(count)}`;
  const text = t(form, params);
  return text === form ? t(key, params) : text;
}

export function VocabReview({ items, onDone }: { items: VocabItem[]; onDone: () => void }) {
  const t = useT();
  const [queue, setQueue] = useState(() => [...items]);
  const [revealed, setRevealed] = useState(false);
  const [done, setDone] = useState(0);
  // One grade per showing: keys pressed while a grade is being sent are ignored.
  const busy = useRef(false);
  const card = queue[0];

  const grade = useCallback(async (g: number) => {
    if (!card || !revealed || busy.current) return;
    busy.current = true;
    try {
      await annotationsApi.vocabReview(card.id, g);
    } catch (e) {
      showToast(errorText(e), 'error');
    }
    busy.current = false;
    setRevealed(false);
    setDone((d) => d + 1);
    setQueue((q) => afterGrade(q, g));
  }, [card, revealed]);

  const onKeyDown = (e: ReactKeyboardEvent) => {
    if (isRevealKey(e.key)) {
      e.preventDefault();
      if (card) setRevealed(true);
      return;
    }
    const g = gradeForKey(e.key);
    if (g !== null && revealed && card) {
      e.preventDefault();
      void grade(g);
    }
  };

  return (
    <Modal onClose={onDone} label={t('annotations.review')} className="an-review-modal" onKeyDown={onKeyDown}>
      <div className="an-review-head">
        <h2>{t('annotations.review')}</h2>
        <span className="an-review-progress">{t('annotations.reviewProgress', { done, left: queue.length })}</span>
        <IconButton icon="x" label={t('annotations.close')} onClick={onDone} />
      </div>
      {card ? (
        <div className="an-card">
          <div className="an-card-word">{card.word}</div>
          {!revealed ? (
            <Button className="an-reveal" onClick={() => setRevealed(true)}>
              {t('annotations.showAnswer')} <KeyCap>Space</KeyCap>
            </Button>
          ) : (
            <>
              {card.definition ? <div className="an-card-def">{card.definition}</div> : null}
              {card.sentence ? <blockquote className="an-card-sentence">{card.sentence}</blockquote> : null}
              {card.bookTitle ? <div className="an-card-book">{card.bookTitle}</div> : null}
              <div className="an-grades">
                <button type="button" className="an-grade is-again" onClick={() => void grade(GRADE_AGAIN)}>
                  <span>{t('annotations.again')}</span>
                  <small>1 · {t('annotations.againHint')}</small>
                </button>
                <button type="button" className="an-grade is-good" onClick={() => void grade(GRADE_GOOD)}>
                  <span>{t('annotations.good')}</span>
                  <small>2 · {t('annotations.inDays', { count: Math.round(nextReviewDays(card, GRADE_GOOD)) })}</small>
                </button>
                <button type="button" className="an-grade is-easy" onClick={() => void grade(GRADE_EASY)}>
                  <span>{t('annotations.easy')}</span>
                  <small>3 · {t('annotations.inDays', { count: Math.round(nextReviewDays(card, GRADE_EASY)) })}</small>
                </button>
              </div>
            </>
          )}
        </div>
      ) : (
        <div className="an-card an-review-done">
          <Icon name="check" size={40} />
          <p>{t('annotations.reviewDone', { count: done })}</p>
          <Button variant="primary" onClick={onDone}>{t('annotations.close')}</Button>
        </div>
      )}
    </Modal>
  );
}

function WordEntry({ item, now, onDelete, t }: { item: VocabItem; now: number; onDelete: (id: number) => void; t: T }) {
  const due = item.dueAt <= now ? t('annotations.dueNow') : t('annotations.dueAt', { when: formatters.relative(item.dueAt, now) });
  return (
    <li className="an-vocab-item">
      <div className="an-vocab-main">
        <div className="an-vocab-word">{item.word}</div>
        {item.definition ? <div className="an-vocab-def">{item.definition}</div> : null}
        {item.sentence ? <blockquote className="an-vocab-sentence">{item.sentence}</blockquote> : null}
        <div className="an-vocab-meta">{item.bookTitle ? `${item.bookTitle} · ` : ''}{due}</div>
      </div>
      <IconButton icon="trash" className="an-vocab-delete" label={t('annotations.deleteWord')}
        onClick={() => onDelete(item.id)} />
    </li>
  );
}

export function VocabPage() {
  const t = useT();
  const [items, setItems] = useState<VocabItem[] | null>(null);
  const [reviewOpen, setReviewOpen] = useState(false);
  const [query, setQuery] = useState('');
  const alive = useRef(true);

  const load = useCallback(() => {
    annotationsApi.vocabList().then(
      (list) => alive.current && setItems(Array.isArray(list) ? list : []),
      () => alive.current && setItems([]),
    );
  }, []);
  useEffect(() => {
    alive.current = true;
    load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  const remove = (id: number) => {
    annotationsApi.vocabDelete(id).then(load, (e) => showToast(errorText(e), 'error'));
  };

  const now = Date.now();
  const due = items ? dueWords(items, now) : [];
  const shown = items ? searchWords(items, query) : [];
  const fmt = formatters;

  return (
    <div className="page an-vocab-page">
      <button type="button" className="an-back" onClick={() => nav.go('annotations-highlights')}>
        <Icon name="chevron-left" size={16} />
        {t('annotations.pageTitle')}
      </button>
      <header className="an-vocab-head">
        <div>
          <h1 className="page-title">{t('annotations.vocabTitle')}</h1>
          <p className="an-vocab-sub">
            {items === null
              ? '\u00a0'
              : counted(t, 'annotations.vocabSub', items.length, { count: fmt.number(items.length), due: fmt.number(due.length) })}
          </p>
        </div>
        <Button variant="primary" icon="play" disabled={due.length === 0} onClick={() => setReviewOpen(true)}>
          {due.length === 0 ? t('annotations.nothingDue') : t('annotations.startReview', { count: due.length })}
        </Button>
      </header>
      <div className="an-vocab-search">
        <Icon name="search" size={15} />
        <input type="search" value={query} placeholder={t('annotations.vocabSearch')} aria-label={t('annotations.vocabSearch')}
          onChange={(e) => setQuery(e.target.value)} />
      </div>
      {items === null ? null : items.length === 0 ? (
        <EmptyState icon="dictionary" title={t('annotations.vocabEmptyTitle')} text={t('annotations.vocabEmptyBody')} />
      ) : (
        <ul className="an-vocab">
          {shown.map((item) => <WordEntry key={item.id} item={item} now={now} onDelete={remove} t={t} />)}
        </ul>
      )}
      {reviewOpen ? (
        <VocabReview items={due} onDone={() => {
          setReviewOpen(false);
          load();
        }} />
      ) : null}
    </div>
  );
}
