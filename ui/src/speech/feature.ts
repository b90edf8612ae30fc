// The read-aloud area in the frame: the Voices and Advanced settings sections, the palette command
// that opens Voices, and the remote keys (tray menu and global shortcuts), mounted for as long as
// the window lives. Its reader parts register from ./register with the reader.
import type { FeatureDefinition } from '../frame/features';
import { AudioRemoteKeys } from './AudioRemoteKeys';
import { audioSettingsSections, voicesCommand } from './voicesCommand';

export const audioFeature: FeatureDefinition = {
  id: 'audio',
  settings: audioSettingsSections,
  commands: [voicesCommand],
  Mount: AudioRemoteKeys,
};
