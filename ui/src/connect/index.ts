// The connect area: phone remote, folder sync, mini window, paging input and the update check.
export * from './api';
export * from './store';
export * from './settings';
export * from './sync';
export * from './remote';
export * from './paging';
export * from './mini';
export * from './update';
export * from './schedule';
