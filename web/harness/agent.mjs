// The built agent in service mode, run from a scratch directory, and a management
// client for its control API (client certificate from the build's development CA).
import { execFile, spawn } from 'node:child_process';
import { copyFile, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { controlApiCall } from '../console/control_api.mjs';
import { until, within } from '../lib/wait.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const controlPort = 30000;

// The agent to test: TARNWICK_AGENT, else build/tarnwick of this checkout. Its
// development CA is the dev-ca folder beside it unless TARNWICK_CA_DIR says otherwise.
export function agentUnderTest() {
  const executable = path.resolve(process.env.TARNWICK_AGENT ?? path.join(repo, 'build', 'tarnwick'));
  const caDir = path.resolve(process.env.TARNWICK_CA_DIR ?? path.join(path.dirname(executable), 'dev-ca'));
  return { executable, caDir };
}

export class Agent {
  static async start({ executable, caDir } = agentUnderTest()) {
    const dir = await mkdtemp(path.join(tmpdir(), 'tarnwick-agent-'));
    const agent = new Agent(dir);
    try {
      await copyFile(executable, agent.executable);
      await promisify(execFile)(path.join(repo, 'scripts', 'issue-client-cert'),
        ['--ca-dir', caDir, '0a1b.tarnwick', path.join(dir, 'client.pem'), path.join(dir, 'client.key')]);
      agent.cert = await readFile(path.join(dir, 'client.pem'));
      agent.key = await readFile(path.join(dir, 'client.key'));
      // Started from elsewhere on purpose: the agent works in its own directory.
      agent.process = spawn(agent.executable, [], { cwd: '/', stdio: 'ignore' });
      agent.exit = new Promise((resolve) => {
        agent.process.once('exit', (code, signal) => resolve({ code, signal }));
        // A process that could not be started sends no 'exit'.
        agent.process.once('error', () => resolve({ code: null, signal: null }));
      });
      agent.process.once('exit', () => { agent.exited = true; });
      await until('the control API to answer', async () => {
        if (agent.exited) throw new Error(`agent exited early\n${await agent.log()}`);
        return (await agent.api('GET', '/status')).status === 200;
      }, { timeoutMs: 15000 });
      return agent;
    } catch (error) {
      await agent.stop();
      throw error;
    }
  }

  constructor(dir) {
    this.dir = dir;
    this.executable = path.join(dir, 'tarnwick');
    this.exited = false;
  }

  // One control API call; resolves with {status, body} (body parsed when JSON).
  api(method, route, body) {
    const call = controlApiCall({ agent: new URL(`https://127.0.0.1:${controlPort}`), cert: this.cert, key: this.key },
      method, route, body);
    return within(10000, call, `${method} ${route}`);
  }

  async log() {
    return readFile(path.join(this.dir, 'tarnwick.log'), 'utf8').catch(() => '');
  }

  // The log's messages (without time and level) that match `pattern`.
  async logMessages(pattern) {
    return (await this.log()).split('\n')
      .map((line) => line.replace(/^\d\d:\d\d:\d\d \[[A-Z]+\] /, ''))
      .filter((message) => pattern.test(message));
  }

  async waitForLog(pattern, timeoutMs = 10000) {
    return until(`a log line matching ${pattern}`, async () => {
      const found = await this.logMessages(pattern);
      return found.length ? found : undefined;
    }, { timeoutMs });
  }

  // SIGTERM, then SIGKILL if it has not stopped within `graceMs`. Returns the exit. The
  // scratch directory goes in any case.
  async stop(graceMs = 10000) {
    try {
      let exit;
      if (this.process && !this.exited) {
        this.process.kill('SIGTERM');
        exit = await within(graceMs, this.exit, 'agent exit after SIGTERM').catch(async () => {
          this.process.kill('SIGKILL');
          await this.exit;
          return undefined;
        });
      } else if (this.process) {
        exit = await this.exit;
      }
      this.finalLog = await this.log();
      return exit;
    } finally {
      await rm(this.dir, { recursive: true, force: true });
    }
  }
}
