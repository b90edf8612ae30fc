export { invoke, listen, bridgeKind } from './bridge';
export type { Unlisten, BackendEvent } from './bridge';
export * from './content';
export { events } from './events';
export * from './shell';
