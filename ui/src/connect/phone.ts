// Opening the phone dialog: the palette, the title bar and the settings row all ask through here.
import { setAppState } from '../stores/appState';

export const openPhoneDialog = () => setAppState({ phoneOpen: true, palette: false });
export const closePhoneDialog = () => setAppState({ phoneOpen: false });
