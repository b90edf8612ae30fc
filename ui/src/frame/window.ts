// Window behaviour the frame drives: the maximised state and full screen. Dragging the frameless
// window is the shell's: it moves the window on a press on an element marked data-drag-region.
import { useEffect, useState } from 'react';
import { appWindow } from '../api/shell';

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
