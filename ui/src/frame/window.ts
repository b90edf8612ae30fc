// Window behaviour the frame drives: dragging the frameless window by its title bar, the
// maximised state, full screen and always-on-top.
import { useEffect, useState } from 'react';
import { appWindow } from '../api/shell';

const INTERACTIVE = 'button, input, textarea, select, a, [role=button], [role=switch], [data-no-drag]';

/** Press on a drag region moves the window; a double press maximises or restores it. */
export function installDragRegions(root: Document = document) {
  const onDown = (e: MouseEvent) => {
    if (e.button !== 0) return;
    const target = e.target as Element | null;
    if (!target?.closest?.('[data-drag-region]') || target.closest(INTERACTIVE)) return;
    if (e.detail >= 2) appWindow.internalToggleMaximize().catch(() => {});
    else appWindow.startDragging().catch(() => {});
  };
  root.addEventListener('mousedown', onDown);
  return () => root.removeEventListener('mousedown', onDown);
}

/** The window's maximised state, read at start and after every resize. */
export function useMaximized() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const read = () => {
      appWindow.isMaximized().then((v) => live && setMaximized(v === true), () => {});
    };
    read();
    window.addEventListener('resize', read);
    return () => {
      live = false;
      window.removeEventListener('resize', read);
    };
  }, []);
  return maximized;
}

async function isFullscreen() {
  try {
    return (await appWindow.isFullscreen()) === true;
  } catch {
    return document.fullscreenElement !== null && document.fullscreenElement !== undefined;
  }
}

export async function setFullscreen(on: boolean) {
  try {
    await appWindow.setFullscreen(on);
  } catch {
    // Without the desktop shell the page's own full screen is the nearest thing.
    try {
      if (on) await document.documentElement.requestFullscreen?.();
      else if (document.fullscreenElement) await document.exitFullscreen?.();
    } catch {
      /* refused by the browser */
    }
  }
}

export async function toggleFullscreen() {
  await setFullscreen(!(await isFullscreen()));
}

export async function leaveFullscreen() {
  if (await isFullscreen()) await setFullscreen(false);
}
