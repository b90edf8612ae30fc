// The two search tabs: what each searches with, and the facets whose options narrow the search.
import { t, uiLanguage } from '../../i18n';
import { webApi, type DiscoverPage } from '../api';

export interface FacetOption {
  id: string;
  label: string;
  filter: string;
}
export interface Facet {
  id: string;
  label: string;
  options: FacetOption[];
}
export interface CatalogueDescriptor {
  source: 'wikisource' | 'gutenberg';
  search: (query: string, page: number, filter: string) => Promise<DiscoverPage>;
  placeholder: string;
  note: string;
  startCaption: string;
  /** The source counts only what it has listed so far: more pages mean more results. */
  countIsLowerBound: boolean;
  facets: () => Facet[];
}

const all = (): FacetOption => ({ id: '', label: t('discover.all'), filter: '' });

export const WIKI_GENRES: [id: string, category: string][] = [
  ['shortStory', '단편소설'], ['novel', '장편소설'], ['poetryBook', '시집'], ['poetry', '시'], ['classic', '고전소설'],
  ['sinsoseol', '신소설'], ['essay', '수필'], ['children', '동화'], ['drama', '희곡'], ['sijo', '시조'],
];

export const WIKI_AUTHORS = [
  '김소월', '한용운', '윤동주', '이육사', '이상', '김유정', '현진건',
  '이효석', '김동인', '나도향', '채만식', '심훈', '이광수', '방정환',
];

export const CATALOGUE_LANGUAGES = ['en', 'fr', 'de', 'es', 'it', 'pt', 'nl', 'fi', 'ru', 'ja', 'zh'];

export const CATALOGUE_GENRES: [id: string, filter: string][] = [
  ['fiction', 's.fiction'], ['poetry', 's.poetry'], ['children', 's.children'], ['scifi', 's."science fiction"'],
  ['mystery', 's.detective'], ['adventure', 's.adventure'], ['drama', 's.drama'], ['philosophy', 's.philosophy'],
  ['history', 's.history'],
];

/** A language's name in the interface language, the code itself when the web view has none. */
let names: { lang: string; format: Intl.DisplayNames | null } | null = null;
export function languageLabel(code: string): string {
  const lang = uiLanguage();
  if (names?.lang !== lang) {
    let format: Intl.DisplayNames | null = null;
    try {
      format = new Intl.DisplayNames([lang], { type: 'language' });
    } catch {
      format = null;
    }
    names = { lang, format };
  }
  try {
    return names.format?.of(code) || code;
  } catch {
    return code;
  }
}

export const authorFilter = (name: string) => `insource:"${name}" insource:/(저자|글쓴이):${name}[|]]/`;

export const wikisourceCatalogue: CatalogueDescriptor = {
  source: 'wikisource',
  search: (query, page, filter) => webApi.wikisourceSearch(query, page, filter),
  placeholder: 'discover.wikisourcePlaceholder',
  note: 'discover.wikisourceNote',
  startCaption: 'discover.featuredKorean',
  countIsLowerBound: false,
  facets: () => [
    {
      id: 'genre', label: t('discover.facetGenre'),
      options: [all(), ...WIKI_GENRES.map(([id, category]) => ({ id, label: t(`discover.genre.${id}`), filter: `incategory:"${category}"` }))],
    },
    {
      id: 'author', label: t('discover.facetAuthor'),
      options: [all(), ...WIKI_AUTHORS.map((name) => ({ id: name, label: name, filter: authorFilter(name) }))],
    },
  ],
};

export const gutenbergCatalogue: CatalogueDescriptor = {
  source: 'gutenberg',
  search: (query, page, filter) => webApi.gutendexSearch(query, page, filter),
  placeholder: 'discover.gutenbergPlaceholder',
  note: 'discover.gutenbergNote',
  startCaption: 'discover.popular',
  countIsLowerBound: true,
  facets: () => [
    {
      id: 'language', label: t('discover.facetLanguage'),
      options: [all(), ...CATALOGUE_LANGUAGES.map((id) => ({ id, label: languageLabel(id), filter: `l.${id}` }))],
    },
    {
      id: 'genre', label: t('discover.facetGenre'),
      options: [all(), ...CATALOGUE_GENRES.map(([id, filter]) => ({ id, label: t(`discover.genre.${id}`), filter }))],
    },
  ],
};

/** The selected option of each facet; a stored choice the facet no longer offers is "All". */
export function selectedOptions(facets: Facet[], chosen: Record<string, string>): FacetOption[] {
  return facets.map((f) => f.options.find((o) => o.id === (chosen[f.id] ?? '')) ?? f.options[0]);
}

/** The filter sent with a search: the selected options' filters in facet order, joined by a space. */
export function filterText(facets: Facet[], chosen: Record<string, string>): string {
  return selectedOptions(facets, chosen).map((o) => o.filter).filter(Boolean).join(' ');
}

/** Only the choices the facets still offer. */
export function keptChoices(facets: Facet[], chosen: Record<string, string>): Record<string, string> {
  const selected = selectedOptions(facets, chosen);
  const out: Record<string, string> = {};
  facets.forEach((f, i) => {
    if (selected[i].id) out[f.id] = selected[i].id;
  });
  return out;
}
