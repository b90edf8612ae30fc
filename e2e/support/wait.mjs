// Waiting for what the program does on its own time: files it writes, rows it changes, windows
// it opens.

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Calls `check` (it may be async) every `every` ms until it answers something truthy, and
 * answers that; fails naming `what` once `timeout` ms have passed.
 */
export async function waitFor(check, what, { timeout = 10000, every = 100 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() >= deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}
