// ./run on a machine without a display: it starts a desktop of its own, the agent and the
// console, prints the address to open, a viewer opened from there shows that desktop, and
// Ctrl+C (SIGINT to its process group, as a terminal sends it) leaves nothing running.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFile, readdir } from 'node:fs/promises';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../harness/browser.mjs';
import { runAll } from '../harness/cleanup.mjs';
import { until, within } from '../lib/wait.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const consolePort = 38080;

// Processes in session `sid`, but the session leader itself; zombies count as ended.
async function sessionMembers(sid) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === sid) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields[0] !== 'Z' && Number(fields[3]) === sid) found.push(`${name} ${stat.slice(stat.indexOf('('), stat.lastIndexOf(')') + 1)}`);
  }
  return found;
}

describe('./run without a display', () => {
  let run, browser, output = '';
  let exited;

  after(() => runAll([
    () => browser?.close(),
    async () => {
      if (run && run.exitCode === null && run.signalCode === null) {
        process.kill(-run.pid, 'SIGKILL');
        await exited;
      }
    },
  ]));

  it('prints the address of a working viewer and stops everything on Ctrl+C', async () => {
    const env = { ...process.env, TARNWICK_CONSOLE_PORT: String(consolePort) };
    delete env.DISPLAY;
    delete env.XAUTHORITY;
    // A session of its own: the process group a terminal would signal, and a way to find
    // whatever it leaves behind.
    run = spawn(path.join(repo, 'run'), [], { cwd: repo, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
    exited = new Promise((resolve) => run.once('exit', (code, signal) => resolve({ code, signal })));
    run.stdout.on('data', (chunk) => { output += chunk; });
    run.stderr.on('data', (chunk) => { output += chunk; });
    const url = await until('the address to open', () => /Open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output)?.[1],
      { timeoutMs: 170000, intervalMs: 200 }).catch((error) => { throw new Error(`${error.message}\n${output}`); });
    assert.equal(url, `http://127.0.0.1:${consolePort}/`);

    browser = await launchBrowser();
    const consolePage = await browser.newPage();
    await consolePage.goto(url, { timeout: 10000 });
    const opened = browser.context.waitForEvent('page', { timeout: 10000 });
    await consolePage.getByRole('button', { name: 'Connect' }).click();
    const viewer = await opened;
    await viewer.waitForFunction(() => document.getElementById('status')?.textContent === 'Connected', null, { timeout: 20000 });
    const size = await until('the desktop in the canvas', () => viewer.evaluate(() => {
      const { width, height } = /** @type {any} */ (window).tarnwickViewer.video.size;
      return width ? [width, height] : undefined;
    }), { timeoutMs: 20000 });
    assert.deepEqual(size, [1920, 1080]);
    await browser.close();

    process.kill(-run.pid, 'SIGINT');
    const exit = await within(30000, exited, './run to end after SIGINT');
    assert.equal(exit.code, 130, output);
    const left = await until('every process ./run started to end', async () => {
      const members = await sessionMembers(run.pid);
      return members.length === 0 ? members : undefined;
    }, { timeoutMs: 10000 }).catch(async (error) => { throw new Error(`${error.message}: ${await sessionMembers(run.pid)}`); });
    assert.deepEqual(left, []);
  });
});
