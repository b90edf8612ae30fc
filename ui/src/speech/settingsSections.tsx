// The read-aloud area's sections of the settings page; the page loads this module the first time
// it shows one of them.
export { VoicesSection } from './VoicesSection';
export { AudioAdvancedSection } from './AudioAdvancedSection';
