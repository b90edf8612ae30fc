// What the speech tests and benches take into a page of the served interface.
import { ReadAloudEngine } from '../../ui/src/speech/engine';
import { SpeechPlayer } from '../../ui/src/speech/player';
import { refreshSpeechStatus } from '../../ui/src/speech/api';
import { updateUiSettings, uiSettings } from '../../ui/src/stores/settings';

window.__speech = { ReadAloudEngine, SpeechPlayer, refreshSpeechStatus, updateUiSettings, uiSettings };
