// The assistant's settings screen and the pieces the assistant panel borrows from it.
export { AiSettings } from './AiSettings';
export { AiSetup } from './AiSetup';
export { KeyForm, KeySteps } from './KeyForm';
export { ModelPicker } from './ModelPicker';
export { CapBadge } from './CapBadge';
export { openAiSettings } from './open';
