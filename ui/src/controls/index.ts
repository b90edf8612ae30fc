export * from './controls';
export * from './icons';
export * from './toasts';
export * from './contextMenu';
export * from './dialogs';
export * from './errors';
export * from './downloads';
export * from './welcome';
