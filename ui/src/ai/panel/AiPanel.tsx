// The assistant's side panel in text and PDF books: a spoiler-free summary, the characters so far,
// questions about the book with their source passages, and explaining the selected text.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { Button, Switch, tabListKeys } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { formatters, useT } from '../../i18n';
import type { ReaderContext } from '../../reader/overlays';
import { useUiSettings } from '../../stores/settings';
import { formatUsd, useAiStatus } from '../status';
import { AnswerText } from './AnswerText';
import { Onboarding } from './Onboarding';
import { showNamesStore, setShowNames } from './names';
import {
  askQuestion, cancelSlot, clearChat, runCharacters, runPassage, runSummary, setTab, setWholeBook, type PanelBook,
} from './runs';
import { passagePosition } from './scope';
import { pendingStore, selectionStore, takePending } from './selection';
import {
  TABS, usePanelState, type Character, type Footer, type PassageAction, type Progress, type RunView, type SourcePassage, type Tab,
  type Turn,
} from './state';
import './panel.css';

const TAB_KEYS: Record<Tab, string> = {
  summary: 'ai.tab.summary', characters: 'ai.tab.characters', ask: 'ai.tab.ask', passage: 'ai.tab.passage',
};
const ACTIONS: PassageAction[] = ['explain', 'translate', 'define'];
const FILTER_FROM = 6;

const chars = (s: string) => [...s];
const cut = (s: string, n: number) => (chars(s).length > n ? `${chars(s).slice(0, n).join('')}…` : s);

export function AiPanel({ ctx }: { ctx: ReaderContext }) {
  const t = useT();
  const bookId = ctx.opened.book.id;
  const state = usePanelState(bookId);
  const status = useAiStatus();
  const budget = useUiSettings().ai.monthlyBudgetUsd;
  const position = ctx.location?.position ?? ctx.opened.book.position ?? null;
  const book: PanelBook = { id: bookId, kind: ctx.opened.book.kind, position };
  const bookRef = useRef(book);
  bookRef.current = book;

  // An action asked for from elsewhere runs as soon as the panel shows (or at once when it is open).
  useEffect(() => {
    const take = () => {
      const pending = takePending();
      if (!pending) return;
      setTab(bookId, 'passage');
      if (pending.action) runPassage(bookRef.current, pending.action);
    };
    take();
    return pendingStore.subscribe(take);
  }, [bookId]);

  if (status && !status.hasKey) return <Onboarding />;

  const over = budget > 0 && status !== null && status.totalCostUsd >= budget;
  const cite = (passages: SourcePassage[]) => (n: number) => {
    const p = passages.find((x) => x.n === n);
    if (!p || !ctx.handle) return;
    ctx.handle.goTo(passagePosition(book.kind, p.chapter, p.ratio));
    ctx.closePanel();
  };
  const index = TABS.indexOf(state.tab);

  return (
    <div className="ai-panel">
      {over ? (
        <p className="ai-budget-over" role="status">
          <Icon name="info" size={16} />
          {t('ai.budget.over', { spent: formatUsd(status.totalCostUsd), budget: String(budget) })}
        </p>
      ) : null}
      <div className="ai-tabs" role="tablist" aria-label={t('ai.panel')}
        onKeyDown={(e) => tabListKeys(e, TABS.length, index, (i) => setTab(bookId, TABS[i]))}>
        {TABS.map((tab) => (
          <button key={tab} type="button" role="tab" id={`ai-tab-${tab}`} aria-selected={tab === state.tab}
            aria-controls="ai-tabpanel" tabIndex={tab === state.tab ? 0 : -1} className={tab === state.tab ? 'on' : ''}
            onClick={() => setTab(bookId, tab)}>
            {t(TAB_KEYS[tab])}
          </button>
        ))}
      </div>
      <div className="ai-tabpanel" id="ai-tabpanel" role="tabpanel" aria-labelledby={`ai-tab-${state.tab}`}>
        {state.tab === 'summary' ? <SummaryTab book={book} /> : null}
        {state.tab === 'characters' ? <CharactersTab book={book} /> : null}
        {state.tab === 'ask' ? <AskTab book={book} onCite={cite} /> : null}
        {state.tab === 'passage' ? <PassageTab book={book} /> : null}
      </div>
    </div>
  );
}

function WorkingLine({ label, progress, onCancel }: { label: string; progress: Progress | null; onCancel: () => void }) {
  const t = useT();
  const share = progress && progress.total > 0 ? Math.min(1, progress.done / progress.total) : null;
  return (
    <div className="ai-working" role="status">
      <span className="spinner small" />
      <span className="ai-working-label">{label}</span>
      <Button variant="ghost" onClick={onCancel}>{t('ai.cancel')}</Button>
      {share !== null ? (
        <div className="ai-progress"><span style={{ width: `${(share * 100).toFixed(1)}%` }} /></div>
      ) : null}
    </div>
  );
}

function FooterLine({ footer }: { footer: Footer | null }) {
  const t = useT();
  if (!footer) return null;
  return (
    <p className="ai-footer">
      {footer.cached
        ? t('ai.footer.cached')
        : t('ai.footer.usage', { tokens: formatters.number(footer.tokens), cost: formatUsd(footer.cost) })}
    </p>
  );
}

function ErrorLine({ text }: { text: string }) {
  return text ? <p className="ai-error" role="alert"><Icon name="info" size={16} />{text}</p> : null;
}

/** The working line until text arrives, then the answer (streaming while busy), Stop, error and footer. */
function RunBlock({ view, label, onCancel }: { view: RunView; label: string; onCancel: () => void }) {
  const t = useT();
  return (
    <>
      {view.busy && !view.text ? <WorkingLine label={label} progress={view.progress} onCancel={onCancel} /> : null}
      {view.text ? <AnswerText text={view.text} streaming={view.busy} /> : null}
      {view.busy && view.text ? (
        <Button variant="ghost" icon="stop" className="ai-stop" onClick={onCancel}>{t('ai.stop')}</Button>
      ) : null}
      <ErrorLine text={view.error} />
      <FooterLine footer={view.footer} />
    </>
  );
}

function progressLabel(progress: Progress | null, t: ReturnType<typeof useT>) {
  return progress ? t('ai.summary.progress', { done: String(progress.done), total: String(progress.total) }) : t('ai.working');
}

function SummaryTab({ book }: { book: PanelBook }) {
  const t = useT();
  const s = usePanelState(book.id).summary;
  return (
    <section className="ai-view">
      <p className="ai-lead">{t('ai.summary.lead')}</p>
      {!s.busy ? (
        <Button variant="primary" icon="sparkle" onClick={() => void runSummary(book, false)}>
          {t(s.text ? 'ai.summary.again' : 'ai.summary.run')}
        </Button>
      ) : null}
      <RunBlock view={s} label={progressLabel(s.progress, t)} onCancel={() => cancelSlot(book.id, 'summary')} />
      {s.text && !s.busy ? (
        <Button variant="ghost" icon="refresh" onClick={() => void runSummary(book, true)}>{t('ai.regenerate')}</Button>
      ) : null}
    </section>
  );
}

function CharacterEntry({ c }: { c: Character }) {
  const t = useT();
  const aliases = c.aliases.slice(0, 3);
  return (
    <li className="ai-char">
      <span className="ai-char-mark" aria-hidden="true">{chars(c.name)[0]}</span>
      <div className="ai-char-body">
        <div className="ai-char-name">
          <strong>{c.name}</strong>
          {aliases.length ? <span className="ai-char-aliases"> · {aliases.join(', ')}</span> : null}
        </div>
        {c.description ? <p className="ai-char-desc">{c.description}</p> : null}
        {c.relations.length ? (
          <ul className="ai-rel-chips" aria-label={t('ai.names.relations')}>
            {c.relations.slice(0, 4).map((r, i) => (
              <li key={i} className="ai-rel-chip">{r.to} · {r.relation}</li>
            ))}
          </ul>
        ) : null}
      </div>
    </li>
  );
}

function matchesFilter(c: Character, filter: string): boolean {
  if (!filter) return true;
  const has = (s: string) => s.toLowerCase().includes(filter);
  return has(c.name) || c.aliases.some(has) || has(c.description);
}

function CharactersTab({ book }: { book: PanelBook }) {
  const t = useT();
  const c = usePanelState(book.id).characters;
  const showNames = showNamesStore.use();
  const [filter, setFilter] = useState('');
  const wanted = filter.trim().toLowerCase();
  const list = c.list ?? [];
  const shown = list.length > FILTER_FROM ? list.filter((x) => matchesFilter(x, wanted)) : list;
  return (
    <section className="ai-view">
      <p className="ai-lead">{t('ai.characters.lead')}</p>
      {!c.busy ? (
        <Button variant="primary" icon="sparkle" onClick={() => void runCharacters(book, false)}>
          {t(c.list ? 'ai.characters.again' : 'ai.characters.run')}
        </Button>
      ) : (
        <WorkingLine label={progressLabel(c.progress, t)} progress={c.progress} onCancel={() => cancelSlot(book.id, 'characters')} />
      )}
      <ErrorLine text={c.error} />
      {c.list && list.length > FILTER_FROM ? (
        <input className="ai-input ai-filter" type="search" value={filter} placeholder={t('ai.characters.filter')}
          aria-label={t('ai.characters.filter')} onChange={(e) => setFilter(e.target.value)}
          onKeyDown={(e) => e.key !== 'Escape' && e.stopPropagation()} />
      ) : null}
      {c.list && list.length === 0 ? <p className="ai-empty">{t('ai.characters.empty')}</p> : null}
      {shown.length ? <ul className="ai-chars">{shown.map((x, i) => <CharacterEntry key={`${x.name}-${i}`} c={x} />)}</ul> : null}
      {book.kind === 'text' ? (
        <div className="ai-names-row" title={t('ai.names.toggle')}>
          <div className="ai-names-text">
            <span className="ai-names-label">{t('ai.names.toggle')}</span>
            <span className="ai-names-hint">{t('ai.names.hint')}</span>
          </div>
          <Switch checked={showNames} label={t('ai.names.toggle')} onChange={setShowNames} />
        </div>
      ) : null}
      <FooterLine footer={c.footer} />
      {c.list && !c.busy ? (
        <Button variant="ghost" icon="refresh" onClick={() => void runCharacters(book, true)}>{t('ai.regenerate')}</Button>
      ) : null}
    </section>
  );
}

function Sources({ passages, onCite }: { passages: SourcePassage[]; onCite: (n: number) => void }) {
  const t = useT();
  return (
    <details className="ai-sources">
      <summary>{t('ai.ask.sources', { count: passages.length })}</summary>
      <ol>
        {passages.map((p) => (
          <li key={p.n}>
            <button type="button" className="ai-source" onClick={() => onCite(p.n)}>
              <span className="ai-source-n">{p.n}</span>
              <span className="ai-source-body">
                {p.title ? <span className="ai-source-title">{p.title}</span> : null}
                <span className="ai-source-text">{`${chars(p.text).slice(0, 90).join('')}…`}</span>
              </span>
            </button>
          </li>
        ))}
      </ol>
    </details>
  );
}

function TurnView({ turn, bookId, onCite: given }: { turn: Turn; bookId: string; onCite: (n: number) => void }) {
  const t = useT();
  // One function for the turn's life, so that a streaming answer renders only its last block.
  const latest = useRef(given);
  latest.current = given;
  const onCite = useCallback((n: number) => latest.current(n), []);
  return (
    <div className="ai-turn">
      <p className="ai-q">{turn.q}</p>
      {turn.a ? <AnswerText text={turn.a} onCite={onCite} streaming={turn.busy} /> : null}
      {turn.busy && !turn.a ? (
        <WorkingLine label={t('ai.ask.searching')} progress={null} onCancel={() => cancelSlot(bookId, 'ask')} />
      ) : null}
      {turn.busy && turn.a ? (
        <Button variant="ghost" icon="stop" className="ai-stop" onClick={() => cancelSlot(bookId, 'ask')}>{t('ai.stop')}</Button>
      ) : null}
      <ErrorLine text={turn.error} />
      {!turn.busy && turn.passages.length ? <Sources passages={turn.passages} onCite={onCite} /> : null}
      <FooterLine footer={turn.footer} />
    </div>
  );
}

function AskTab({ book, onCite }: { book: PanelBook; onCite: (p: SourcePassage[]) => (n: number) => void }) {
  const t = useT();
  const s = usePanelState(book.id);
  const [input, setInput] = useState('');
  const log = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = log.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [s.chat]);
  const send = () => {
    if (askQuestion(book, input)) setInput('');
  };
  return (
    <section className="ai-view ai-ask">
      <div className="ai-log" ref={log}>
        {s.chat.length === 0 ? <p className="ai-lead">{t('ai.ask.lead')}</p> : null}
        {s.chat.map((turn, i) => <TurnView key={i} turn={turn} bookId={book.id} onCite={onCite(turn.passages)} />)}
      </div>
      <div className="ai-compose">
        <textarea className="ai-input" rows={2} value={input} placeholder={t('ai.ask.placeholder')} aria-label={t('ai.ask.placeholder')}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Escape') e.stopPropagation();
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              send();
            }
          }} />
        <Button variant="primary" disabled={!input.trim()} onClick={send} className="ai-send">{t('ai.ask.send')}</Button>
      </div>
      <div className="ai-ask-options">
        <label className="ai-check">
          <input type="checkbox" checked={s.wholeBook} onChange={(e) => setWholeBook(book.id, e.target.checked)} />
          <span>{t('ai.ask.wholeBook')}</span>
        </label>
        {s.chat.length ? <Button variant="ghost" icon="trash" onClick={() => clearChat(book.id)}>{t('ai.ask.clear')}</Button> : null}
      </div>
    </section>
  );
}

function PassageTab({ book }: { book: PanelBook }) {
  const t = useT();
  const p = usePanelState(book.id).passage;
  const sel = selectionStore.use();
  const shown: ReactNode = sel?.text ? (
    <blockquote className="ai-quote">{cut(sel.text, 400)}</blockquote>
  ) : (
    <p className="ai-lead">{t('ai.passage.lead')}</p>
  );
  return (
    <section className="ai-view">
      {shown}
      <div className="ai-passage-actions">
        {ACTIONS.map((a) => (
          <Button key={a} variant={p.action === a ? 'primary' : 'default'} aria-pressed={p.action === a}
            disabled={!sel?.text || p.busy} onClick={() => runPassage(book, a)}>
            {t(`ai.passage.${a}`)}
          </Button>
        ))}
      </div>
      <RunBlock view={p} label={t('ai.working')} onCancel={() => cancelSlot(book.id, 'passage')} />
    </section>
  );
}
