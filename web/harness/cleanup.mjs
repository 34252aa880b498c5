// Teardown that leaves nothing behind: every step runs, also after an earlier one failed.

// Awaits each step in order; then throws the first failure, if any.
export async function runAll(steps) {
  let failure;
  for (const step of steps) {
    try {
      await step();
    } catch (error) {
      failure ??= error;
    }
  }
  if (failure) throw failure;
}
