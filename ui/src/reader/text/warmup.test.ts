import { afterEach, describe, expect, it, vi } from 'vitest';

const idle: (() => void)[] = [];
vi.stubGlobal('requestIdleCallback', (fn: () => void) => idle.push(fn));
vi.stubGlobal('cancelIdleCallback', (handle: number) => {
  idle[handle - 1] = () => {};
});

const runIdle = async () => {
  while (idle.length > 0) {
    idle.shift()!();
    await new Promise((r) => setTimeout(r, 0));
  }
};

describe('the warm-up of the text reader', () => {
  afterEach(() => {
    idle.length = 0;
    vi.resetModules();
  });

  it('runs once, in idle time, and leaves nothing in the document', async () => {
    const { scheduleTextWarmup } = await import('./warmup');
    const before = document.body.innerHTML;
    scheduleTextWarmup();
    scheduleTextWarmup();
    expect(idle).toHaveLength(1);
    const appended = vi.spyOn(document.body, 'appendChild');
    await runIdle();
    // The sample of the screen's texts went in to be laid out, and out again.
    expect(appended).toHaveBeenCalledTimes(1);
    expect(document.body.innerHTML).toBe(before);
    scheduleTextWarmup();
    expect(idle).toHaveLength(0);
    appended.mockRestore();
  });

  it('runs just after a frame where the engine has no idle callbacks', async () => {
    vi.stubGlobal('requestIdleCallback', undefined);
    try {
      const { scheduleTextWarmup } = await import('./warmup');
      const appended = vi.spyOn(document.body, 'appendChild');
      scheduleTextWarmup();
      await vi.waitFor(() => expect(appended).toHaveBeenCalledTimes(1), { timeout: 5000, interval: 20 });
      appended.mockRestore();
    } finally {
      vi.stubGlobal('requestIdleCallback', (fn: () => void) => idle.push(fn));
    }
  });

  it('does nothing more once a book is opening', async () => {
    const { cancelTextWarmup, scheduleTextWarmup } = await import('./warmup');
    scheduleTextWarmup();
    cancelTextWarmup();
    const appended = vi.spyOn(document.body, 'appendChild');
    await runIdle();
    expect(appended).not.toHaveBeenCalled();
    scheduleTextWarmup();
    expect(idle).toHaveLength(0);
    appended.mockRestore();
  });
});
