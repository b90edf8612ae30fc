// The annotation layer over an open text book or PDF: the book's highlights handed to the reader
// to paint, and one popup at a time for what the user does with a passage — the selection
// toolbar, the note composer, the highlight editor, the dictionary and translation popups and
// the quote card.
import { lazy, Suspense, useEffect, useRef, useState, type ReactNode } from 'react';
import { annotationsApi, HIGHLIGHT_COLORS, type HighlightColor } from './api';
import { Button, IconButton } from '../controls/controls';
import { showToast } from '../controls/toasts';
import { useT } from '../i18n';
import { Popover, type AnchorRect } from '../popover';
import type { ReaderContext } from '../reader/overlays';
import { useUiSettings } from '../stores/settings';
import {
  cleanLookupWord, isLookupWord, languageNameKey, parseOnlineDefinitions, partsToText,
  sanitizeDefinitionHtml, webDictionaryUrl, type DictEntry, type DictInfo, type OnlineDefinitionEntry, type TranslateResult,
} from './dictOnline';
import type { AnnotationHost, Rect, SelectionRecord } from './host';
import { highlightStore, lastHighlightColor, takeRevealTarget, useHighlights } from './store';
import './layer.css';

const QuoteCardDialog = lazy(() => import('./QuoteCardDialog').then((m) => ({ default: m.QuoteCardDialog })));

type T = ReturnType<typeof useT>;

export type PopupState =
  | { kind: 'none' }
  | { kind: 'toolbar'; sel: SelectionRecord }
  | { kind: 'memo'; sel: SelectionRecord }
  | { kind: 'edit'; id: number; anchor: AnchorRect }
  | { kind: 'dict'; word: string; sentence: string; anchor: AnchorRect }
  | { kind: 'translate'; text: string; anchor: AnchorRect }
  | { kind: 'quote'; text: string };

const NONE: PopupState = { kind: 'none' };
const SELECTION_DELAY_MS = 20;
const REVEAL_DELAY_MS = 350;

/** The rectangle that spans a selection from its first to its last line. */
export function spanRect(first: Rect, last: Rect): AnchorRect {
  const left = Math.min(first.left, last.left);
  return { left, top: first.top, right: Math.max(first.right, last.right), bottom: Math.max(first.bottom, last.bottom) };
}

/** The quote card's passage: the sentence for a short selection, else the selection. */
export function quotePassage(text: string, sentence: string) {
  return text.trim().length < 12 && sentence.trim() ? sentence : text;
}

async function copyText(t: T, text: string) {
  try {
    await navigator.clipboard.writeText(text);
    showToast(t('annotations.copied'), 'success');
  } catch {
    showToast(t('annotations.copyFailed'), 'error');
  }
}

export function AnnotationOverlay({ ctx }: { ctx: ReaderContext }) {
  const t = useT();
  const settings = useUiSettings();
  const book = ctx.opened.book;
  const host: AnnotationHost | null = ctx.handle?.annot ?? null;
  const list = useHighlights(book.id);
  const [popup, setPopup] = useState<PopupState>(NONE);
  const popupRef = useRef(popup);
  popupRef.current = popup;
  const hostRef = useRef(host);
  hostRef.current = host;
  const toolbarOn = settings.annotations.selectionToolbar !== false;
  const toolbarOnRef = useRef(toolbarOn);
  toolbarOnRef.current = toolbarOn;

  // The store follows the open book.
  useEffect(() => {
    if (book.kind === 'comic') return;
    void highlightStore.open(book.id);
    return () => highlightStore.release(book.id);
  }, [book.id, book.kind]);

  useEffect(() => {
    host?.setHighlights(list);
  }, [host, list]);

  // A highlight picked on the all-highlights page is shown once its book's list is in. The request
  // is taken from storage once; a change within the delay postpones it rather than losing it.
  const pendingReveal = useRef<{ bookId: string; id: number } | null>(null);
  useEffect(() => {
    if (!host || list.length === 0) return;
    if (pendingReveal.current?.bookId !== book.id) {
      const id = takeRevealTarget(book.id);
      pendingReveal.current = id === null ? null : { bookId: book.id, id };
    }
    const pending = pendingReveal.current;
    const h = pending ? list.find((x) => x.id === pending.id) : undefined;
    if (!h) {
      pendingReveal.current = null;
      return;
    }
    const timer = setTimeout(() => {
      pendingReveal.current = null;
      void host.reveal(h);
    }, REVEAL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [host, list, book.id]);

  // The toolbar and the editor belong to what is on screen: a new render or position closes them.
  const closeTransient = () => {
    const k = popupRef.current.kind;
    if (k === 'toolbar' || k === 'edit') setPopup(NONE);
  };
  useEffect(() => host?.onRender(closeTransient), [host]);
  const position = ctx.location?.position;
  useEffect(closeTransient, [position]);

  // Selections: checked shortly after the pointer or Shift comes up.
  useEffect(() => {
    const stage = ctx.stage;
    if (!stage || book.kind === 'comic') return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = () => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        const cur = popupRef.current.kind;
        if (cur !== 'none' && cur !== 'toolbar') return;
        const sel = hostRef.current?.getSelection() ?? null;
        if (sel && toolbarOnRef.current) setPopup({ kind: 'toolbar', sel });
        else if (!sel && cur === 'toolbar') setPopup(NONE);
      }, SELECTION_DELAY_MS);
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (e.key === 'Shift' || e.shiftKey) check();
    };
    const onSelection = () => {
      if (popupRef.current.kind !== 'toolbar') return;
      const s = document.getSelection();
      if (!s || s.rangeCount === 0 || s.isCollapsed) setPopup(NONE);
    };
    // Clicks on a painted highlight open its editor before the reader turns a page or shows its bars.
    const onClick = (e: MouseEvent) => {
      const h = hostRef.current;
      if (!h) return;
      const s = document.getSelection();
      if (s && !s.isCollapsed && s.toString().trim() !== '') return;
      const id = h.hitTest(e.clientX, e.clientY);
      if (id === null) return;
      e.preventDefault();
      e.stopPropagation();
      const r = h.rectOf(id);
      setPopup({ kind: 'edit', id, anchor: r ?? { left: e.clientX, top: e.clientY, right: e.clientX + 1, bottom: e.clientY + 1 } });
    };
    stage.addEventListener('pointerup', check);
    stage.addEventListener('click', onClick, true);
    window.addEventListener('keyup', onKeyUp);
    document.addEventListener('selectionchange', onSelection);
    return () => {
      clearTimeout(timer);
      stage.removeEventListener('pointerup', check);
      stage.removeEventListener('click', onClick, true);
      window.removeEventListener('keyup', onKeyUp);
      document.removeEventListener('selectionchange', onSelection);
    };
  }, [ctx.stage, book.kind]);

  if (book.kind === 'comic' || !host) return null;
  const close = () => setPopup(NONE);

  const addHighlight = async (sel: SelectionRecord, color: HighlightColor, note = '') => {
    try {
      await highlightStore.add({
        bookId: book.id, kind: host.kind, chapter: sel.chapter, start: sel.start, end: sel.end, text: sel.text, color, note,
      });
      document.getSelection()?.removeAllRanges();
      close();
      return true;
    } catch (e) {
      showToast(t('annotations.saveFailed', { error: String(e) }), 'error');
      return false;
    }
  };

  switch (popup.kind) {
    case 'toolbar': {
      const sel = popup.sel;
      const anchor = spanRect(sel.rect, sel.endRect);
      return (
        <SelectionToolbar anchor={anchor} canHighlight={host.canHighlight} word={isLookupWord(sel.text)} onClose={close}
          onColor={(c) => void addHighlight(sel, c)}
          onNote={() => setPopup({ kind: 'memo', sel })}
          onCopy={() => {
            void copyText(t, sel.text);
            close();
          }}
          onDict={() => setPopup({ kind: 'dict', word: sel.text, sentence: sel.sentence, anchor })}
          onTranslate={() => setPopup({ kind: 'translate', text: sel.text, anchor })}
          onQuote={() => setPopup({ kind: 'quote', text: quotePassage(sel.text, sel.sentence) })}
          onRead={() => {
            host.readFrom(sel);
            document.getSelection()?.removeAllRanges();
            close();
            window.dispatchEvent(new KeyboardEvent('keydown', { key: ' ', code: 'Space', ctrlKey: true, bubbles: true, cancelable: true }));
          }} />
      );
    }
    case 'memo':
      return <NoteComposer sel={popup.sel} onClose={close} onSave={(note) => addHighlight(popup.sel, lastHighlightColor(), note.trim())} />;
    case 'edit':
      return <HighlightEditor bookId={book.id} id={popup.id} anchor={popup.anchor} onClose={close} />;
    case 'dict':
      return <LookupPopup word={popup.word} sentence={popup.sentence} anchor={popup.anchor} bookId={book.id} onClose={close} />;
    case 'translate':
      return <TranslatePopup text={popup.text} anchor={popup.anchor} onClose={close} />;
    case 'quote':
      return (
        <Suspense fallback={null}>
          <QuoteCardDialog text={popup.text} title={book.title} author={book.author ?? null} onClose={close} />
        </Suspense>
      );
    default:
      return null;
  }
}

export function ColorSwatches({ value, onPick }: { value?: HighlightColor | null; onPick: (c: HighlightColor) => void }) {
  const t = useT();
  return (
    <div className="an-swatches" role="radiogroup" aria-label={t('annotations.highlight')}>
      {HIGHLIGHT_COLORS.map((c) => {
        const label = t('annotations.highlightWith', { color: t(`annotations.color.${c}`) });
        return (
          <button key={c} type="button" role="radio" aria-checked={value === c} aria-label={label} title={label}
            className={`an-swatch${value === c ? ' on' : ''}`} data-color={c} onClick={() => onPick(c)} />
        );
      })}
    </div>
  );
}

function SelectionToolbar({ anchor, canHighlight, word, onClose, onColor, onNote, onCopy, onDict, onTranslate, onQuote, onRead }: {
  anchor: AnchorRect; canHighlight: boolean; word: boolean; onClose: () => void; onColor: (c: HighlightColor) => void;
  onNote: () => void; onCopy: () => void; onDict: () => void; onTranslate: () => void; onQuote: () => void; onRead: () => void;
}) {
  const t = useT();
  return (
    <Popover anchor={anchor} label={t('annotations.toolbar')} className="an-toolbar" onClose={onClose}>
      {canHighlight ? (
        <>
          <ColorSwatches onPick={onColor} />
          <span className="an-divider" />
          <IconButton icon="note" label={t('annotations.memo')} onClick={onNote} />
        </>
      ) : null}
      <IconButton icon="copy" label={t('annotations.copy')} onClick={onCopy} />
      {word ? <IconButton icon="dictionary" label={t('annotations.dictionary')} onClick={onDict} /> : null}
      <IconButton icon="translate" label={t('annotations.translate')} onClick={onTranslate} />
      <IconButton icon="quote" label={t('annotations.quoteCard')} onClick={onQuote} />
      <IconButton icon="headphones" label={t('annotations.readFromHere')} onClick={onRead} />
    </Popover>
  );
}

const snippet = (text: string) => (text.length > 160 ? `${text.slice(0, 160)}…` : text);
const saveKey = (e: React.KeyboardEvent) => e.key === 'Enter' && (e.ctrlKey || e.metaKey);

function NoteComposer({ sel, onClose, onSave }: { sel: SelectionRecord; onClose: () => void; onSave: (note: string) => Promise<boolean> }) {
  const t = useT();
  const [note, setNote] = useState('');
  const empty = note.trim() === '';
  const save = () => {
    if (!empty) void onSave(note);
  };
  return (
    <Popover anchor={sel.endRect} side="below" label={t('annotations.memo')} className="an-memo" onClose={onClose}>
      <blockquote className="an-snippet">{snippet(sel.text)}</blockquote>
      <textarea rows={4} autoFocus value={note} placeholder={t('annotations.memoPlaceholder')} aria-label={t('annotations.memo')}
        onChange={(e) => setNote(e.target.value)}
        onKeyDown={(e) => {
          if (saveKey(e)) {
            e.preventDefault();
            save();
          }
        }} />
      <div className="an-pop-foot">
        <span className="an-hint">{t('annotations.memoHint')}</span>
        <Button variant="ghost" onClick={onClose}>{t('annotations.cancel')}</Button>
        <Button variant="primary" disabled={empty} onClick={save}>{t('annotations.save')}</Button>
      </div>
    </Popover>
  );
}

function HighlightEditor({ bookId, id, anchor, onClose }: { bookId: string; id: number; anchor: AnchorRect; onClose: () => void }) {
  const t = useT();
  const list = useHighlights(bookId);
  const h = list.find((x) => x.id === id);
  const [note, setNote] = useState(h?.note ?? '');
  const live = useRef({ h, note });
  live.current = { h, note };
  if (!h) return null;
  const save = (close: boolean) => {
    const cur = live.current.h;
    if (!cur) return onClose();
    highlightStore.update(cur.id, cur.color, live.current.note).catch((e) => showToast(String(e), 'error'));
    if (close) onClose();
  };
  // Escape or a press outside keeps a changed note.
  const dismiss = () => {
    const cur = live.current.h;
    if (cur && live.current.note !== cur.note) save(true);
    else onClose();
  };
  return (
    <Popover anchor={anchor} label={t('annotations.editHighlight')} className="an-editor" onClose={dismiss}>
      <div className="an-editor-tools">
        <ColorSwatches value={h.color} onPick={(c) => {
          highlightStore.update(h.id, c, h.note).catch((e) => showToast(String(e), 'error'));
        }} />
        <span className="an-divider" />
        <IconButton icon="copy" label={t('annotations.copy')}
          onClick={() => void copyText(t, h.note.trim() ? `${h.text}\n\n${h.note}` : h.text)} />
        <IconButton icon="trash" label={t('annotations.deleteHighlight')} onClick={() => {
          onClose();
          highlightStore.remove(h.id).then(() => showToast(t('annotations.deleted'), 'info'), (e) => showToast(String(e), 'error'));
        }} />
      </div>
      <textarea rows={3} value={note} placeholder={t('annotations.memoPlaceholder')} aria-label={t('annotations.memo')}
        onChange={(e) => setNote(e.target.value)}
        onKeyDown={(e) => {
          if (saveKey(e)) {
            e.preventDefault();
            save(true);
          }
        }} />
      <div className="an-pop-foot">
        <span className="an-hint">{t('annotations.memoHint')}</span>
        <Button variant="primary" disabled={note === h.note} onClick={() => save(true)}>{t('annotations.save')}</Button>
      </div>
    </Popover>
  );
}

function PopHead({ title, onClose }: { title: ReactNode; onClose: () => void }) {
  const t = useT();
  return (
    <header className="an-pop-head">
      <div className="an-pop-title">{title}</div>
      <IconButton icon="close" label={t('annotations.close')} onClick={onClose} />
    </header>
  );
}

function Skeleton({ lines, label }: { lines: number; label: string }) {
  return (
    <div className="an-skeleton" role="status" aria-label={label}>
      {Array.from({ length: lines }, (_, i) => <span key={i} />)}
    </div>
  );
}

/** The definition saved with a word: the first local entry, else the first online one. */
export function vocabDefinition(local: DictEntry[], online: OnlineDefinitionEntry[]): string {
  if (local.length > 0) return partsToText(local[0].parts);
  if (online.length > 0) {
    const o = online[0];
    const defs = partsToText(o.definitions.map((d) => ({ kind: 'html' as const, body: d.html })));
    return `${o.partOfSpeech ? `(${o.partOfSpeech}) ` : ''}${defs}`;
  }
  return '';
}

/** What an empty lookup says: that the word is unknown, or what kept the online dictionary from answering. */
export function emptyLookupText(t: (key: string, params?: Record<string, string>) => string, onlineError: string | null, haveDicts: boolean) {
  if (onlineError === null) return t('annotations.dictNone');
  if (onlineError === 'network') return t(haveDicts ? 'annotations.dictMissOffline' : 'annotations.dictOffline');
  return t('annotations.dictOnlineFailed', { error: onlineError });
}

function LookupPopup({ word: raw, sentence, anchor, bookId, onClose }: {
  word: string; sentence: string; anchor: AnchorRect; bookId: string; onClose: () => void;
}) {
  const t = useT();
  const online = useUiSettings().annotations.onlineDictionary !== false;
  const word = cleanLookupWord(raw);
  const [local, setLocal] = useState<DictEntry[] | null>(null);
  const [web, setWeb] = useState<OnlineDefinitionEntry[] | null>(null);
  const [webError, setWebError] = useState<string | null>(null);
  const [haveDicts, setHaveDicts] = useState(false);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    let live = true;
    setLocal(null);
    setWeb(online ? null : []);
    setWebError(null);
    setSaved(false);
    annotationsApi.dictLookup(word).then(
      (r) => live && setLocal(Array.isArray(r) ? (r as unknown as DictEntry[]) : []),
      () => live && setLocal([]),
    );
    if (online) {
      annotationsApi.defineOnline(word).then(
        (body) => live && setWeb(typeof body === 'string' && body ? parseOnlineDefinitions(body, word) : []),
        (e) => {
          if (!live) return;
          setWeb([]);
          setWebError(String(e));
        },
      );
      // Whether to suggest adding an offline dictionary when the online one is out of reach.
      annotationsApi.dictList().then(
        (r) => live && setHaveDicts(Array.isArray(r) && (r as DictInfo[]).some((d) => d.enabled)),
        () => live && setHaveDicts(false),
      );
    }
    return () => {
      live = false;
    };
  }, [word, online]);

  const loading = local === null || web === null;
  const addVocab = () => {
    annotationsApi.vocabAdd(word, sentence, vocabDefinition(local ?? [], web ?? []), bookId).then(() => {
      setSaved(true);
      showToast(t('annotations.vocabAdded', { word }), 'success');
    }, (e) => showToast(String(e), 'error'));
  };
  return (
    <Popover anchor={anchor} label={t('annotations.dictionary')} className="an-dict" onClose={onClose}>
      <PopHead title={<strong className="an-dict-word">{word}</strong>} onClose={onClose} />
      <div className="an-pop-body">
        {loading ? <Skeleton lines={3} label={t('annotations.loading')} /> : null}
        {(local ?? []).map((e, i) => (
          <section key={`l${i}`} className="an-dict-entry">
            <div className="an-dict-source">
              <span>{e.dict}</span>
              {e.word.toLowerCase() !== word.toLowerCase() ? <span className="an-badge">{e.word}</span> : null}
            </div>
            {e.parts.map((p, k) => p.kind === 'html'
              ? <div key={k} className="an-dict-html" dangerouslySetInnerHTML={{ __html: sanitizeDefinitionHtml(p.body) }} />
              : p.kind === 'phonetic'
                ? <div key={k} className="an-dict-phonetic">[{p.body}]</div>
                : <pre key={k} className="an-dict-pre">{p.body}</pre>)}
          </section>
        ))}
        {(web ?? []).map((e, i) => (
          <section key={`o${i}`} className="an-dict-entry">
            <div className="an-dict-source">
              <span>{e.language}</span>
              {e.partOfSpeech ? <span className="an-badge">{e.partOfSpeech}</span> : null}
            </div>
            <ol>
              {e.definitions.map((d, k) => (
                <li key={k}>
                  <span dangerouslySetInnerHTML={{ __html: d.html }} />
                  {d.examples.map((x, j) => <div key={j} className="an-dict-example">{x}</div>)}
                </li>
              ))}
            </ol>
          </section>
        ))}
        {!loading && (local ?? []).length === 0 && (web ?? []).length === 0 ? (
          <p className="an-muted">{emptyLookupText(t, webError, haveDicts)}</p>
        ) : null}
        {(web ?? []).length > 0 ? <p className="an-attrib">{t('annotations.wiktionaryAttrib')}</p> : null}
      </div>
      <div className="an-pop-foot">
        <Button variant="ghost" icon="external" onClick={() => {
          annotationsApi.openUrl(webDictionaryUrl(word)).catch(() => showToast(t('annotations.openFailed'), 'error'));
        }}>{t('annotations.webDictionary')}</Button>
        <Button variant="primary" icon={saved ? 'check' : 'plus'} disabled={loading || saved} onClick={addVocab}>
          {t(saved ? 'annotations.vocabSaved' : 'annotations.addVocab')}
        </Button>
      </div>
    </Popover>
  );
}

function TranslatePopup({ text, anchor, onClose }: { text: string; anchor: AnchorRect; onClose: () => void }) {
  const t = useT();
  const to = useUiSettings().annotations.translateTo || 'ko';
  const [result, setResult] = useState<TranslateResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    setResult(null);
    setError(null);
    annotationsApi.translate(text.slice(0, 4000), to).then(
      (r) => live && setResult(r as unknown as TranslateResult),
      (e) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, [text, to]);
  const title = result
    ? <span>{t(languageNameKey(result.from))} → {t(languageNameKey(result.to))}</span>
    : <span>{t('annotations.translate')}</span>;
  return (
    <Popover anchor={anchor} label={t('annotations.translate')} className="an-translate" onClose={onClose}>
      <PopHead title={title} onClose={onClose} />
      <div className="an-pop-body">
        <p className="an-source">{text.length > 240 ? `${text.slice(0, 240)}…` : text}</p>
        {result ? <p className="an-translated">{result.text}</p>
          : error !== null ? <p className="an-muted">{t(error === 'network' ? 'annotations.translateOffline' : 'annotations.translateFailed')}</p>
            : <Skeleton lines={2} label={t('annotations.loading')} />}
      </div>
      <div className="an-pop-foot">
        {result ? <span className="an-attrib">{t('annotations.myMemoryAttrib')}</span> : <span className="an-attrib" />}
        <Button variant="ghost" icon="copy" disabled={!result} onClick={() => result && void copyText(t, result.text)}>{t('annotations.copy')}</Button>
      </div>
    </Popover>
  );
}

