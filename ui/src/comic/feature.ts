// The comic area in the frame's registry. Its screens join it as they are built; the reader
// imports the command wrappers from ./api.
import type { FeatureDefinition } from '../frame/features';

export const comicFeature: FeatureDefinition = { id: 'comic' };
