#!/usr/bin/env node
// File download and upload through the service, browser to agent on one machine: a
// private Xvfb, the built agent, and headless Chromium running the viewer's file
// functions (web/lib/file_transfer.mjs) in a page. A file of pseudo-random bytes in a
// scratch folder of the console user's home (the account running this: the agent finds
// no logind session) is downloaded, its bytes counted and dropped as they arrive, then
// as many bytes are uploaded from one repeated chunk and checked on disk.
// Per direction: wall time, rate, the service's CPU per MiB moved (user+system from
// /proc), its peak RSS (VmRSS sampled every 100 ms, and VmHWM reset before each
// direction) and Chromium's CPU per process kind. Then, for comparison, the raw stream
// rate of the QUIC fan-out benchmark with one client. Binds TCP/UDP 30000 (and UDP
// 30001-30100 for WebRTC): run it under `flock` on the port's lock where others share the
// machine. Asserts nothing about speed.
//
//   node bench/file_transfer.mjs [--size-mib 1024] [--protocols webtransport,webrtc] [--build build]
//                                [--checksum] [--raw-seconds 10]
import { execFile } from 'node:child_process';
import { randomBytes, randomFillSync } from 'node:crypto';
import { mkdtemp, open, readFile, readdir, rm, stat, writeFile } from 'node:fs/promises';
import { loadavg, tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import { Agent } from '../web/harness/agent.mjs';
import { runAll } from '../web/harness/cleanup.mjs';
import { openHarnessPage } from '../web/harness/harness_page.mjs';
import { agentDesktopEnvironment, startXvfb } from '../web/harness/xvfb.mjs';
import { until } from '../web/lib/wait.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { values: options } = parseArgs({
  options: {
    'size-mib': { type: 'string', default: '1024' },
    protocols: { type: 'string', default: 'webtransport,webrtc' },
    build: { type: 'string', default: 'build' },
    checksum: { type: 'boolean', default: false },
    'raw-seconds': { type: 'string', default: '10' },
  },
});
const MiB = 1024 * 1024;
const sizeMiB = Number(options['size-mib']);
if (!Number.isInteger(sizeMiB) || sizeMiB < 1) throw new Error(`--size-mib wants a whole number of MiB, not ${options['size-mib']}`);
const size = sizeMiB * MiB;
const rawSeconds = Number(options['raw-seconds']);
const build = path.resolve(repo, options.build);
const ticksPerSecond = 100;  // USER_HZ
const sourceName = 'source.bin';
const uploadName = 'uploaded.bin';

// Each protocol opens one session with download and upload allowed and leaves in the
// page's `window.benchFiles` what web/lib/file_transfer.mjs's functions take (how to open
// an operation) and in `window.benchSession` the session.
const protocols = {
  async webtransport({ agent, page }) {
    const reply = await agent.api('POST', '/start', {
      protocol: { type: 'webtransport' },
      settings: { overlay_address: '127.0.0.1', username: 'bench', permissions: ['download', 'upload'] },
    });
    if (reply.status !== 200) throw new Error(`POST /start: ${reply.status} ${JSON.stringify(reply.body)}`);
    const { data } = reply.body;
    await page.evaluate(async (connection) => {
      const { connect } = await import('/lib/session.mjs');
      const { overWebTransport } = await import('/lib/file_transfer.mjs');
      const session = await connect(connection);
      window.benchSession = session;
      window.benchFiles = overWebTransport(session.transport);
      // Whatever the agent sends on the control stream is read and dropped, as a viewer would.
      (async () => { while ((await session.receive().catch(() => null)) !== null); })();
    }, { url: `https://127.0.0.1:${data.port}/`, certificateHash: data.certificate_hash, token: data.token });
    return { close: () => page.evaluate(() => window.benchSession.close()) };
  },
  async webrtc({ agent, page }) {
    const offer = await page.evaluate(async () => {
      const { WebRtcSession } = await import('/lib/webrtc_session.mjs');
      window.benchSession = new WebRtcSession();
      return window.benchSession.offer();
    });
    const reply = await agent.api('POST', '/start', {
      protocol: { type: 'webrtc', sdp: offer },
      settings: { overlay_address: '127.0.0.1', username: 'bench', permissions: ['download', 'upload'] },
    });
    if (reply.status !== 200) throw new Error(`POST /start: ${reply.status} ${JSON.stringify(reply.body)}`);
    await page.evaluate(async (answer) => {
      const { overDataChannels } = await import('/lib/file_transfer.mjs');
      const session = window.benchSession;
      await session.accept(answer);
      window.benchFiles = overDataChannels(session.connection);
      (async () => { while ((await session.receive().catch(() => null)) !== null); })();
    }, reply.body.data.sdp);
    return { close: () => page.evaluate(() => window.benchSession.close()) };
  },
};

// A position-sensitive sum of the bytes (two 32-bit running sums), cheap enough for the
// page to keep up; the same function runs in Node on the file as it is written.
const checksumSource = `(state, bytes) => {
  let a = state[0], b = state[1];
  for (let i = 0; i < bytes.length; i++) { a = (a + bytes[i]) | 0; b = (b + a) | 0; }
  state[0] = a; state[1] = b;
}`;
const checksumStep = (0, eval)(checksumSource);

// ---- /proc readings

async function procStat(pid) {
  const text = await readFile(`/proc/${pid}/stat`, 'utf8');
  const fields = text.slice(text.lastIndexOf(') ') + 2).split(' ');
  return { ppid: Number(fields[1]), ticks: Number(fields[11]) + Number(fields[12]),
    user: Number(fields[11]), system: Number(fields[12]) };
}
async function statusNumber(pid, field) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)?.[1] ?? NaN);
}

// Chromium's processes (descendants of this one outside the agent's tree) by kind, from
// their command lines.
async function chromiumProcesses(agentPid) {
  const parents = new Map();
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const parsed = await procStat(name).catch(() => null);
    if (parsed) parents.set(Number(name), parsed.ppid);
  }
  const descends = (pid, from) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p) ?? 0, hops++) if (p === from) return true;
    return false;
  };
  const found = [];
  for (const pid of parents.keys()) {
    if (pid === process.pid || !descends(pid, process.pid) || descends(pid, agentPid)) continue;
    // Chromium's children rewrite their command line as one string with spaces.
    const cmdline = (await readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).split(/[\0 ]/);
    if (!cmdline[0].includes('chrom')) continue;
    const type = cmdline.find((arg) => arg.startsWith('--type='))?.slice(7);
    const utility = cmdline.find((arg) => arg.startsWith('--utility-sub-type='))?.slice(19);
    let kind = type ?? 'browser';
    if (utility?.startsWith('network.')) kind = 'network';
    else if (type === 'utility') kind = `utility ${utility ?? '?'}`;
    found.push({ pid, kind });
  }
  return found;
}

// The service's CPU ticks per thread, as "name/tid" (whether one thread is the limit), and
// its context switches over all threads (how often work moves between them).
async function threadReadings(pid) {
  const ticks = {};
  let switches = 0;
  for (const tid of await readdir(`/proc/${pid}/task`).catch(() => [])) {
    const comm = (await readFile(`/proc/${pid}/task/${tid}/comm`, 'utf8').catch(() => '?')).trim();
    ticks[`${comm}/${tid}`] = (await procStat(`${pid}/task/${tid}`).catch(() => ({ ticks: 0 }))).ticks;
    switches += await statusNumber(`${pid}/task/${tid}`, 'voluntary_ctxt_switches').catch(() => 0);
    switches += await statusNumber(`${pid}/task/${tid}`, 'nonvoluntary_ctxt_switches').catch(() => 0);
  }
  return { ticks, switches };
}

// "key seconds" for the `limit` keys whose ticks grew most, largest first.
function grown(before, after, limit = 8) {
  return Object.keys(after).map((key) => [key, (after[key] - (before[key] ?? 0)) / ticksPerSecond])
    .filter(([, seconds]) => seconds > 0).sort((a, b) => b[1] - a[1]).slice(0, limit)
    .map(([key, seconds]) => `${key} ${seconds.toFixed(2)} s`).join(', ');
}

async function ticksByKind(processes) {
  const byKind = {};
  for (const { pid, kind } of processes) {
    const ticks = (await procStat(pid).catch(() => ({ ticks: 0 }))).ticks;
    byKind[kind] = (byKind[kind] ?? 0) + ticks;
  }
  return byKind;
}

// The service's resident size every 100 ms while a transfer runs, and Chromium's total.
function sampleMemory(servicePid, chromium) {
  let servicePeak = 0, chromiumPeak = 0, samples = 0;
  const timer = setInterval(async () => {
    const rss = await statusNumber(servicePid, 'VmRSS').catch(() => 0);
    let total = 0;
    for (const { pid } of chromium) total += await statusNumber(pid, 'VmRSS').catch(() => 0);
    servicePeak = Math.max(servicePeak, rss);
    chromiumPeak = Math.max(chromiumPeak, total);
    samples++;
  }, 100);
  return () => {
    clearInterval(timer);
    return { servicePeak, chromiumPeak, samples };
  };
}

// Runs `transfer` (which resolves with the page's own timing) while measuring the service.
async function measure(label, { servicePid, chromium }, transfer) {
  // Zeroes VmHWM, so that it is this direction's peak; older kernels refuse.
  const hwmReset = await writeFile(`/proc/${servicePid}/clear_refs`, '5').then(() => true, () => false);
  const load = loadavg();
  const before = { service: await procStat(servicePid), threads: await threadReadings(servicePid),
    chromium: await ticksByKind(chromium) };
  const stopSampling = sampleMemory(servicePid, chromium);
  const result = await transfer();
  const memory = stopSampling();
  const after = { service: await procStat(servicePid), threads: await threadReadings(servicePid),
    chromium: await ticksByKind(chromium) };
  const hwm = await statusNumber(servicePid, 'VmHWM');
  const rssNow = await statusNumber(servicePid, 'VmRSS');

  const cpu = (after.service.ticks - before.service.ticks) / ticksPerSecond;
  const user = (after.service.user - before.service.user) / ticksPerSecond;
  const system = (after.service.system - before.service.system) / ticksPerSecond;
  const mib = result.bytes / MiB;
  console.log(`\n${label}: ${mib} MiB in ${result.seconds.toFixed(2)} s = ${(mib / result.seconds).toFixed(1)} MiB/s`
    + ` (${(result.bytes / result.seconds / 1e6).toFixed(1)} MB/s)`);
  console.log(`  load average before      ${load.map((v) => v.toFixed(2)).join(' ')}`);
  console.log(`  service CPU              ${cpu.toFixed(2)} s (user ${user.toFixed(2)}, system ${system.toFixed(2)}),`
    + ` ${(1000 * cpu / mib).toFixed(3)} ms per MiB, ${(cpu / result.seconds).toFixed(2)} s/s`);
  console.log(`  service RSS              peak ${(memory.servicePeak / 1024).toFixed(1)} MiB of ${memory.samples} samples,`
    + ` VmHWM ${(hwm / 1024).toFixed(1)} MiB${hwmReset ? ' (reset before)' : ' (since start: reset refused)'},`
    + ` now ${(rssNow / 1024).toFixed(1)} MiB`);
  console.log(`  service CPU by thread    ${grown(before.threads.ticks, after.threads.ticks)}`);
  const switches = after.threads.switches - before.threads.switches;
  console.log(`  service context switches ${switches} (${(switches / mib).toFixed(0)} per MiB)`);
  console.log(`  Chromium CPU             ${grown(before.chromium, after.chromium)};`
    + ` peak of its summed VmRSS ${(memory.chromiumPeak / 1024).toFixed(0)} MiB`);
  if (result.note) console.log(`  ${result.note}`);
}

// ---- the file and the upload's chunk

async function writeSource(file) {
  const handle = await open(file, 'w');
  const state = new Int32Array(2);
  try {
    const chunk = Buffer.allocUnsafe(4 * MiB);
    for (let written = 0; written < size; written += chunk.length) {
      const piece = chunk.subarray(0, Math.min(chunk.length, size - written));
      randomFillSync(piece);
      if (options.checksum) checksumStep(state, piece);
      await handle.write(piece);
    }
  } finally {
    await handle.close();
  }
  return [state[0], state[1]];
}

// The uploaded file must be the chunk over and over.
async function checkUpload(file, chunk) {
  const { size: stored } = await stat(file);
  if (stored !== size) throw new Error(`the uploaded file holds ${stored} bytes, not ${size}`);
  const handle = await open(file, 'r');
  try {
    const piece = Buffer.alloc(chunk.length);
    for (let at = 0; at < size; at += chunk.length) {
      const { bytesRead } = await handle.read(piece, 0, chunk.length, at);
      if (bytesRead !== chunk.length || !piece.equals(chunk)) throw new Error(`the uploaded file differs in the MiB at ${at}`);
    }
  } finally {
    await handle.close();
  }
}

// ---- the raw stream rate

async function rawStreamRate() {
  const program = path.join(build, 'bench', 'webtransport_fanout_bench');
  const args = ['--clients', '1', '--fps', '0', '--seconds', String(rawSeconds)];
  console.log(`\nraw stream rate: ${program} ${args.join(' ')}`);
  console.log(`  load average before      ${loadavg().map((v) => v.toFixed(2)).join(' ')}`);
  const { stdout } = await promisify(execFile)(program, args, { timeout: (rawSeconds + 60) * 1000 });
  process.stdout.write(stdout.replace(/^/gm, '  '));
  // Its bytes are the encoded frames, where each byte of video takes one or two octets;
  // a file's bytes go on the stream as they are.
  const delivered = /delivered\s+([\d.]+) MB\/s/.exec(stdout);
  const frames = /frames produced\s+([\d.]+) \/s/.exec(stdout);
  if (delivered && frames) {
    console.log(`  = ${(Number(delivered[1]) * 1e6 / MiB).toFixed(1)} MiB/s on the stream, of which video data`
      + ` ${(Number(frames[1]) * 100 * 1024 / MiB).toFixed(1)} MiB/s (100 KiB per frame)`);
  }
}

// ---- the run

let runtimeDir, folder, xvfb, restore, agent, harness;
let cleaned;
const cleanUp = () => {
  cleaned ??= runAll([
    () => harness?.close(),
    () => agent?.stop(),
    () => xvfb?.stop(),
    () => folder && rm(folder, { recursive: true, force: true }),
    () => runtimeDir && rm(runtimeDir, { recursive: true, force: true }),
    () => restore?.(),
  ]);
  return cleaned;
};
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => cleanUp().finally(() => process.exit(128 + (signal === 'SIGINT' ? 2 : 15))));
}

const chosen = options.protocols.split(',');
for (const name of chosen) if (!(name in protocols)) throw new Error(`unknown protocol ${name}; known: ${Object.keys(protocols)}`);
try {
  console.log(`file transfer benchmark: ${sizeMiB} MiB, protocols ${chosen.join(',')}, agent ${path.join(build, 'tarnwick')}`);
  runtimeDir = await mkdtemp(path.join(tmpdir(), 'tarnwick-bench-'));
  folder = await mkdtemp(path.join(userInfo().homedir, 'tarnwick-bench-files-'));
  const remoteFolder = `/${path.basename(folder)}`;
  let started = performance.now();
  const expected = await writeSource(path.join(folder, sourceName));
  console.log(`source file written in ${((performance.now() - started) / 1000).toFixed(1)} s`);
  const chunk = randomBytes(MiB);

  xvfb = await startXvfb({ size: '320x240', colour: { r: 0x40, g: 0x40, b: 0x40 } });
  restore = agentDesktopEnvironment(xvfb.display, runtimeDir);
  agent = await Agent.start({ executable: path.join(build, 'tarnwick'), caDir: path.join(build, 'dev-ca') });
  // The signal handlers above close the browser with everything else.
  harness = await openHarnessPage({ handleSignals: false });
  const { page } = harness;
  const servicePid = agent.process.pid;
  const sessions = async () => (await agent.api('GET', '/status')).body.sessions.length;

  for (const name of chosen) {
    const session = await protocols[name]({ agent, page });
    await until('the session in /status', async () => (await sessions()) === 1, { timeoutMs: 20000 });
    const chromium = await chromiumProcesses(servicePid);
    const context = { servicePid, chromium };

    await measure(`${name} download`, context, async () => {
      const got = await page.evaluate(async ([source, checksum, step]) => {
        const { download } = await import('/lib/file_transfer.mjs');
        const add = checksum ? (0, eval)(step) : null;
        const state = new Int32Array(2);
        let bytes = 0, chunks = 0;
        const begun = performance.now();
        await download(window.benchFiles, source, undefined, (piece) => {
          bytes += piece.length;
          chunks++;
          add?.(state, piece);
        });
        return { bytes, chunks, seconds: (performance.now() - begun) / 1000, sums: checksum ? [state[0], state[1]] : null };
      }, [`${remoteFolder}/${sourceName}`, options.checksum, checksumSource]);
      if (got.bytes !== size) throw new Error(`the download brought ${got.bytes} bytes, not ${size}`);
      if (options.checksum && (got.sums[0] !== expected[0] || got.sums[1] !== expected[1])) {
        throw new Error(`the downloaded bytes' checksum ${got.sums} is not the file's ${expected}`);
      }
      return { ...got, note: `received ${got.bytes} bytes in ${got.chunks} chunks (${(got.bytes / got.chunks).toFixed(0)} bytes each on average),`
        + ' counted and dropped by the page'
        + `${options.checksum ? '; their checksum matches the file (its cost is in these figures)' : ''}` };
    });

    // What upload() reads: a Blob's size and stream, the stream giving the chunk over and
    // over. Not a real Blob: Chromium failed reading a 1 GiB Blob of repeated parts ("network
    // error", NotReadableError) more often than not, and building one costs seconds of its
    // own that would land in the figures.
    await page.evaluate(([base64, count]) => {
      const piece = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      window.benchSource = {
        size: piece.length * count,
        stream() {
          let left = count;
          return new ReadableStream({
            pull(controller) {
              // A copy each time, in case a write takes the buffer over.
              if (left-- > 0) controller.enqueue(piece.slice());
              else controller.close();
            },
          });
        },
      };
    }, [chunk.toString('base64'), sizeMiB]);
    await measure(`${name} upload`, context, () => page.evaluate(async (target) => {
      const { upload } = await import('/lib/file_transfer.mjs');
      const source = window.benchSource;
      const begun = performance.now();
      await upload(window.benchFiles, target, source);
      return { bytes: source.size, seconds: (performance.now() - begun) / 1000 };
    }, `${remoteFolder}/${uploadName}`));
    started = performance.now();
    await checkUpload(path.join(folder, uploadName), chunk);
    console.log(`  stored file checked: ${size} bytes, every MiB the chunk sent`
      + ` (${((performance.now() - started) / 1000).toFixed(1)} s)`);
    await rm(path.join(folder, uploadName));

    await session.close();
    await until('the session to end', async () => (await sessions()) === 0, { timeoutMs: 30000, intervalMs: 250 });
  }
} finally {
  await cleanUp();
}
if (rawSeconds > 0) await rawStreamRate();
