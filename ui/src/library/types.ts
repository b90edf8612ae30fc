// Book records as the library commands answer them.
export interface Book {
  id: string;
  path: string;
  title: string;
  author: string | null;
  series: string | null;
  volume: number | null;
  format: string;
  kind: string;
  size: number;
  addedAt: number;
  lastOpened: number | null;
  progress: number;
  position: string | null;
  finished: boolean;
  favorite: boolean;
  shelf: string | null;
}
export interface BookListItem extends Book {
  rating?: number;
  tags?: string[];
  isNew?: boolean;
  secret?: boolean;
  deletedAt?: number | null;
}
export interface HomeLists {
  total: number;
  recent: BookListItem[];
  added: BookListItem[];
  stalled: BookListItem[];
  newArrivals: BookListItem[];
}
export interface SeriesInfo {
  series: string;
  kind: string;
  author: string | null;
  count: number;
  finished: number;
  newCount: number;
  coverId: string;
  nextUnread: Book | null;
  lastOpened: number | null;
}
export interface FolderNode {
  name: string;
  path: string;
  count?: number;
  children: FolderNode[];
}
export interface BookDetails {
  book: BookListItem & { shelf: string | null };
  description: string | null;
  metaLocked: boolean;
  finishedAt: number | null;
  collections: unknown[];
  readSeconds: number;
  customCover: boolean;
}
