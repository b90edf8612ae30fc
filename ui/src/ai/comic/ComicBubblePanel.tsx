// The comic panel "AI Bubble Translation": translates the speech bubbles of the visible pages,
// lists the translations, and switches the overlay and translating as the pages turn.
import { Button, Switch } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { formatters, useT } from '../../i18n';
import type { ReaderContext } from '../../reader/overlays';
import { updateUiSettings, useUiSettings } from '../../stores/settings';
import { KeyForm } from '../settings/KeyForm';
import { formatUsd, useAiStatus } from '../status';
import { bubbleStore, type BubbleState } from './bubbleStore';
import { contextPage, useStoredResults, useVisiblePages } from './hooks';
import './bubbles.css';

const NOTHING: Pick<BubbleState, 'pages' | 'busy' | 'errors' | 'spent'> = {
  pages: new Map(), busy: new Set(), errors: new Map(), spent: { tokens: 0, cost: 0 },
};

export function ComicBubblePanel({ ctx }: { ctx: ReaderContext }) {
  const t = useT();
  const bookId = ctx.opened.book.id;
  const pages = useVisiblePages(ctx);
  useStoredResults(bookId, pages);
  const status = useAiStatus();
  const settings = useUiSettings();
  const store = bubbleStore.use();
  const state = store.bookId === bookId ? store : NOTHING;

  if (status && !status.hasKey) {
    return (
      <div className="aib-panel aib-onboard">
        <span className="aib-mark"><Icon name="translate" size={28} /></span>
        <h3>{t('ai.comic.onboardTitle')}</h3>
        <p>{t('ai.onboard.body')}</p>
        <KeyForm compact />
      </div>
    );
  }

  const busy = pages.some((p) => state.busy.has(p));
  const done = pages.filter((p) => state.pages.has(p));
  const bubbles = pages.flatMap((p) => state.pages.get(p)?.bubbles ?? []);
  const errors = pages.flatMap((p) => {
    const e = state.errors.get(p);
    return e ? [{ page: p, text: e }] : [];
  });
  const translate = (refresh: boolean) => {
    const model = settings.ai.model;
    for (const p of pages) void bubbleStore.translatePage(bookId, p, model, refresh);
  };

  return (
    <div className="aib-panel">
      <p className="aib-lead">{t('ai.comic.lead')}</p>
      <Button variant="primary" className="aib-go" disabled={busy} aria-busy={busy || undefined}
        onClick={() => {
          bubbleStore.setShow(true);
          translate(false);
        }}>
        {busy ? <><span className="aib-spinner" aria-hidden="true" />{t('ai.comic.working')}</> : (
          <><Icon name="translate" size={16} />{t('ai.comic.translate', { page: contextPage(ctx) + 1 })}</>
        )}
      </Button>
      <div className="aib-switches">
        <label className="aib-row">
          <span>{t('ai.comic.show')}</span>
          <Switch checked={store.show} label={t('ai.comic.show')} onChange={(v) => bubbleStore.setShow(v)} />
        </label>
        <label className="aib-row">
          <span>{t('ai.comic.auto')}</span>
          <Switch checked={settings.ai.autoBubbles} label={t('ai.comic.auto')}
            onChange={(v) => updateUiSettings({ ai: { autoBubbles: v } })} />
        </label>
        {settings.ai.autoBubbles ? <p className="aib-note">{t('ai.comic.autoNote')}</p> : null}
      </div>
      {errors.map((e) => <p key={e.page} className="aib-error" role="alert">{e.text}</p>)}
      {bubbles.length > 0 ? (
        <ol className="aib-list">
          {bubbles.map((b, i) => (
            <li key={i}>
              <span className="aib-num">{i + 1}</span>
              <div className="aib-texts">
                <span className="aib-translation">{b.translation}</span>
                {b.text && b.text !== b.translation ? <span className="aib-source">{b.text}</span> : null}
              </div>
            </li>
          ))}
        </ol>
      ) : done.length === pages.length && pages.length > 0 ? (
        <p className="aib-none">{t('ai.comic.none')}</p>
      ) : null}
      {done.length > 0 && !busy ? (
        <Button variant="ghost" icon="refresh" className="aib-again" onClick={() => translate(true)}>{t('ai.regenerate')}</Button>
      ) : null}
      {state.spent.tokens > 0 ? (
        <p className="aib-footer">
          {t('ai.footer.usage', { tokens: formatters.number(state.spent.tokens), cost: formatUsd(state.spent.cost) })}
        </p>
      ) : null}
    </div>
  );
}

