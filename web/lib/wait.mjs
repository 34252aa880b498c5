// Bounded waits: every wait in the harness ends, with a message naming what it waited for.
// Also served to the page, so nothing here may need Node.

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Calls `probe` until it returns something other than undefined/false, at most
// `timeoutMs / intervalMs` times. Returns that value; throws after the last try.
export async function until(what, probe, { timeoutMs = 10000, intervalMs = 100 } = {}) {
  const tries = Math.max(1, Math.ceil(timeoutMs / intervalMs));
  let last;
  for (let i = 0; i < tries; i++) {
    try {
      const value = await probe();
      if (value !== undefined && value !== false) return value;
      last = undefined;
    } catch (error) {
      last = error;
    }
    await sleep(intervalMs);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// Rejects if `promise` has not settled within `ms`.
export function within(ms, promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}
