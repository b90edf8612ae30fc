// The settings page's section of the assistant: the service, its key and address, the models, the
// local servers found on this PC, the monthly budget with this month's usage, and clearing the
// saved results.
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { Button, ProgressBar, Slider } from '../../controls/controls';
import { Icon } from '../../controls/icons';
import { showToast } from '../../controls/toasts';
import { formatters, uiLanguage, useT } from '../../i18n';
import { openExternal } from '../../reader/links';
import { updateUiSettings, useUiSettings } from '../../stores/settings';
import { aiApi } from '../api';
import { activeProviderId, providerConfig, saveProviderConfig, selectProvider } from '../config';
import { useProviders } from '../providers';
import { formatUsd, refreshAiStatus, setAiStatus, useAiStatus } from '../status';
import type { AiStatus, LocalServer, ModelCaps, ModelInfo, ProviderConfig, ProviderInfo } from '../types';
import { CapBadge } from './CapBadge';
import {
  budgetShare, contextThousands, getKeyText, monthName, providerGroups, providerName, savedBaseUrl, SETUP_IDS, suggestedModels,
  usageFigures,
} from './display';
import { KeyForm, KeySteps } from './KeyForm';
import { ModelPicker } from './ModelPicker';
import { AiField, ProviderGroup, ProviderMark } from './parts';
import './settings.css';

const errorText = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));
/** How many of a found server's models are offered as buttons. */
const SERVER_MODELS_SHOWN = 12;
const EXAMPLE_BASE = 'https://…/v1';

export function AiSettings() {
  const tr = useT();
  const settings = useUiSettings();
  const catalogue = useProviders();
  const status = useAiStatus();
  const activeId = activeProviderId(settings);
  const entry = catalogue?.find((p) => p.id === activeId) ?? null;
  const keyed = useMemo(() => new Set(status?.keys?.map((k) => k.provider) ?? []), [status]);
  const groups = useMemo(() => (catalogue ? providerGroups(catalogue) : null), [catalogue]);

  return (
    <div className="ai-settings" id="set-ai">
      <div className="ai-block">
        <div className="ai-field-label">{tr('ai.provider.label')}</div>
        {groups ? (
          <>
            <div className="ai-group-title">{tr('ai.provider.cloud')}</div>
            <ProviderGroup label={tr('ai.provider.cloud')} entries={groups.cloud} activeId={activeId} keyed={keyed}
              onPick={(id) => void selectProvider(id)} />
            <MoreGroup entries={groups.more} activeId={activeId} keyed={keyed} />
            <LocalGroup entries={groups.local} activeId={activeId} keyed={keyed} catalogue={catalogue!} />
          </>
        ) : <div className="ai-loading" />}
      </div>
      {entry ? <ProviderSetup key={entry.id} entry={entry} status={status} keyed={keyed.has(entry.id)} /> : null}
      <BudgetAndUsage status={status} budget={settings.ai.monthlyBudgetUsd} />
    </div>
  );
}

function MoreGroup({ entries, activeId, keyed }: { entries: ProviderInfo[]; activeId: string; keyed: Set<string> }) {
  const tr = useT();
  const [open, setOpen] = useState(() => entries.some((p) => p.id === activeId));
  if (entries.length === 0) return null;
  return (
    <details className="ai-more" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary className="ai-group-title ai-more-title">
        <Icon name="chevron-right" size={14} className="ai-more-chevron" />
        {tr('ai.provider.more')}
      </summary>
      <ProviderGroup label={tr('ai.provider.more')} entries={entries} activeId={activeId} keyed={keyed}
        onPick={(id) => void selectProvider(id)} />
    </details>
  );
}

function LocalGroup({ entries, activeId, keyed, catalogue }: {
  entries: ProviderInfo[]; activeId: string; keyed: Set<string>; catalogue: ProviderInfo[];
}) {
  const tr = useT();
  const [probing, setProbing] = useState(false);
  const [found, setFound] = useState<LocalServer[] | null>(null);

  const probe = async () => {
    setProbing(true);
    try {
      const servers = await aiApi.probeLocal();
      setFound(servers);
      if (servers.length === 0) showToast(tr('ai.local.noneFound'), 'info');
    } catch (e) {
      showToast(errorText(e), 'error');
    } finally {
      setProbing(false);
    }
  };

  const use = (server: LocalServer, model: string) => {
    const def = catalogue.find((p) => p.id === server.provider)?.baseUrl ?? '';
    saveProviderConfig(server.provider, { model, baseUrl: savedBaseUrl(server.baseUrl, def) });
    void selectProvider(server.provider);
    showToast(tr('ai.local.using', { model: model || '—', name: server.name }), 'success');
  };

  return (
    <>
      <div className="ai-group-head">
        <div className="ai-group-title">{tr('ai.provider.localGroup')}</div>
        <Button variant="ghost" icon="search" className="ai-find-local" disabled={probing} onClick={() => void probe()}>
          {tr(probing ? 'ai.local.searching' : 'ai.local.find')}
        </Button>
      </div>
      <ProviderGroup label={tr('ai.provider.localGroup')} entries={entries} activeId={activeId} keyed={keyed}
        onPick={(id) => void selectProvider(id)} />
      {found && found.length > 0 ? (
        <ul className="ai-found">
          {found.map((s) => (
            <li key={`${s.provider}|${s.baseUrl}`} className="ai-server">
              <div className="ai-server-head">
                <Icon name="check" size={16} className="ai-server-ok" />
                <span className="ai-server-name">{s.name}</span>
                <span className="ai-server-url">{s.baseUrl}</span>
                <span className="ai-server-count">{tr('ai.local.models', { count: s.models.length })}</span>
                <Button variant="primary" className="ai-server-use" disabled={s.models.length === 0}
                  onClick={() => use(s, s.models[0]?.id ?? '')}>{tr('ai.local.use')}</Button>
              </div>
              {s.models.length > 0 ? (
                <div className="ai-server-models">
                  {s.models.slice(0, SERVER_MODELS_SHOWN).map((m) => (
                    <button key={m.id} type="button" className="ai-chip" onClick={() => use(s, m.id)}>{m.label || m.id}</button>
                  ))}
                </div>
              ) : null}
            </li>
          ))}
        </ul>
      ) : null}
    </>
  );
}

/** The configuration block of the chosen service (mounted anew for each service). */
function ProviderSetup({ entry, status, keyed }: { entry: ProviderInfo; status: AiStatus | null; keyed: boolean }) {
  const tr = useT();
  const settings = useUiSettings();
  const config = providerConfig(entry.id, settings);
  const name = providerName(entry);
  const ready = !entry.needsKey || keyed;

  const [models, setModels] = useState<ModelInfo[]>([]);
  const [loading, setLoading] = useState(false);
  const [listError, setListError] = useState('');
  const [caps, setCaps] = useState<ModelCaps | null>(null);
  const [testing, setTesting] = useState(false);
  const [reloads, setReloads] = useState(0);
  const listRun = useRef(0);
  const capsRun = useRef(0);

  useEffect(() => {
    const mine = ++listRun.current;
    setModels([]);
    setCaps(null);
    setListError('');
    if (entry.needsKey && !keyed) {
      setModels(suggestedModels(entry));
      setLoading(false);
      return;
    }
    if (!config.baseUrl && !entry.baseUrl) {
      setLoading(false);
      return;
    }
    setLoading(true);
    aiApi.listModels(entry.id, config.baseUrl).then(
      (list) => {
        if (mine !== listRun.current) return;
        setModels(list);
        setLoading(false);
        if (!providerConfig(entry.id).model && list.length > 0) {
          const model = list.some((m) => m.id === entry.defaultModel) ? entry.defaultModel : list[0].id;
          saveProviderConfig(entry.id, { model });
        }
      },
      (e) => {
        if (mine !== listRun.current) return;
        setModels(suggestedModels(entry));
        setListError(errorText(e));
        setLoading(false);
      },
    );
    return () => {
      listRun.current++;
    };
  }, [entry, config.baseUrl, keyed, reloads]);

  // A reload of the list clears the capabilities too, so they are asked for again after it.
  useEffect(() => {
    const mine = ++capsRun.current;
    if (!config.model) {
      setCaps(null);
      return;
    }
    aiApi.modelCaps(entry.id, config.model, config.baseUrl).then(
      (c) => {
        if (mine === capsRun.current) setCaps(c);
      },
      () => {
        if (mine === capsRun.current) setCaps(null);
      },
    );
    return () => {
      capsRun.current++;
    };
  }, [entry, config.model, config.baseUrl, keyed, reloads]);

  const visionModels = useMemo(() => models.filter((m) => m.vision !== false), [models]);

  const test = async () => {
    setTesting(true);
    try {
      showToast(await aiApi.testKey(entry.id, config.baseUrl), 'success');
    } catch (e) {
      showToast(errorText(e), 'error');
    } finally {
      setTesting(false);
    }
  };

  const removeKey = async () => {
    try {
      setAiStatus(await aiApi.setKey(null, entry.id));
      showToast(tr('ai.key.removed'), 'info');
    } catch (e) {
      showToast(errorText(e), 'error');
    }
  };

  const keyHint = status?.keys?.find((k) => k.provider === entry.id)?.hint
    ?? (status?.provider === entry.id ? status.keyHint : null) ?? '';
  const setupEntry = (SETUP_IDS as readonly string[]).includes(entry.id);
  const vision = caps ? caps.vision : entry.vision;

  return (
    <div className="ai-config" data-provider={entry.id}>
      <div className="ai-config-head">
        <ProviderMark entry={entry} large />
        <div className="ai-config-title">
          <div className="ai-config-name">{name}</div>
          <div className="ai-caps">
            <CapBadge label={tr('ai.cap.streaming')} on />
            <CapBadge label={tr('ai.cap.vision')} on={vision} />
            <CapBadge label={tr('ai.cap.structured')} on={entry.json !== 'prompt'} />
            {entry.local ? <CapBadge label={tr('ai.cap.localFree')} on free />
              : <CapBadge label={tr('ai.cap.paid')} on={!!caps?.price} />}
            {caps && typeof caps.context === 'number' && caps.context > 0
              ? <CapBadge label={tr('ai.cap.context', { k: contextThousands(caps.context) })} on /> : null}
          </div>
        </div>
      </div>

      {entry.needsKey ? (
        <AiField label={tr('ai.key.labelFor', { provider: name })} hint={tr('ai.key.hintGeneric')}>
          {keyed ? (
            <div className="ai-key-stored">
              <Icon name="lock" size={16} />
              <span className="ai-key-hint">{keyHint}</span>
              <Button variant="ghost" onClick={() => void removeKey()}>{tr('ai.key.remove')}</Button>
            </div>
          ) : <KeyForm provider={entry} />}
          {keyed ? (
            <details className="ai-replace">
              <summary><Icon name="chevron-right" size={14} className="ai-more-chevron" />{tr('ai.key.replace')}</summary>
              <KeyForm compact provider={entry} />
            </details>
          ) : <KeySteps entry={entry} />}
          {entry.keyUrl && (keyed || !setupEntry) ? (
            <button type="button" className="link-btn ai-key-link" onClick={() => openExternal(entry.keyUrl)}>
              <Icon name="external" size={14} />{getKeyText(name)}
            </button>
          ) : null}
        </AiField>
      ) : null}

      {entry.editBase || entry.local ? <BaseField entry={entry} config={config} /> : null}

      {entry.id === 'compatible' ? (
        <AiField label={tr('ai.key.optional')} hint={tr('ai.key.optionalHint')}>
          {keyed ? (
            <div className="ai-key-stored">
              <Icon name="lock" size={16} />
              <span className="ai-key-hint">{keyHint}</span>
              <Button variant="ghost" onClick={() => void removeKey()}>{tr('ai.key.remove')}</Button>
            </div>
          ) : <KeyForm compact provider={entry} />}
        </AiField>
      ) : null}

      <div className="ai-models">
        <ModelPicker label={tr('ai.model')} hint={tr(entry.local ? 'ai.model.hintLocal' : 'ai.model.hintGeneric')}
          value={config.model} models={models} loading={loading}
          onChange={(model) => saveProviderConfig(entry.id, { model })} />
        <ModelPicker label={tr('ai.vision.label')} hint={tr('ai.vision.hint')} value={config.visionModel}
          models={visionModels} loading={loading} optional
          onChange={(visionModel) => saveProviderConfig(entry.id, { visionModel })} />
      </div>
      {listError ? <p className="ai-note warn" role="alert">{listError}</p> : null}
      {caps?.price ? (
        <p className="ai-note ai-price">
          {tr('ai.price', { input: formatters.number(caps.price.input), output: formatters.number(caps.price.output) })}
        </p>
      ) : null}

      <div className="ai-actions">
        <Button icon="refresh" disabled={!ready || loading} onClick={() => setReloads((n) => n + 1)}>
          {tr(loading ? 'ai.model.loading' : 'ai.model.refresh')}
        </Button>
        <Button variant="primary" disabled={!ready || testing} onClick={() => void test()}>
          {tr(testing ? 'ai.key.testing' : 'ai.test.button')}
        </Button>
      </div>

      {entry.needsKey ? (
        status?.secure === false
          ? <p className="ai-note warn">{tr('ai.key.insecure')}</p>
          : <p className="ai-note">{tr('ai.key.secure')}</p>
      ) : <p className="ai-note">{tr('ai.key.none')}</p>}

      <div className={`ai-privacy${entry.local ? ' local' : ''}`}>
        <Icon name={entry.local ? 'lock' : 'info'} size={18} />
        <div>
          <div className="ai-privacy-title">{tr(entry.local ? 'ai.privacy.localTitle' : 'ai.privacy.title')}</div>
          <p>{entry.local ? tr('ai.privacy.localBody') : tr('ai.privacy.cloudBody', { provider: name })}</p>
        </div>
      </div>
    </div>
  );
}

function BaseField({ entry, config }: { entry: ProviderInfo; config: ProviderConfig }) {
  const tr = useT();
  const id = useId();
  const [text, setText] = useState(config.baseUrl);
  useEffect(() => setText(config.baseUrl), [config.baseUrl]);

  const commit = () => {
    const saved = savedBaseUrl(text, entry.baseUrl);
    setText(saved);
    if (saved !== config.baseUrl) saveProviderConfig(entry.id, { baseUrl: saved });
  };

  const hint = entry.id === 'compatible' ? tr('ai.base.hintCustom') : tr('ai.base.hint', { url: entry.baseUrl });
  return (
    <AiField label={tr('ai.base.label')} hint={hint} htmlFor={id}>
      <input id={id} className="set-input ai-base-input" type="url" value={text} spellCheck={false} autoComplete="off"
        placeholder={entry.baseUrl || EXAMPLE_BASE}
        onChange={(e) => setText(e.target.value)}
        onBlur={commit}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === 'Enter') commit();
        }} />
    </AiField>
  );
}

function BudgetAndUsage({ status, budget }: { status: AiStatus | null; budget: number }) {
  const tr = useT();
  const figures = usageFigures(status);
  const share = budgetShare(figures.total, budget);
  const over = budget > 0 && figures.total >= budget;
  const [clearing, setClearing] = useState(false);

  const clear = async () => {
    setClearing(true);
    try {
      await aiApi.clearCache(null);
      showToast(tr('ai.cache.cleared'), 'info');
    } catch (e) {
      showToast(errorText(e), 'error');
    } finally {
      setClearing(false);
    }
  };

  return (
    <>
      <div className="ai-block ai-budget">
        <div className="ai-budget-text">
          <div className="ai-field-label">{tr('ai.budget')}</div>
          <div className="ai-field-hint">{tr('ai.budget.hintGeneric')}</div>
        </div>
        <Slider value={budget} min={0} max={100} step={1} label={tr('ai.budget')}
          format={(v) => (v === 0 ? tr('ai.budget.none') : `$${v}`)}
          onChange={(v) => updateUiSettings({ ai: { monthlyBudgetUsd: v } })} />
      </div>
      <div className={`ai-usage${over ? ' over' : ''}`}>
        <div className="ai-usage-head">
          <span className="ai-usage-month">{tr('ai.usage.month', { month: monthName(status?.month ?? '', uiLanguage()) })}</span>
          <span className="ai-usage-total">{formatUsd(figures.total)}{budget > 0 ? ` / $${budget}` : ''}</span>
        </div>
        {share !== null ? <ProgressBar value={share} label={tr('ai.budget')} /> : null}
        <div className="ai-usage-meta">
          <span>{tr('ai.usage.meta', { requests: formatters.number(figures.requests), tokens: formatters.number(figures.tokens) })}</span>
          <button type="button" className="link-btn" onClick={() => void refreshAiStatus()}>{tr('ai.usage.refresh')}</button>
        </div>
        <p className="ai-note">{tr(figures.unpriced ? 'ai.usage.estimateUnpriced' : 'ai.usage.estimate')}</p>
      </div>
      <div className="ai-block ai-cache">
        <Button icon="trash" disabled={clearing} onClick={() => void clear()}>{tr('ai.cache.clear')}</Button>
      </div>
    </>
  );
}
