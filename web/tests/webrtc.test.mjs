// Debian's Chromium against the built agent over WebRTC, on a private X server: the page
// offers, POST /start carries the offer and returns the agent's answer, the video element
// plays the desktop, input and desktop events travel on the "input" data channel.
//
// TARNWICK_AGENT names the agent executable (default build/tarnwick); it binds TCP and
// UDP port 30000 and UDP ports 30001-30100, so nothing else may run an agent meanwhile.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, readdir, readlink, rm, writeFile } from 'node:fs/promises';
import { tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { Agent } from '../harness/agent.mjs';
import { runAll } from '../harness/cleanup.mjs';
import { openHarnessPage } from '../harness/harness_page.mjs';
import { agentDesktopEnvironment, startXvfb, writeXClipboard } from '../harness/xvfb.mjs';
import { until } from '../lib/wait.mjs';

const drawn = { r: 0x30, g: 0x90, b: 0xe0 };
// Loopback: the test's browser reaches the agent there, and ICE gathers only there.
const overlayAddress = '127.0.0.1';

// The agent's threads, open sockets and file descriptors.
let agentPid;
async function agentResources() {
  const threads = (await readdir(`/proc/${agentPid}/task`)).length;
  const fds = await readdir(`/proc/${agentPid}/fd`);
  const targets = await Promise.all(fds.map((fd) => readlink(`/proc/${agentPid}/fd/${fd}`).catch(() => '')));
  return { threads, fds: fds.length, sockets: targets.filter((t) => t.startsWith('socket:')).length };
}

const near = (pixel, colour) => pixel && ['r', 'g', 'b'].every((c) => Math.abs(pixel[c] - colour[c]) <= 10);

describe('a browser session over WebRTC', () => {
  let scratch, xvfb, restoreEnvironment, agent, harness, page;
  let failed = false;

  const rtc = (method, ...args) => page.evaluate(([m, a]) => window.tarnwick.rtc[m](...a), [method, args]);
  const start = (sdp, settings = {}) => agent.api('POST', '/start', {
    protocol: { type: 'webrtc', sdp },
    settings: { overlay_address: overlayAddress, permissions: ['control'], ...settings },
  });
  // Offers, starts and answers; resolves with the reply once connected.
  const connect = async (name, settings = {}) => {
    const sdp = await rtc('offer', name);
    const reply = await start(sdp, { username: name, ...settings });
    assert.equal(reply.status, 200, `POST /start answered ${reply.status}: ${JSON.stringify(reply.body)}`);
    assert.equal(reply.body.data.type, 'webrtc');
    await rtc('answer', name, reply.body.data.sdp);
    return reply.body;
  };
  const sessions = async () => (await agent.api('GET', '/status')).body.sessions;
  const plays = (name, colour) => until(`${name}'s video to show the desktop`, async () => {
    const stats = await rtc('videoStats', name);
    const pixel = await rtc('pixel', name);
    return stats.framesDecoded > 0 && near(pixel, colour) ? { stats, pixel } : undefined;
  }, { timeoutMs: 20000, intervalMs: 200 });

  afterEach((t) => { failed ||= t.passed === false; });

  before(async () => {
    scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-webrtc-'));
    xvfb = await startXvfb({ colour: drawn });
    restoreEnvironment = agentDesktopEnvironment(xvfb.display, scratch);
    agent = await Agent.start();
    agentPid = agent.process.pid;
    harness = await openHarnessPage();
    ({ page } = harness);
  });

  after(() => runAll([
    () => harness?.close(),
    async () => {
      const exit = await agent?.stop();
      if (failed || (exit && exit.code !== 0)) console.log(`agent exit ${JSON.stringify(exit)}; its log:\n${agent?.finalLog}`);
    },
    () => xvfb?.stop(),
    () => scratch && rm(scratch, { recursive: true, force: true }),
    () => restoreEnvironment?.(),
  ]));

  it('answers the offer and plays the desktop in a video element', async () => {
    const sdp = await rtc('offer', 'ann');
    const reply = await start(sdp, { username: 'ann' });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    assert.deepEqual(reply.body.permissions, ['control']);
    const answer = reply.body.data.sdp;
    const fmtp = /\r\na=fmtp:(\d+) packetization-mode=1;profile-level-id=4d0028\r\n/.exec(answer);
    assert.ok(fmtp, answer);
    const candidates = answer.split('\r\n').filter((line) => line.startsWith('a=candidate:'));
    assert.ok(candidates.length > 0, answer);
    for (const candidate of candidates) {
      const [, , transport, , address, port, , type] = candidate.split(' ');
      assert.deepEqual([transport.toUpperCase(), address, type], ['UDP', overlayAddress, 'host'], candidate);
      assert.ok(Number(port) >= 30001 && Number(port) <= 30100, candidate);
    }
    await rtc('answer', 'ann', answer);
    await agent.waitForLog(/^Got ClientConnected from remote desktop server \(id: 0\)$/);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'ann' }]);
    const { stats, pixel } = await plays('ann', drawn);
    assert.deepEqual([pixel.width, pixel.height], [320, 240]);
    assert.equal(stats.payloadType, Number(fmtp[1]));
  });

  it('passes input from the "input" channel to the desktop and desktop events back', async () => {
    await rtc('send', 'ann', { type: 'mouse', x: 100, y: 60, event: 'move' });
    const position = await until('the pointer to arrive', async () => {
      const message = await rtc('receive', 'ann', 'cursor_position', 5000).catch(() => null);
      return message && message.x === 100 && message.y === 60 ? message : undefined;
    }, { timeoutMs: 15000 });
    assert.equal(position.visible, true);
    // The file transfer channel waits for its request; a text message is none, and the
    // agent closes the channel without a reply.
    assert.equal((await rtc('state', 'ann')).files, 'open');
    await rtc('sendFileText', 'ann', '{"type":"directory_listing","path":"/"}');
    await until('the file transfer channel to be closed', async () => (await rtc('state', 'ann')).files === 'closed',
      { timeoutMs: 10000 });
    assert.equal((await rtc('state', 'ann')).input, 'open');
  });

  it('serves a WebTransport client beside WebRTC ones, each leaving without disturbing the others', async () => {
    await connect('bob', { permissions: ['control', 'clipboard'] });
    await agent.waitForLog(/^Got ClientConnected from remote desktop server \(id: 1\)$/);
    const wt = await agent.api('POST', '/start', {
      protocol: { type: 'webtransport' },
      settings: { overlay_address: overlayAddress, username: 'wendy', permissions: ['control'] },
    });
    assert.equal(wt.status, 200, JSON.stringify(wt.body));
    const { data } = wt.body;
    await page.evaluate((c) => window.tarnwick.client.open('wendy', c),
      { url: `https://127.0.0.1:${data.port}/`, certificateHash: data.certificate_hash, token: data.token });
    const wtFrame = async () => {
      for (;;) {
        const message = await page.evaluate(() => window.tarnwick.client.receive('wendy', 10000));
        if (message?.type === 'video_frame') return message;
      }
    };
    await wtFrame();
    // A change on the desktop reaches everyone.
    const changed = { r: 0xd0, g: 0x40, b: 0x20 };
    await promisify(execFile)('xsetroot', ['-solid', '#d04020'], { env: xvfb.env });
    await plays('ann', changed);
    await plays('bob', changed);
    await wtFrame();
    // A clipboard reply goes to the session that asked for it alone; ann may not even
    // read the clipboard.
    await writeXClipboard(xvfb.env, 'for bob');
    await rtc('send', 'bob', { type: 'read_clipboard' });
    assert.equal((await rtc('receive', 'bob', 'clipboard', 10000))?.text, 'for bob');
    await assert.rejects(rtc('receive', 'ann', 'clipboard', 2000));

    // bob leaves: ann and wendy carry on.
    await rtc('close', 'bob');
    await agent.waitForLog(/^Got ClientDisconnected from remote desktop server \(id: 1\)$/, 45000);
    await promisify(execFile)('xsetroot', ['-solid', '#3090e0'], { env: xvfb.env });
    await plays('ann', drawn);
    await wtFrame();
    assert.deepEqual((await sessions()).map((s) => s.username).sort(), ['ann', 'wendy']);
  });

  it('refuses offers it cannot answer and keeps serving', async () => {
    const real = await rtc('offer', 'probe');
    await rtc('close', 'probe');
    const noH264 = real.replace(/a=rtpmap:(\d+) H264\/90000/g, 'a=rtpmap:$1 VP9/90000');
    const noData = real.slice(0, real.indexOf('m=application'));
    // Longer than any offer, within what the control API takes (it refuses larger bodies itself).
    const long = real + 'a=x\r\n'.repeat(20000);
    const cases = [['not SDP', 'hello'], ['no H.264', noH264], ['no data channel', noData], ['100 kB long', long]];
    for (const [what, sdp] of cases) {
      const reply = await start(sdp, { username: what });
      assert.equal(reply.status, 400, `${what}: ${JSON.stringify(reply.body)}`);
    }
    // ann's video goes on.
    await promisify(execFile)('xsetroot', ['-solid', '#c0c000'], { env: xvfb.env });
    await plays('ann', { r: 0xc0, g: 0xc0, b: 0x00 });
    assert.deepEqual((await sessions()).map((s) => s.username).sort(), ['ann', 'wendy']);
  });

  it('answers the picture loss indications the browser sends with a key frame', async () => {
    await promisify(execFile)('xsetroot', ['-solid', '#3090e0'], { env: xvfb.env });
    await plays('ann', drawn);
    const before = await rtc('videoStats', 'ann');
    // The desktop stays still, so no picture comes; after a few seconds without one
    // Chromium asks for a key frame.
    const stats = await until('ann to report a PLI sent', async () => {
      const current = await rtc('videoStats', 'ann');
      return current.pliCount > before.pliCount ? current : undefined;
    }, { timeoutMs: 15000 });
    const logged = await agent.waitForLog(/^PLI received$/);
    assert.ok(logged.length >= stats.pliCount, `${logged.length} logged, ${stats.pliCount} sent`);
    await until('a key frame after the PLI', async () =>
      (await rtc('videoStats', 'ann')).keyFramesDecoded > before.keyFramesDecoded || undefined, { timeoutMs: 10000 });
  });

  it('tells the browsers of a codec change, then ends their sessions; the new one gets the new profile', async () => {
    const sdp = await rtc('offer', 'carol');
    const reply = await start(sdp, {
      username: 'carol',
      encoder_settings: { codec: 'h264', color_space: 'yuv444', preset: 'normal', max_bitrate: 2500 },
    });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    assert.deepEqual(await rtc('receive', 'ann', 'codec_change'), { type: 'codec_change', codec: 'avc1.f40028' });
    assert.equal(await rtc('receive', 'ann', 'no such type', 15000), null, 'ann\'s input channel closes');
    await agent.waitForLog(/^Got ClientDisconnected from remote desktop server \(id: 0\)$/);
    assert.match(reply.body.data.sdp, /\r\na=fmtp:\d+ packetization-mode=1;profile-level-id=f40028\r\n/);
    await rtc('answer', 'carol', reply.body.data.sdp);
    await plays('carol', drawn);
    await rtc('close', 'ann');
    assert.deepEqual((await sessions()).map((s) => s.username).sort(), ['carol', 'wendy']);
  });

  it('gives up a peer that never connects and frees its sockets', async () => {
    const held = await agentResources();
    const sdp = await rtc('offer', 'dave');
    const reply = await start(sdp, { username: 'dave' });
    assert.equal(reply.status, 200);
    // The answer is never applied.
    const [gaveUp] = await agent.waitForLog(/^WebRTC peer \(id: \d+\) did not connect in time$/, 45000);
    const id = /id: (\d+)/.exec(gaveUp)[1];
    await agent.waitForLog(new RegExp(`^Got ClientDisconnected from remote desktop server \\(id: ${id}\\)$`));
    await rtc('close', 'dave');
    await until('the peer\'s sockets to go', async () => (await agentResources()).sockets <= held.sockets,
      { timeoutMs: 10000 });
  });

  it('gives back the sockets of many sessions', async () => {
    const cycle = async (i) => {
      await connect(`cycle${i}`);
      const [line] = (await agent.logMessages(/^Got ClientConnected .*\(id: \d+\)$/)).slice(-1);
      const id = /id: (\d+)/.exec(line)[1];
      await rtc('close', `cycle${i}`);
      await agent.waitForLog(new RegExp(`^Got ClientDisconnected from remote desktop server \\(id: ${id}\\)$`));
    };
    for (let i = 0; i < 3; i++) await cycle(i);
    const settled = async () => until('the closed peers to be torn down', async () => {
      const now = await agentResources();
      await new Promise((resolve) => setTimeout(resolve, 300));
      const again = await agentResources();
      return now.threads === again.threads && now.sockets === again.sockets ? again : undefined;
    }, { timeoutMs: 15000 });
    const warm = await settled();
    for (let i = 3; i < 50; i++) await cycle(i);
    const end = await settled();
    console.log(`agent after 3 sessions ${JSON.stringify(warm)}, after 50 ${JSON.stringify(end)}`);
    // Each session's UDP port and sockets are given back. (GStreamer 1.22.0 keeps one idle
    // ICE thread per closed connection; that growth is the library's and is not asserted.)
    assert.ok(end.sockets <= warm.sockets, `sockets: after 3 sessions ${warm.sockets}, after 50 ${end.sockets}`);
  });

  it('stores an upload on a data channel only when every message arrived in the agreed size', async () => {
    const folder = await mkdtemp(path.join(userInfo().homedir, 'tarnwick-rtc-files-'));
    try {
      await connect('fay', { permissions: ['upload', 'download'] });
      const home = path.basename(folder);
      const target = path.join(folder, 'kept.txt');
      const upload = (pieces, size = pieces.reduce((a, b) => a + b, 0)) =>
        rtc('fileOperation', 'fay', { type: 'file_upload', path: `${home}/kept.txt`, size }, pieces);
      const stored = { type: 'file_upload' };
      const failed = { type: 'error', message: 'Upload failed' };

      // Messages of 8,192 bytes and a short one, then the agent's word that it stored them.
      assert.deepEqual(await upload([8192, 8192, 7]), [stored, stored]);
      assert.equal((await readFile(target)).length, 8192 * 2 + 7);
      // One byte above the message size ends the upload; the old file stays.
      await writeFile(target, 'old content');
      assert.deepEqual(await upload([8192, 8193]), [stored, failed]);
      assert.equal(await readFile(target, 'utf8'), 'old content');
      // More bytes than announced are refused too.
      assert.deepEqual(await upload([8192, 100], 8200), [stored, failed]);
      assert.equal(await readFile(target, 'utf8'), 'old content');
      assert.deepEqual((await readdir(folder)).sort(), ['kept.txt'], 'no temporary file is left');

      // A download comes in messages of at most 8,192 bytes after its reply.
      const messages = await rtc('fileOperation', 'fay', { type: 'file_download', path: `${home}/kept.txt` });
      assert.deepEqual(messages, [{ type: 'file_download', size: 11 }, { bytes: 11 }]);
      await rtc('close', 'fay');
    } finally {
      await rm(folder, { recursive: true, force: true });
    }
  });

  it('ends the WebRTC sessions when the service stops', async () => {
    await connect('erin');
    const exit = await agent.stop();
    assert.equal(exit?.code, 0, agent.finalLog);
    assert.match(agent.finalLog, /\[INFO\] Shutting down WebRTC server\.\.\.\n(.*\n)*.*\[INFO\] WebRTC server shutdown complete\n/);
    // Mostly the channel's close reaches the browser before the process ends; when it
    // does not (seen in some runs here), the browser finds the connection gone.
    await until('erin\'s session to end in the browser', async () => {
      const { input, connection } = await rtc('state', 'erin');
      return input === 'closed' || connection !== 'connected';
    }, { timeoutMs: 15000 });
  });
});
