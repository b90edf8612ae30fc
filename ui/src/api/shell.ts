// The desktop shell's own commands ("plugin:<area>|<command>"), always for the window "main".
// In the browser bridge most of them are not available; callers treat a refusal as "nothing
// happened".
import { invoke } from './bridge';

const label = 'main';
const win = <T = unknown>(command: string, args: Record<string, unknown> = {}) =>
  invoke<T>(`plugin:window|${command}`, { label, ...args });

export const appWindow = {
  minimize: () => win('minimize'),
  toggleMaximize: () => win('toggle_maximize'),
  close: () => win('close'),
  isMaximized: () => win<boolean>('is_maximized'),
  isFullscreen: () => win<boolean>('is_fullscreen'),
  setFullscreen: (value: boolean) => win('set_fullscreen', { value }),
  setAlwaysOnTop: (value: boolean) => win('set_always_on_top', { value }),
  startDragging: () => win('start_dragging'),
  internalToggleMaximize: () => win('internal_toggle_maximize'),
};

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: { name: string; extensions: string[] }[];
  defaultPath?: string;
}

/** The native open dialog: the chosen path (or paths), or null when cancelled. */
export const openDialog = (options: OpenDialogOptions) =>
  invoke<string | string[] | null>('plugin:dialog|open', { options });
export const saveDialog = (options: { title?: string; defaultPath?: string; filters?: OpenDialogOptions['filters'] }) =>
  invoke<string | null>('plugin:dialog|save', { options });
export const openUrl = (url: string) => invoke('plugin:opener|open_url', { url });
/** Shows the file selected in the system's file manager. */
export const revealItemInDir = (path: string) => invoke('plugin:opener|reveal_item_in_dir', { path });
export const setWebviewZoom = (value: number) => invoke('plugin:webview|set_webview_zoom', { label, value });
export const appVersion = () => invoke<string>('plugin:app|version');

/** The shell's window events carried through the event bridge. */
export const windowEvents = {
  dragEnter: 'window://drag-enter',
  dragOver: 'window://drag-over',
  dragLeave: 'window://drag-leave',
  dragDrop: 'window://drag-drop',
} as const;
