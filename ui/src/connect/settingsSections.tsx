// The connect area's settings sections, loaded together on first display.
import './connect.css';

export { SyncSettings } from './SyncSettings';
export { DeviceSettings } from './DeviceSettings';
export { UpdateSettings } from './UpdateSettings';
