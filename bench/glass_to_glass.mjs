#!/usr/bin/env node
// Glass-to-glass latency of the browser viewer: glass_to_glass_drawer paints the wall
// clock as blocks into a corner of a private 1920x1080 Xvfb 60 times a second, the built
// agent captures it (preset normal, 2500 kbit/s, the console's defaults) and headless
// Chromium's viewer decodes it; a wrapper around the page's VideoDecoder reads the clock
// back from each decoded picture and keeps (decoded - drawn), and (painted - drawn) for
// the pictures the viewer's painter put on its canvas. Both clocks are this
// machine's. Also reports the pictures per second and the agent's CPU (service and
// capture process, from /proc). Binds TCP 30000 like the service: run it under
// `flock` on the port's lock where others share the machine. --skip-draw closes each
// picture instead of handing it to the viewer, to tell the canvas's cost from the rest.
// --protocol webrtc has the viewer play the desktop in its video element instead; the
// clock is then read from each decoded picture of the received track (a second sink on
// it), so the figure is drawn -> decoded; the element gives no per-picture signal of
// what it shows that could be trusted here.
//
//   node bench/glass_to_glass.mjs [--seconds 20] [--warmup 5] [--build build] [--skip-draw]
//                                 [--protocol webtransport|webrtc]
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { startConsole } from '../web/console/console.mjs';
import { Agent, controlPort } from '../web/harness/agent.mjs';
import { launchBrowser } from '../web/harness/browser.mjs';
import { runAll } from '../web/harness/cleanup.mjs';
import { agentDesktopEnvironment, processesOf, startXvfb } from '../web/harness/xvfb.mjs';
import { sleep, until } from '../web/lib/wait.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '20' },
    warmup: { type: 'string', default: '5' },
    build: { type: 'string', default: 'build' },
    'skip-draw': { type: 'boolean', default: false },
    protocol: { type: 'string', default: 'webtransport' },
  },
});
if (!['webtransport', 'webrtc'].includes(options.protocol)) throw new Error(`unknown protocol ${options.protocol}`);
const build = path.resolve(repo, options.build);
// Kept in step with glass_to_glass_drawer.cpp.
const code = { bits: 42, block: 16 };
const hook = { ...code, skipDraw: options['skip-draw'] };

// Runs in the page before its scripts: every decoded picture is read here before the
// viewer draws it. Pictures whose two rows disagree (a paint caught halfway, or blocks
// the encoder smeared) count as unread.
function hookDecoder({ bits, block, skipDraw }) {
  const Decoder = globalThis.VideoDecoder;
  if (!Decoder) return;
  const rect = { x: 0, y: 0, width: bits * block, height: 2 * block };
  const stats = { samples: [], unread: 0, frames: 0, draws: [], queued: [] };
  // When the viewer's painter drew each picture (epoch ms), by the picture's timestamp.
  /** @type {Map<number, number>} */
  const painted = new Map();
  /** @type {Map<number, {wall: number, mono: number}>} */
  const submitted = new Map();
  globalThis.glassToGlass = {
    painted(timestamp, at) {
      painted.set(timestamp, at);
    },
    // Over WebRTC: each picture of the received track as it leaves the decoder, from a
    // second sink on the track beside the video element.
    async watch(player) {
      const track = player.srcObject.getVideoTracks()[0].clone();
      const reader = new MediaStreamTrackProcessor({ track }).readable.getReader();
      for (;;) {
        const { value: picture, done } = await reader.read();
        if (done) return;
        const at = Date.now();
        stats.frames += 1;
        try {
          const drawn = await read(picture);
          if (drawn === undefined) stats.unread += 1;
          else stats.samples.push({ drawn, total: at - drawn });
        } catch {
          stats.unread += 1;
        } finally {
          picture.close();
        }
      }
    },
    take() {
      const taken = stats.samples.map((s) => ({ ...s, paint: painted.has(s.timestamp) ? painted.get(s.timestamp) - s.drawn : undefined }));
      painted.clear();
      const { unread, frames } = stats;
      stats.samples = [];
      stats.unread = 0;
      stats.frames = 0;
      const { draws, queued } = stats;
      stats.draws = [];
      stats.queued = [];
      return { samples: taken, unread, frames, draws, queued };
    },
  };
  // Only the corner's luma plane is copied out: drawing the whole picture onto a canvas
  // to sample it costs more than the time between pictures without a GPU.
  const read = async (picture) => {
    const buffer = new Uint8Array(picture.allocationSize({ rect }));
    const layout = await picture.copyTo(buffer, { rect });
    const { offset, stride } = layout[0];
    let value = 0;
    for (let i = 0; i < bits; i++) {
      const x = i * block + (block >> 1);
      const bit = buffer[offset + (block >> 1) * stride + x] > 128;
      const complement = buffer[offset + (block + (block >> 1)) * stride + x] > 128;
      if (bit === complement) return undefined;
      value = value * 2 + (bit ? 1 : 0);
    }
    return value;
  };
  const record = async (picture, start, decoded) => {
    const { timestamp } = picture;
    try {
      const drawn = await read(picture);
      if (drawn === undefined || start === undefined) stats.unread += 1;
      // total: drawn to decoded; toDecoder: drawn to the decoder's input (tick wait,
      // capture, encode, transport, the page's receive); decode: in the decoder.
      else stats.samples.push({ timestamp, drawn, total: decoded.wall - drawn, toDecoder: start.wall - drawn, decode: decoded.mono - start.mono });
    } catch {
      stats.unread += 1;
    } finally {
      picture.close();
    }
  };
  globalThis.VideoDecoder = class extends Decoder {
    constructor(init) {
      super({
        ...init,
        output: (picture) => {
          const now = { wall: Date.now(), mono: performance.now() };
          stats.frames += 1;
          const start = submitted.get(picture.timestamp);
          for (const key of submitted.keys()) {
            if (key > picture.timestamp) break;
            submitted.delete(key);
          }
          const queued = submitted.size;
          record(picture.clone(), start, now);
          if (skipDraw) picture.close();
          else init.output(picture);
          stats.draws.push(performance.now() - now.mono);
          stats.queued.push(queued);
        },
      });
    }

    decode(chunk) {
      submitted.set(chunk.timestamp, { wall: Date.now(), mono: performance.now() });
      super.decode(chunk);
    }
  };
}

// utime + stime in seconds per process, from /proc.
async function cpuSeconds(pids) {
  const ticks = 100; // USER_HZ on Linux
  const result = new Map();
  for (const pid of pids) {
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.length > 13) result.set(pid, (Number(fields[11]) + Number(fields[12])) / ticks);
  }
  return result;
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
const summary = (values, unit = 'ms') => {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(1).padStart(6);
  return `p50 ${f(percentile(sorted, 50))}  p95 ${f(percentile(sorted, 95))}  p99 ${f(percentile(sorted, 99))}  max ${f(sorted.at(-1))} ${unit}`;
};

let scratch, xvfb, drawer, restoreEnvironment, agent, consoleServer, browser;
try {
  scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-glass-'));
  xvfb = await startXvfb({ size: '1920x1080', colour: { r: 0x30, g: 0x40, b: 0x50 } });
  drawer = spawn(path.join(build, 'bench', 'glass_to_glass_drawer'), [xvfb.display, '60'], { stdio: 'ignore' });
  restoreEnvironment = agentDesktopEnvironment(xvfb.display, scratch);
  agent = await Agent.start({ executable: path.join(build, 'tarnwick'), caDir: path.join(build, 'dev-ca') });
  consoleServer = await startConsole({
    agent: new URL(`https://127.0.0.1:${controlPort}`), cert: agent.cert, key: agent.key,
    listen: '127.0.0.1', port: 0, address: '127.0.0.1',
  });
  browser = await launchBrowser();
  await browser.context.addInitScript(hookDecoder, hook);
  const consolePage = await browser.newPage();
  await consolePage.goto(`http://127.0.0.1:${consoleServer.address().port}/`, { timeout: 10000 });
  await consolePage.getByLabel('User name').fill('bench');
  await consolePage.getByLabel('Protocol').selectOption(options.protocol);
  const opened = browser.context.waitForEvent('page', { timeout: 10000 });
  await consolePage.getByRole('button', { name: 'Connect' }).click();
  const viewer = await opened;
  await viewer.waitForFunction(() => document.getElementById('status')?.textContent === 'Connected', null,
    { timeout: 15000 });
  await viewer.evaluate(() => {
    const { glassToGlass, tarnwickViewer } = /** @type {any} */ (window);
    if (tarnwickViewer.video) tarnwickViewer.video.onPainted = (timestamp, at) => glassToGlass.painted(timestamp, at);
    else glassToGlass.watch(document.getElementById('screen'));  // runs on its own
  });
  await until('the first readable picture', async () => (await viewer.evaluate(() => globalThis.glassToGlass.take()))
    .samples.length > 0, { timeoutMs: 20000 });

  await sleep(Number(options.warmup) * 1000);
  await viewer.evaluate(() => globalThis.glassToGlass.take());
  const pids = await processesOf(agent.executable);
  const before = await cpuSeconds(pids);
  const started = performance.now();
  await sleep(Number(options.seconds) * 1000);
  const taken = await viewer.evaluate(() => globalThis.glassToGlass.take());
  const after = await cpuSeconds(pids);
  const elapsed = (performance.now() - started) / 1000;

  const { samples, unread, frames } = taken;
  if (!samples.length) throw new Error('no picture could be read');
  console.log(`1920x1080, preset normal, 2500 kbit/s, ${options.protocol}, ${elapsed.toFixed(1)} s measured after ${options.warmup} s`);
  if (options.protocol === 'webrtc') {
    console.log(`pictures decoded: ${frames} (${(frames / elapsed).toFixed(1)}/s), read ${samples.length}, unreadable ${unread}`);
    console.log(`glass to glass (drawn -> decoded): ${summary(samples.map((s) => s.total))}`);
  } else {
    console.log(`pictures decoded: ${frames} (${(frames / elapsed).toFixed(1)}/s), read ${samples.length}, unreadable ${unread}`);
    console.log(`glass to glass (drawn -> decoded): ${summary(samples.map((s) => s.total))}`);
    console.log(`  drawn -> decoder input:          ${summary(samples.map((s) => s.toDecoder))}`);
    console.log(`  in the decoder:                  ${summary(samples.map((s) => s.decode))}`);
  }
  const paints = samples.filter((s) => s.paint !== undefined).map((s) => s.paint);
  if (paints.length) console.log(`drawn -> painted in the viewer (${paints.length} of them): ${summary(paints)}`);
  if (taken.draws.length) console.log(`handing a picture to the viewer: ${summary(taken.draws)}`);
  if (taken.queued.length) console.log(`pictures in the decoder at output: ${summary(taken.queued, '')}`);
  for (const pid of pids) {
    const role = pid === agent.process.pid ? 'service' : 'capture process';
    const seconds = (after.get(pid) ?? 0) - (before.get(pid) ?? 0);
    console.log(`CPU ${role} (pid ${pid}): ${((100 * seconds) / elapsed).toFixed(1)}% of one core`);
  }
} finally {
  await runAll([
    () => browser?.close(),
    () => consoleServer && new Promise((resolve) => { consoleServer.close(resolve); consoleServer.closeAllConnections(); }),
    () => agent?.stop(),
    () => { if (drawer && drawer.exitCode === null) drawer.kill('SIGTERM'); },
    () => xvfb?.stop(),
    () => scratch && rm(scratch, { recursive: true, force: true }),
    () => restoreEnvironment?.(),
  ]);
}
