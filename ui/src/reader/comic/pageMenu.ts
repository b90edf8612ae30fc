// The comic page's menu: save, copy, make it the cover, panel view and the jump dialog.
import { saveDialog } from '../../api/shell';
import { comicApi } from '../../comic/api';
import { openContextMenu, type MenuEntry } from '../../controls/contextMenu';
import { showToast } from '../../controls/toasts';
import { t } from '../../i18n';
import { saveName } from './layout';
import type { ComicLive } from './useComicNavigation';

export interface PageMenuContext {
  bookId: string;
  names: string[];
  togglePanels: () => void;
  openJump: () => void;
}

/** The page under a point: the page element there, else the first page shown. */
function pageAt(x: number, y: number, l: ComicLive): number {
  const hit = document.elementsFromPoint(x, y).find((el) => el instanceof HTMLElement && el.dataset.page !== undefined) as HTMLElement | undefined;
  if (hit) return Number(hit.dataset.page);
  return l.vertical ? l.loc.page : l.spreads[l.at]?.[0]?.page ?? l.loc.page;
}

export function openPageMenu(x: number, y: number, l: ComicLive, { bookId, names, togglePanels, openJump }: PageMenuContext) {
  const page = pageAt(x, y, l);
  const fail = (e: unknown) => showToast(t('comic.actionFailed', { error: String(e) }), 'error');
  const items: MenuEntry[] = [
    {
      label: t('comic.savePage'), icon: 'download', onSelect: () => {
        const { file, ext } = saveName(names[page], page);
        saveDialog({ defaultPath: file, filters: [{ name: t('comic.imageFilter'), extensions: [ext] }] })
          .then((path) => (path ? comicApi.savePage(bookId, page, path).then(() => showToast(t('comic.saved'), 'success')) : undefined))
          .catch(fail);
      },
    },
    { label: t('comic.copyPage'), icon: 'check', onSelect: () => void comicApi.copyPage(bookId, page).then(() => showToast(t('comic.copied'), 'success'), fail) },
    { label: t('comic.setCover'), icon: 'book', onSelect: () => void comicApi.setCover(bookId, page).then(() => showToast(t('comic.coverSet'), 'success'), fail) },
    'separator',
    { label: t(l.opts.panelView ? 'comic.panelViewOff' : 'comic.panelViewOn'), icon: 'grid', onSelect: togglePanels },
    { label: t('comic.jump'), icon: 'chevron-right', onSelect: openJump },
  ];
  openContextMenu({ clientX: x, clientY: y, preventDefault: () => {} } as MouseEvent, items);
}
