#!/usr/bin/env node
// The service's CPU and memory while it streams one desktop to N WebRTC peers, beside
// the same N WebTransport clients: a private 1920x1080 Xvfb whose text scrolls 30 times
// a second (capture_compare_scroller), the built agent at preset normal, 2500 kbit/s,
// and headless Chromium holding every session in one page (WebRTC peers play the video,
// WebTransport clients read the frames). CPU is the service process's user+system time
// over the measured interval (/proc), RSS its resident size at the end; the capture
// process is the same for both and not counted. Binds TCP/UDP 30000 and UDP 30001-30100:
// run it under `flock` on the port's lock where others share the machine.
//
//   node bench/webrtc_fanout.mjs [--seconds 10] [--warmup 4] [--counts 1,4,8] [--build build]
import { spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { Agent } from '../web/harness/agent.mjs';
import { runAll } from '../web/harness/cleanup.mjs';
import { openHarnessPage } from '../web/harness/harness_page.mjs';
import { agentDesktopEnvironment, startXvfb } from '../web/harness/xvfb.mjs';
import { sleep, until } from '../web/lib/wait.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    warmup: { type: 'string', default: '4' },
    counts: { type: 'string', default: '1,4,8' },
    build: { type: 'string', default: 'build' },
  },
});
const build = path.resolve(repo, options.build);
const settings = { codec: 'h264', color_space: 'yuv420', preset: 'normal', max_bitrate: 2500 };
const ticksPerSecond = 100;  // USER_HZ

async function cpuTicks(pid) {
  const fields = (await readFile(`/proc/${pid}/stat`, 'utf8')).split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);  // utime, stime
}
async function rssMiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
}

let scratch, xvfb, scroller, restore, agent, harness;
try {
  scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-bench-'));
  xvfb = await startXvfb({ size: '1920x1080', colour: { r: 0, g: 0, b: 0 } });
  scroller = spawn(path.join(build, 'bench', 'capture_compare_scroller'), [xvfb.display, '30'], { stdio: 'ignore' });
  restore = agentDesktopEnvironment(xvfb.display, scratch);
  agent = await Agent.start({ executable: path.join(build, 'tarnwick'), caDir: path.join(build, 'dev-ca') });
  harness = await openHarnessPage();
  const { page } = harness;
  const pid = agent.process.pid;
  let serial = 0;

  const openWebRTC = async () => {
    const name = `rtc${serial++}`;
    const sdp = await page.evaluate((n) => window.tarnwick.rtc.offer(n), name);
    const reply = await agent.api('POST', '/start', {
      protocol: { type: 'webrtc', sdp },
      settings: { overlay_address: '127.0.0.1', username: name, encoder_settings: settings },
    });
    if (reply.status !== 200) throw new Error(`start: ${reply.status}`);
    await page.evaluate(([n, s]) => window.tarnwick.rtc.answer(n, s), [name, reply.body.data.sdp]);
    return { close: () => page.evaluate((n) => window.tarnwick.rtc.close(n), name) };
  };
  const openWebTransport = async () => {
    const name = `wt${serial++}`;
    const reply = await agent.api('POST', '/start', {
      protocol: { type: 'webtransport' },
      settings: { overlay_address: '127.0.0.1', username: name, encoder_settings: settings },
    });
    if (reply.status !== 200) throw new Error(`start: ${reply.status}`);
    const { data } = reply.body;
    await page.evaluate(([n, c]) => window.tarnwick.client.open(n, c),
      [name, { url: `https://127.0.0.1:${data.port}/`, certificateHash: data.certificate_hash, token: data.token }]);
    // Reads (and drops) what arrives, as a viewer would.
    await page.evaluate((n) => {
      const { client } = window.tarnwick;
      (async () => { for (;;) { if ((await client.receive(n, 60000).catch(() => null)) === null) return; } })();
    }, name);
    return { close: () => page.evaluate((n) => window.tarnwick.client.finishControl(n).catch(() => null), name) };
  };

  const sessions = async () => (await agent.api('GET', '/status')).body.sessions.length;
  const results = [];
  for (const [kind, open] of [['WebRTC', openWebRTC], ['WebTransport', openWebTransport]]) {
    for (const count of options.counts.split(',').map(Number)) {
      const opened = [];
      for (let i = 0; i < count; i++) opened.push(await open());
      await until(`${count} sessions`, async () => (await sessions()) === count, { timeoutMs: 20000 });
      await sleep(Number(options.warmup) * 1000);
      const before = await cpuTicks(pid);
      await sleep(Number(options.seconds) * 1000);
      const used = (await cpuTicks(pid)) - before;
      const rss = await rssMiB(pid);
      results.push({ kind, count, cpu: (100 * used) / ticksPerSecond / Number(options.seconds), rss });
      console.log(`${kind} x${count}: service CPU ${results.at(-1).cpu.toFixed(1)} % of one core, RSS ${rss.toFixed(1)} MiB`);
      for (const session of opened) await session.close();
      await until('the sessions to end', async () => (await sessions()) === 0, { timeoutMs: 60000, intervalMs: 250 });
    }
  }
} finally {
  await runAll([
    () => harness?.close(),
    () => agent?.stop(),
    () => { scroller?.kill('SIGTERM'); },
    () => xvfb?.stop(),
    () => scratch && rm(scratch, { recursive: true, force: true }),
    () => restore?.(),
  ]);
}
