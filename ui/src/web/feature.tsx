// The import area in the frame: the Discover page, the palette commands that bring books and
// articles in, and the background feed checks.
import { lazy, useEffect } from 'react';
import { showToast } from '../controls/toasts';
import type { FeatureDefinition } from '../frame/features';
import { setCorePage } from '../frame/pages';
import { t } from '../i18n';
import { uiSettings } from '../stores/settings';
import { openDiscoverTab } from './discover/tabs';
import { checkFeeds, startAutoFeedChecks } from './feeds';

setCorePage('discover', lazy(() => import('./Discover')));

const hasFeedSource = () =>
  (uiSettings().sources as unknown[]).some((s) => typeof s === 'object' && s !== null && (s as { kind?: unknown }).kind === 'feed');

export async function runFeedCheckCommand() {
  if (!hasFeedSource()) {
    showToast(t('imp.noFeeds'), 'info');
    openDiscoverTab('opds');
    return;
  }
  const total = await checkFeeds();
  if (total > 0) showToast(t('imp.feedNew', { count: total }), 'success');
  else showToast(t('imp.feedNothingNew'), 'info');
}

function FeedChecks() {
  useEffect(() => startAutoFeedChecks(), []);
  return null;
}

export const importFeature: FeatureDefinition = {
  id: 'import',
  commands: [
    {
      id: 'add-files', icon: 'file-plus', label: 'imp.cmd.addFiles', keywords: 'add open file import 파일 열기 추가 가져오기',
      run: () => void import('../library/flows').then((m) => m.addFilesFlow()),
    },
    {
      id: 'web-save', icon: 'link', label: 'imp.cmd.webSave', keywords: 'web page article url save 웹 기사 링크 저장',
      run: () => openDiscoverTab('link'),
    },
    {
      id: 'feed-add', icon: 'rss', label: 'imp.cmd.feedAdd', keywords: 'rss atom feed blog subscribe 피드 구독 블로그',
      run: () => openDiscoverTab('opds'),
    },
    {
      id: 'feed-check', icon: 'refresh', label: 'imp.cmd.feedCheck', keywords: 'rss feed check new 피드 새 글 확인',
      run: () => void runFeedCheckCommand(),
    },
  ],
  Mount: FeedChecks,
};
