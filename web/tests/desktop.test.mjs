// The desktop of a private X server reaches browsers: the agent launches its capture
// process on that display for the first session, Chromium decodes the H.264 frames with
// WebCodecs and sees the colour drawn there, a browser joining later gets the cursor and
// a key frame before anything else, a killed capture process is replaced without the
// browsers noticing more than a key frame, and SIGTERM ends the capture process too.
import assert from 'node:assert/strict';
import { access, mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { Agent } from '../harness/agent.mjs';
import { runAll } from '../harness/cleanup.mjs';
import { openHarnessPage } from '../harness/harness_page.mjs';
import { until } from '../lib/wait.mjs';
import { agentDesktopEnvironment, processesOf, startXvfb } from '../harness/xvfb.mjs';

const drawn = { r: 0xff, g: 0x80, b: 0x00 };

// In the page: messages of session `name` until a video frame, and that frame decoded
// with WebCodecs as Annex B H.264 (no description), reduced to one pixel away from the
// pointer, which the server puts in the middle.
async function firstMessagesAndPicture([name, codec]) {
  const { client } = window.tarnwick;
  const kinds = [];
  const seen = {};
  let frame;
  while (!frame) {
    const message = await client.receive(name, 20000);
    if (message === null) throw new Error('control stream ended');
    kinds.push(message.type);
    if (message.type === 'video_frame') frame = message;
    else seen[message.type] ??= message;
  }
  const pixel = await new Promise((resolve, reject) => {
    const decoder = new VideoDecoder({
      output: (picture) => {
        const canvas = new OffscreenCanvas(picture.displayWidth, picture.displayHeight);
        const context = canvas.getContext('2d');
        context.drawImage(picture, 0, 0);
        const [r, g, b] = context.getImageData(picture.displayWidth >> 2, picture.displayHeight >> 2, 1, 1).data;
        picture.close();
        resolve({ r, g, b, width: canvas.width, height: canvas.height });
      },
      error: (e) => reject(new Error(`decoder: ${e.message}`)),
    });
    decoder.configure({ codec, optimizeForLatency: true });
    decoder.decode(new EncodedVideoChunk({ type: 'key', timestamp: 0, data: Uint8Array.from(frame.data) }));
    decoder.flush().catch(reject);
  });
  return {
    kinds,
    keyframe: frame.keyframe,
    pixel,
    position: seen.cursor_position,
    shapeSignature: seen.cursor_shape ? seen.cursor_shape.shape.slice(0, 8) : null,
  };
}

describe('the desktop in a browser', () => {
  let scratch, xvfb, agent, harness, page, capturePid;
  let restoreEnvironment;

  const start = async (username) => {
    const reply = await agent.api('POST', '/start', {
      protocol: { type: 'webtransport' },
      settings: { overlay_address: '203.0.113.5', username, permissions: ['control'] },
    });
    assert.equal(reply.status, 200, `POST /start answered ${reply.status}: ${JSON.stringify(reply.body)}`);
    return reply.body;
  };
  const open = async (name, { data }) => page.evaluate(([n, c]) => window.tarnwick.client.open(n, c),
    [name, { url: `https://127.0.0.1:${data.port}/`, certificateHash: data.certificate_hash, token: data.token }]);
  const socketPath = () => (process.getuid() === 0
    ? '/run/tarnwick/capture.sock'
    : path.join(process.env.XDG_RUNTIME_DIR, 'tarnwick', 'capture.sock'));

  before(async () => {
    scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-desktop-'));
    xvfb = await startXvfb({ colour: drawn });
    restoreEnvironment = agentDesktopEnvironment(xvfb.display, scratch);
    agent = await Agent.start();
    harness = await openHarnessPage();
    ({ page } = harness);
  });

  after(() => runAll([
    () => harness?.close(),
    () => agent?.stop(),
    () => xvfb?.stop(),
    () => scratch && rm(scratch, { recursive: true, force: true }),
    () => restoreEnvironment?.(),
  ]));

  it('shows the colour drawn on the display, with the cursor', async () => {
    const ann = await start('ann');
    await open('ann', ann);
    const seen = await page.evaluate(firstMessagesAndPicture, ['ann', ann.data.codec]).catch(async (error) => {
      throw new Error(`${error.message}\nagent log:\n${await agent.log()}`);
    });
    assert.equal(seen.keyframe, true);
    assert.deepEqual([seen.pixel.width, seen.pixel.height], [320, 240]);
    for (const channel of ['r', 'g', 'b']) {
      assert.ok(Math.abs(seen.pixel[channel] - drawn[channel]) <= 8, `pixel ${JSON.stringify(seen.pixel)}`);
    }
    const capture = await until('one capture process', async () => {
      const found = await processesOf(agent.executable, agent.process.pid);
      return found.length === 1 ? found : undefined;
    }, { timeoutMs: 10000 });
    capturePid = capture[0];
    // Cursor position and shape come with or just after the first picture.
    const more = await page.evaluate(async () => {
      const kinds = [];
      for (let i = 0; i < 20 && !(kinds.includes('cursor_position') && kinds.includes('cursor_shape')); ++i) {
        const message = await window.tarnwick.client.receive('ann', 5000).catch(() => null);
        if (!message) break;
        kinds.push(message.type);
      }
      return kinds;
    }).catch(() => []);
    const all = [...seen.kinds, ...more];
    assert.ok(all.includes('cursor_position'), `messages: ${all}`);
    assert.ok(all.includes('cursor_shape'), `messages: ${all}`);
  });

  it('gives a browser joining later the cursor position, its shape and a key frame first', async () => {
    const bob = await start('bob');
    await open('bob', bob);
    const seen = await page.evaluate(firstMessagesAndPicture, ['bob', bob.data.codec]);
    assert.deepEqual(seen.kinds, ['cursor_position', 'cursor_shape', 'video_frame']);
    assert.equal(seen.keyframe, true);
    // A PNG, as a browser draws it.
    assert.deepEqual(seen.shapeSignature, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  });

  it('keeps a browser receiving from a new capture process after the last one was killed', async () => {
    // A browser that has read everything up to its first key frame: the next key frame
    // it gets can only come from the new process. (A read that times out cannot be
    // abandoned cleanly, so waiting for silence is no way to get there.)
    const carol = await start('carol');
    await open('carol', carol);
    await page.evaluate(firstMessagesAndPicture, ['carol', carol.data.codec]);
    const killed = capturePid;
    process.kill(killed, 'SIGKILL');
    const replaced = await until('a new capture process', async () => {
      const found = await processesOf(agent.executable, agent.process.pid);
      return found.length === 1 && found[0] !== killed ? found : undefined;
    }, { timeoutMs: 20000 });
    capturePid = replaced[0];
    // The new process's encoder starts with a key frame, which reaches the browser.
    const keyframe = await page.evaluate(async () => {
      for (;;) {
        const message = await window.tarnwick.client.receive('carol', 20000);
        if (message === null) return false;
        if (message.type === 'video_frame' && message.keyframe) return true;
      }
    });
    assert.equal(keyframe, true);
  });

  it('ends the capture process with the service and leaves no socket behind', async () => {
    assert.ok(capturePid, 'the first test found the capture process');
    const exit = await agent.stop();
    assert.equal(exit?.code, 0);
    await until('the capture process to end', async () => {
      const stat = await readFile(`/proc/${capturePid}/stat`, 'utf8').catch(() => null);
      return stat === null || /\) Z /.test(stat);
    }, { timeoutMs: 10000 });
    await assert.rejects(access(socketPath()), 'the socket file should be gone');
  });
});
