// What the library benches do inside the page, the same in every engine: each function is
// self-contained, run as it is by Playwright's evaluate or as the body of a WebDriver script.

/**
 * Clicks "Library" and answers, in ms from the click, when the frame after the first cards came
 * and when the whole list was in (its count shown), with the longest gap between frames until
 * then and while the first cards were coming; and the same two times from the list's answer
 * (its fetch resolved: /ipc over HTTP, or the desktop window's answer scheme, which leaves no
 * resource timing), with the count and sizes of the chunks its body came in.
 */
export async function libraryTimed() {
  const frames = { longest: 0, prev: performance.now(), on: true };
  const tick = (now) => {
    frames.longest = Math.max(frames.longest, now - frames.prev);
    frames.prev = now;
    if (frames.on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const until = async (test) => {
    while (!test()) await nextFrame();
  };
  // The list's answer: when its fetch resolved and when its body's first chunk was read. Only
  // the bodies of the answer's fetches count (the window reads its answer in parts, each a fetch).
  const answer = { at: NaN, firstChunk: NaN, chunks: 0, bytes: 0, largest: 0 };
  const bodies = new WeakSet();
  const readers = new WeakSet();
  const fetched = window.fetch;
  window.fetch = async (...args) => {
    const res = await fetched(...args);
    const url = String(args[0]?.url ?? args[0]);
    if (url.includes('/ipc/lib_list') || url.includes('/answer/')) {
      if (Number.isNaN(answer.at)) answer.at = performance.now();
      if (res.body) bodies.add(res.body);
    }
    return res;
  };
  const getReader = ReadableStream.prototype.getReader;
  ReadableStream.prototype.getReader = function (...args) {
    const reader = getReader.apply(this, args);
    if (bodies.has(this)) readers.add(reader);
    return reader;
  };
  const kinds = [globalThis.ReadableStreamDefaultReader, globalThis.ReadableStreamBYOBReader].filter(Boolean);
  const reads = kinds.map((R) => R.prototype.read);
  kinds.forEach((R, k) => {
    R.prototype.read = function (...args) {
      return reads[k].apply(this, args).then((r) => {
        if (readers.has(this) && r.value) {
          if (Number.isNaN(answer.firstChunk)) answer.firstChunk = performance.now();
          answer.chunks++;
          answer.bytes += r.value.byteLength;
          answer.largest = Math.max(answer.largest, r.value.byteLength);
        }
        return r;
      });
    };
  });
  try {
    const nav = [...document.querySelectorAll('.sidebar .nav-item')].find((b) => b.textContent.trim() === 'Library');
    const t0 = performance.now();
    nav.click();
    await until(() => document.querySelector('.lib-window [data-library-item]'));
    const paintedAt = await nextFrame();
    const longestLoading = frames.longest;
    await until(() => document.querySelector('.lib-count'));
    const wholeAt = performance.now();
    frames.on = false;
    return {
      painted: paintedAt - t0, whole: wholeAt - t0, longestLoading, longest: frames.longest,
      paintedAfterAnswer: paintedAt - answer.at, wholeAfterAnswer: wholeAt - answer.at, firstChunk: answer.firstChunk - answer.at,
      chunks: answer.chunks, chunkBytes: answer.bytes, largestChunk: answer.largest,
      cards: document.querySelectorAll('.lib-window [data-library-item]').length,
    };
  } finally {
    window.fetch = fetched;
    ReadableStream.prototype.getReader = getReader;
    kinds.forEach((R, k) => (R.prototype.read = reads[k]));
  }
}

/**
 * Scrolls the grid from top to bottom a step a frame; answers the frames per second and the
 * 95th-percentile and longest gaps between frames. The rate stops at the display's; the gaps
 * show how close to it the slowest frames come.
 */
export function scrollThrough() {
  return new Promise((resolve) => {
    const el = document.querySelector('.lib-scroller');
    el.scrollTop = 0;
    const max = el.scrollHeight - el.clientHeight;
    const step = Math.max(1, max / 600);
    let frames = 0;
    const start = performance.now();
    const gaps = [];
    let prev = start;
    const tick = (now) => {
      frames++;
      gaps.push(now - prev);
      prev = now;
      el.scrollTop = Math.min(max, el.scrollTop + step);
      if (el.scrollTop >= max - 1) {
        gaps.sort((a, b) => a - b);
        resolve({ fps: (frames * 1000) / (performance.now() - start), p95: gaps[Math.floor(gaps.length * 0.95)], worst: gaps[gaps.length - 1] });
      } else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

/**
 * Clicks the favourite star of the card at `index` and answers the ms from the click to the
 * frame after the card shows the star's new state.
 */
export function starClick(index) {
  return new Promise((resolve, reject) => {
    const cardAt = () => document.querySelector(`.lib-window [data-index="${index}"]`);
    const star = cardAt()?.querySelector('.lib-fav');
    if (!star) return reject(new Error(`no star on card ${index}`));
    const on = star.classList.contains('on');
    const t0 = performance.now();
    star.click();
    const check = () => {
      if (cardAt()?.querySelector('.lib-fav')?.classList.contains('on') !== on) requestAnimationFrame(() => resolve(performance.now() - t0));
      else requestAnimationFrame(check);
    };
    check();
  });
}

/** Scrolls the grid to its end a step a frame; answers once there. */
export function scrollToEnd() {
  return new Promise((resolve) => {
    const el = document.querySelector('.lib-scroller');
    const max = el.scrollHeight - el.clientHeight;
    const tick = () => {
      el.scrollTop = Math.min(max, el.scrollTop + max / 300);
      if (el.scrollTop >= max - 1) resolve();
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}
