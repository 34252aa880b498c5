// The Windows build's agent as a Windows service under Wine: created and started through
// Wine's service control manager in a Wine prefix of its own, with a persistent
// wineserver for the service's life, and reached from Linux like any agent (control API
// on TCP 30000, WebTransport on UDP 30000). The console user (under Wine the Unix user,
// in session 1) gets a profile folder of its own in the prefix's C: drive: the prefix's
// ProfileList entry for Wine's user names it as Windows names a profile's folder,
// "%SystemDrive%\Users\..." as REG_EXPAND_SZ.
import { execFile, spawn } from 'node:child_process';
import { copyFile, mkdir, mkdtemp, open, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { until } from '../lib/wait.mjs';
import { Agent } from './agent.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const run = promisify(execFile);
const profileList = 'HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList';
// sc's numeric states.
const stopped = 1;
const running = 4;

// TARNWICK_WINDOWS_AGENT, else build-windows/tarnwick.exe of this checkout; its development
// CA is the dev-ca folder beside it.
export function windowsAgentUnderTest() {
  const executable = path.resolve(process.env.TARNWICK_WINDOWS_AGENT ?? path.join(repo, 'build-windows', 'tarnwick.exe'));
  return { executable, caDir: path.join(path.dirname(executable), 'dev-ca') };
}

// A Linux path as Wine's Z: drive names it.
export const windowsPath = (linuxPath) => `Z:${linuxPath.replaceAll('/', '\\')}`;

export class WineService extends Agent {
  // `display`: an X display for Wine's desktop (started before this, as Wine needs it
  // before its server); without it Wine runs headless.
  static async start({ executable, caDir } = windowsAgentUnderTest(), { display } = {}) {
    const scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-wine-service-'));
    const service = new WineService(scratch, display);
    try {
      await Promise.all(['prefix', 'tmp', 'agent'].map((dir) => mkdir(path.join(scratch, dir))));
      // Made to its end first: its set-up restarts the service manager, and a service
      // created meanwhile would be known to one of two managers only.
      // A first wineboot was once seen to end at once with 53, right after another test's
      // Wine prefix had gone (cause not found): a second one then makes the prefix.
      await service.wine(['wineboot', '--init']).catch(async (error) => {
        console.log(`${error.message.trim()}; making the prefix again`);
        await service.wineserver('-k').catch(() => {});
        await service.wine(['wineboot', '--init']);
      });
      await service.wineserver('-w');
      await service.wineserver('-p');
      service.serverStarted = true;
      await copyFile(executable, path.join(service.dir, 'tarnwick.exe'));
      await run(path.join(repo, 'scripts', 'issue-client-cert'),
        ['--ca-dir', caDir, '0a1b.tarnwick', path.join(scratch, 'client.pem'), path.join(scratch, 'client.key')]);
      service.cert = await readFile(path.join(scratch, 'client.pem'));
      service.key = await readFile(path.join(scratch, 'client.key'));
      await mkdir(service.profile);
      await service.pointProfileAt(`%SystemDrive%\\users\\${path.basename(service.profile)}`);
      await service.sc('create', 'tarnwick', 'binPath=', windowsPath(path.join(service.dir, 'tarnwick.exe')));
      await service.startService();
      return service;
    } catch (error) {
      await service.stop();
      throw error;
    }
  }

  constructor(scratch, display) {
    super(path.join(scratch, 'agent'));
    this.scratch = scratch;
    this.profile = path.join(scratch, 'prefix', 'drive_c', 'users', 'tarnwick-profile');
    this.executable = path.join(this.dir, 'tarnwick.exe');
    this.calls = 0;
    this.env = { ...process.env, WINEPREFIX: path.join(scratch, 'prefix'), TMPDIR: path.join(scratch, 'tmp'),
      // Quiet, and a crashing program exits at once instead of waiting for a debugger.
      WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=;winedbg.exe=d' };
    delete this.env.DISPLAY;
    delete this.env.WAYLAND_DISPLAY;
    delete this.env.XAUTHORITY;
    if (display) this.env.DISPLAY = display;
  }

  // A Wine program's output (CR LF made LF). Its output goes through a file, not a pipe:
  // Wine starts its own services from the first program a server runs, and they would
  // hold a pipe open long after the program has exited. `check` false accepts a non-zero
  // exit (sc's for states it reports as failures: its report is what counts).
  async wine(args, { check = true } = {}) {
    const out = path.join(this.scratch, 'tmp', `wine-output-${++this.calls}`);
    const errors = `${out}-errors`;
    const [file, errorFile] = await Promise.all([open(out, 'w'), open(errors, 'w')]);
    let code;
    try {
      code = await this.spawned('wine', args, ['ignore', file.fd, errorFile.fd]);
    } finally {
      await Promise.all([file.close(), errorFile.close()]);
    }
    const read = async (name) => (await readFile(name, 'utf8')).replaceAll('\r', '');
    const [text, complaints] = await Promise.all([read(out), read(errors)]);
    await Promise.all([rm(out), rm(errors)]);
    if (check && code !== 0) throw new Error(`wine ${args.join(' ')}: exit ${code}\n${text}${complaints}`);
    return text;
  }

  async wineserver(...args) {
    const code = await this.spawned('wineserver', args, 'ignore');
    if (code !== 0) throw new Error(`wineserver ${args.join(' ')}: exit ${code}`);
  }

  spawned(program, args, stdio) {
    return new Promise((resolve, reject) => {
      const child = spawn(program, args, { env: this.env, stdio, timeout: 120000 });
      child.once('error', reject);
      child.once('exit', (code) => resolve(code));
    });
  }

  sc(...args) {
    return this.wine(['sc', ...args], { check: false });
  }

  async state() {
    return Number(/STATE\s*:\s*(\d+)/.exec(await this.sc('query', 'tarnwick'))?.[1]);
  }

  // Every profile Wine's prefix lists (its one user's) now lives in `folder`.
  async pointProfileAt(folder) {
    const keys = (await this.wine(['reg', 'query', profileList, '/s']))
      .split('\n').filter((line) => line.startsWith(`${profileList.replace('HKLM', 'HKEY_LOCAL_MACHINE')}\\S-`));
    if (!keys.length) throw new Error('Wine\'s prefix lists no user profile');
    for (const key of keys) {
      await this.wine(['reg', 'add', key, '/v', 'ProfileImagePath', '/t', 'REG_EXPAND_SZ', '/d', folder, '/f']);
    }
  }

  async startService() {
    await this.sc('start', 'tarnwick');
    await until('the service to report RUNNING', async () => (await this.state()) === running, { timeoutMs: 30000 });
    await until('the control API to answer', async () => (await this.api('GET', '/status')).status === 200,
      { timeoutMs: 15000 });
  }

  async stopService() {
    await this.sc('stop', 'tarnwick');
    await until('the service to report STOPPED', async () => (await this.state()) === stopped, { timeoutMs: 30000 });
  }

  // Stops the service through the manager, then whatever else runs in the prefix, and
  // removes the scratch directory. Returns the service's exit code as sc reports it.
  async stop() {
    let exitCode;
    try {
      if (this.serverStarted) {
        await this.stopService().catch(() => {});
        exitCode = Number(/WIN32_EXIT_CODE\s*:\s*(\d+)/.exec(await this.sc('query', 'tarnwick'))?.[1]);
      }
      this.finalLog = await this.log();
    } finally {
      await this.wineserver('-k').catch(() => {});
      await this.wineserver('-w').catch(() => {});
      await rm(this.scratch, { recursive: true, force: true });
    }
    return { exitCode };
  }
}
