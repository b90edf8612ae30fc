// The feature registry: each area plugs its pages, settings sections, palette commands, book
// actions and background parts into the frame through one definition.
import type { ComponentType, LazyExoticComponent } from 'react';
import { comicFeature } from '../comic/feature';
import { annotationsFeature } from '../annotations/feature';
import { libraryFeature } from '../library/feature';
import { audioFeature } from '../speech/feature';
import { importFeature } from '../web/feature';
import { aiFeature } from '../ai/feature';
import { connectFeature } from '../connect/feature';

type AnyComponent = ComponentType<any> | LazyExoticComponent<ComponentType<any>>;

export interface FeaturePage {
  id: string;
  icon: string;
  label: string;
  sidebar?: boolean;
  Component: AnyComponent;
}
export interface FeatureSettingsSection {
  id: string;
  icon: string;
  title: string;
  desc?: string;
  Component: AnyComponent;
}
export interface FeatureCommand {
  id: string;
  icon: string;
  label: string;
  keywords?: string;
  run: () => void;
}
export interface BookLike {
  id: string;
  kind?: string;
  format?: string;
  [key: string]: unknown;
}
export interface FeatureBookAction {
  id: string;
  icon: string;
  label: string | ((book: BookLike) => string);
  when?: (book: BookLike) => boolean;
  run: (book: BookLike) => void;
}
export interface FeatureDefinition {
  id: string;
  pages?: FeaturePage[];
  settings?: FeatureSettingsSection[];
  commands?: FeatureCommand[];
  bookActions?: FeatureBookAction[];
  Mount?: AnyComponent;
  onKey?: (e: KeyboardEvent) => boolean;
}

/** The order in which the areas stand in the registry. */
export const FEATURE_ORDER = ['annotations', 'library', 'audio', 'comic', 'connect', 'ai', 'import'] as const;

// Each area adds its definition here once it exists; the list is sorted into registry order.
const defined: FeatureDefinition[] = [libraryFeature, comicFeature, annotationsFeature, audioFeature, importFeature, connectFeature, aiFeature];

export function inRegistryOrder(list: FeatureDefinition[]): FeatureDefinition[] {
  const rank = (f: FeatureDefinition) => {
    const i = (FEATURE_ORDER as readonly string[]).indexOf(f.id);
    return i < 0 ? FEATURE_ORDER.length : i;
  };
  return [...list].sort((a, b) => rank(a) - rank(b));
}

export const features: FeatureDefinition[] = inRegistryOrder(defined);

export const allPages = (list = features) => list.flatMap((f) => f.pages ?? []);
export const allSettingsSections = (list = features) => list.flatMap((f) => f.settings ?? []);
export const allBookActions = (list = features) => list.flatMap((f) => f.bookActions ?? []);
export const allCommands = (list = features) => list.flatMap((f) => f.commands ?? []);
export const hasFeature = (id: string, list = features) => list.some((f) => f.id === id);
