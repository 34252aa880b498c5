// A private X server for the agent to capture, and the processes of the agent under test.
import { execFile, spawn } from 'node:child_process';
import { readFile, readdir, readlink } from 'node:fs/promises';
import { promisify } from 'node:util';
import { within } from '../lib/wait.mjs';

const hex = (v) => v.toString(16).padStart(2, '0');

// Xvfb on a display number it picks itself (-displayfd), with the root window filled
// with `colour` ({r, g, b}).
export async function startXvfb({ size = '320x240', colour }) {
  const server = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp', '-noreset'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => server.once('exit', resolve));
  const number = await within(10000, new Promise((resolve, reject) => {
    let text = '';
    server.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.once('exit', () => reject(new Error('Xvfb exited')));
  }), 'Xvfb to report its display');
  const display = `:${number}`;
  const env = { ...process.env, DISPLAY: display };
  await promisify(execFile)('xsetroot', ['-solid', `#${hex(colour.r)}${hex(colour.g)}${hex(colour.b)}`], { env });
  return {
    display,
    env,
    async stop() {
      server.kill('SIGTERM');
      await within(10000, exited, 'Xvfb exit');
    },
  };
}

// Puts `text` on the CLIPBOARD selection of the X server whose environment is `env`. xclip
// stays behind to serve the selection until another owner takes it or the server goes.
export function writeXClipboard(env, text) {
  return new Promise((resolve, reject) => {
    const child = spawn('xclip', ['-selection', 'clipboard', '-i'], { env, stdio: ['pipe', 'ignore', 'ignore'] });
    child.once('error', reject);
    child.once('exit', (code) => (code === 0 ? resolve(undefined) : reject(new Error(`xclip exited with ${code}`))));
    child.stdin.end(text);
  });
}

// Makes agents started from now on capture `display` (they find no logind session here)
// and use `runtimeDir` as a desktop session's runtime directory: the capture socket goes
// there when not root, the connected-users window's runtime files always. That window is
// drawn off screen: on these small desktops it would cover the colours the tests read back.
// Returns the undo.
export function agentDesktopEnvironment(display, runtimeDir) {
  const names = ['DISPLAY', 'XAUTHORITY', 'XDG_RUNTIME_DIR', 'QT_QPA_PLATFORM'];
  const saved = names.map((name) => process.env[name]);
  process.env.DISPLAY = display;
  delete process.env.XAUTHORITY;
  process.env.XDG_RUNTIME_DIR = runtimeDir;
  process.env.QT_QPA_PLATFORM = 'offscreen';
  return () => names.forEach((name, i) => {
    if (saved[i] === undefined) delete process.env[name];
    else process.env[name] = saved[i];
  });
}

// Processes running `executable`, other than `except`; a zombie counts as ended.
export async function processesOf(executable, except) {
  const found = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === except) continue;
    const exe = await readlink(`/proc/${name}/exe`).catch(() => null);
    if (exe !== executable) continue;
    const stat = await readFile(`/proc/${name}/stat`, 'utf8').catch(() => '');
    if (/\) Z /.test(stat)) continue;
    found.push(Number(name));
  }
  return found;
}
