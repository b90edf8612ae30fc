// The Discover page: the wiki library and the public-domain catalogue searches, the user's own
// catalogues and feeds, and adding from a link.
import { useEffect, useState } from 'react';
import { tabListKeys } from '../controls/controls';
import { Icon } from '../controls/icons';
import { useT } from '../i18n';
import { CatalogueBrowser } from './catalogue/CatalogueBrowser';
import { LinkTab } from './link/LinkTab';
import { gutenbergCatalogue, wikisourceCatalogue } from './discover/catalogues';
import { SearchTab } from './discover/SearchTab';
import { DISCOVER_TABS, firstTab, onTabRequest, pendingLinkUrl, rememberTab, takeLinkUrl, type DiscoverTab } from './discover/tabs';
import './discover/discover.css';

export { openDiscoverTab } from './discover/tabs';
export { DiscoverBookCard } from './discover/DiscoverBookCard';
export { downloadFileName, primaryFormat, urlExtension } from './discover/files';

const TAB_LOOK: Record<DiscoverTab, { label: string; icon: string }> = {
  wikisource: { label: 'discover.tabWikisource', icon: 'book' },
  gutenberg: { label: 'discover.tabGutenberg', icon: 'globe' },
  opds: { label: 'discover.tabOpds', icon: 'globe' },
  link: { label: 'discover.tabLink', icon: 'link' },
};

/** The link tab takes a handed-over address once, on its mount. */
function LinkHost() {
  const [url] = useState(pendingLinkUrl);
  useEffect(() => takeLinkUrl(url), [url]);
  return <LinkTab initialUrl={url} />;
}

export function Discover() {
  const t = useT();
  const [tab, setTab] = useState<DiscoverTab>(firstTab);
  const [linkMount, setLinkMount] = useState(0);

  useEffect(() => onTabRequest((next) => {
    setTab(next);
    if (next === 'link') setLinkMount((n) => n + 1);
  }), []);

  const choose = (next: DiscoverTab) => {
    rememberTab(next);
    setTab(next);
  };
  const index = DISCOVER_TABS.indexOf(tab);

  return (
    <div className="page dc-page">
      <header className="dc-head">
        <h1 className="page-title">{t('discover.title')}</h1>
        <p className="dc-subtitle">{t('discover.subtitle')}</p>
      </header>
      <div className="dc-tabs" role="tablist" aria-label={t('discover.title')}
        onKeyDown={(e) => tabListKeys(e, DISCOVER_TABS.length, index, (i) => choose(DISCOVER_TABS[i]))}>
        {DISCOVER_TABS.map((id) => (
          <button key={id} id={`dc-tab-${id}`} type="button" role="tab" aria-selected={id === tab}
            aria-controls="dc-panel" tabIndex={id === tab ? 0 : -1} className={`dc-tab${id === tab ? ' on' : ''}`}
            onClick={() => choose(id)}>
            <Icon name={TAB_LOOK[id].icon} size={16} />
            <span>{t(TAB_LOOK[id].label)}</span>
          </button>
        ))}
      </div>
      <div id="dc-panel" className="dc-panel" role="tabpanel" aria-labelledby={`dc-tab-${tab}`}>
        {tab === 'wikisource' ? <SearchTab key="wikisource" catalogue={wikisourceCatalogue} /> : null}
        {tab === 'gutenberg' ? <SearchTab key="gutenberg" catalogue={gutenbergCatalogue} /> : null}
        {tab === 'opds' ? <CatalogueBrowser /> : null}
        {tab === 'link' ? <LinkHost key={linkMount} /> : null}
      </div>
    </div>
  );
}

export default Discover;
