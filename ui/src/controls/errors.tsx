// Interface failures end up in the back end's log; a failing screen is replaced by a card.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { redactToken } from '../connect/remote';
import { appApi } from '../frame/api';
import { t } from '../i18n';
import { uiSettings } from '../stores/settings';
import { Button } from './controls';
import { Icon } from './icons';
import { showToast } from './toasts';

export const LOG_MESSAGE_LIMIT = 8000;

export function logFrontend(level: string, message: string) {
  try {
    // A phone address in a failure text would put its access token into the log.
    appApi.logFrontend(level, [...redactToken(message)].slice(0, LOG_MESSAGE_LIMIT).join('')).catch(() => {});
  } catch {
    // the bridge itself is gone; nothing left to tell
  }
}

function asError(e: unknown): Error {
  if (e instanceof Error) return e;
  const err = new Error(typeof e === 'string' ? e : (() => {
    try {
      return JSON.stringify(e) ?? String(e);
    } catch {
      return String(e);
    }
  })());
  err.stack = '';
  return err;
}

/** Name and message, the stack, and the component stack, one part per line group. */
export function errorText(e: unknown, info?: { componentStack?: string | null }): string {
  const err = asError(e);
  return [`${err.name}: ${err.message}`, err.stack ?? '', info?.componentStack ?? ''].join('\n');
}

let installed = false;
export function installWindowErrorLogging() {
  if (installed) return;
  installed = true;
  window.addEventListener('unhandledrejection', (e) => {
    logFrontend('error', `[unhandledrejection] ${errorText(e.reason)}`);
  });
  window.addEventListener('error', (e) => {
    logFrontend('error', `[error] ${errorText(e.error ?? e.message)}`);
  });
}

const q = (v: unknown) => (v === undefined || v === null ? '?' : String(v));

export async function diagnosticsText(detail?: string): Promise<string> {
  let d: Record<string, unknown> = {};
  try {
    d = (await appApi.diagnostics()) ?? {};
  } catch {
    d = {};
  }
  const s = uiSettings();
  const lang = document.documentElement.lang || '?';
  const lines = [
    'Orvel Reader diagnostics',
    `time: ${new Date().toISOString()}`,
    `app: ${q(d.appVersion)}${d.portable === true ? ' (portable)' : ''}`,
    `os: ${typeof d.os === 'string' ? d.os : navigator.userAgent}`,
    `webview2: ${q(d.webview)}`,
    `ui locale: ${lang} (setting: ${s.locale}, backend: ${q(d.locale)})`,
    `theme: ${s.theme}${s.ui.highContrast ? ' + high contrast' : ''}, ui scale: ${s.ui.scale}`,
    `screen: ${window.screen?.width ?? '?'}x${window.screen?.height ?? '?'} @${window.devicePixelRatio}`,
    `library: ${q(d.books)} books, ${q(d.folders)} folders`,
  ];
  if (detail) lines.push('', '--- error ---', detail);
  const tail = Array.isArray(d.logTail) ? (d.logTail as unknown[]).map(String) : [];
  if (tail.length > 0) lines.push('', `--- log (last ${tail.length} lines) ---`, ...tail);
  return lines.join('\n');
}

export async function copyDiagnostics(detail?: string) {
  const text = await diagnosticsText(detail);
  await navigator.clipboard.writeText(text);
}

interface CrashProps {
  variant: 'page' | 'reader';
  resetKey?: unknown;
  onLeave?: () => void;
  children: ReactNode;
}

export class CrashBoundary extends Component<CrashProps, { detail: string | null; key: unknown }> {
  state = { detail: null as string | null, key: this.props.resetKey };

  static getDerivedStateFromProps(props: CrashProps, state: { detail: string | null; key: unknown }) {
    if (props.resetKey !== state.key) return { detail: null, key: props.resetKey };
    return null;
  }

  static getDerivedStateFromError() {
    return { detail: '' };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    const detail = errorText(error, info);
    this.setState({ detail });
    logFrontend('error', `[${this.props.variant}] ${detail}`);
  }

  render() {
    if (this.state.detail === null) return this.props.children;
    const reader = this.props.variant === 'reader';
    const detail = this.state.detail;
    return (
      <div className={`crash-card-wrap${reader ? ' crash-reader' : ''}`}>
        <div className="crash-card" role="alert">
          <div className="crash-icon"><Icon name="info" size={28} /></div>
          <h2>{t(reader ? 'crash.readerTitle' : 'crash.pageTitle')}</h2>
          <p>{t(reader ? 'crash.readerBody' : 'crash.pageBody')}</p>
          <div className="crash-actions">
            <Button variant="primary" icon="refresh" onClick={() => this.setState({ detail: null })}>
              {t('crash.retry')}
            </Button>
            {this.props.onLeave ? (
              <Button onClick={this.props.onLeave}>{t('crash.toLibrary')}</Button>
            ) : null}
            <Button variant="ghost" icon="copy" onClick={() => {
              copyDiagnostics(detail).then(
                () => showToast(t('diag.copied'), 'success'),
                () => showToast(t('diag.copyFailed'), 'error'),
              );
            }}>
              {t('crash.copyDiag')}
            </Button>
          </div>
        </div>
      </div>
    );
  }
}

export class SilentBoundary extends Component<{ name: string; children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    logFrontend('error', `[${this.props.name}] ${errorText(error, info)}`);
  }

  render() {
    return this.state.failed ? null : this.props.children;
  }
}
