// What the panel shows until the chosen service can be used: what the assistant does, the
// first-use setup card, and what is sent.
import { lazy, Suspense } from 'react';
import { Icon } from '../../controls/icons';
import { useT } from '../../i18n';

const AiSetup = lazy(() => import('../settings/AiSetup').then((m) => ({ default: m.AiSetup })));

export function Onboarding() {
  const t = useT();
  return (
    <div className="ai-panel ai-onboard">
      <span className="ai-onboard-mark" aria-hidden="true"><Icon name="sparkle" size={28} /></span>
      <h3>{t('ai.onboard.title')}</h3>
      <p className="ai-lead">{t('ai.onboard.body')}</p>
      <Suspense fallback={<span className="spinner small" />}>
        <AiSetup />
      </Suspense>
      <p className="ai-onboard-privacy"><Icon name="lock" size={14} />{t('ai.privacy.short')}</p>
    </div>
  );
}
