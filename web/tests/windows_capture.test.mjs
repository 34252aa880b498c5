// The Windows build's capture process end to end under Wine: the service, run by Wine's
// service control manager with Wine's desktop on a private X server, launches its capture
// process for a browser's session; Chromium decodes the X desktop as the Windows build
// reads it (GDI: Wine has no desktop duplication) and follows a colour change; the
// viewer's pointer moves the X pointer and comes back as the pointer's position, its keys
// reach a Wine window (Wine hands injected keys to its own windows only), and the
// clipboard crosses both ways with the X CLIPBOARD selection.
//
// TARNWICK_WINDOWS_AGENT names tarnwick.exe (./test sets it); without it the suite uses
// build-windows/tarnwick.exe, and is skipped when that was never built. key_window.exe is
// taken from the same build. It binds TCP and UDP port 30000.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { runAll } from '../harness/cleanup.mjs';
import { openHarnessPage } from '../harness/harness_page.mjs';
import { WineService, windowsAgentUnderTest, windowsPath } from '../harness/wine_service.mjs';
import { startXvfb, writeXClipboard } from '../harness/xvfb.mjs';
import { until, within } from '../lib/wait.mjs';

const agentUnderTest = windowsAgentUnderTest();
const keyWindow = path.join(path.dirname(agentUnderTest.executable), 'tests', 'windows', 'key_window.exe');
const skip = !process.env.TARNWICK_WINDOWS_AGENT && !existsSync(agentUnderTest.executable) &&
  `no ${agentUnderTest.executable} (scripts/build-windows)`;
const run = promisify(execFile);

const first = { r: 0xff, g: 0x80, b: 0x00 };
const second = { r: 0x20, g: 0x40, b: 0xff };
const hex = ({ r, g, b }) => `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;

// In the page: reads session `name`'s messages, decoding its video with one WebCodecs
// decoder kept across calls, until what is `wanted` was seen: a colour ({r, g, b}) at the
// pixel a quarter into the picture, or a pointer position ({x, y}), visible. Returns the
// last pixel with the picture's size, and the last pointer position.
async function follow([name, codec, wanted]) {
  const state = (window.followed ??= {});
  let s = state[name];
  if (!s) {
    s = state[name] = { keyed: false, timestamp: 0, pixel: null, position: null, error: null, decoded: null };
    s.decoder = new VideoDecoder({
      output: (picture) => {
        const canvas = new OffscreenCanvas(picture.displayWidth, picture.displayHeight);
        const context = canvas.getContext('2d');
        context.drawImage(picture, 0, 0);
        const [r, g, b] = context.getImageData(picture.displayWidth >> 2, picture.displayHeight >> 2, 1, 1).data;
        s.pixel = { r, g, b, width: canvas.width, height: canvas.height };
        picture.close();
        s.decoded?.();
      },
      error: (e) => { s.error = e.message; },
    });
    s.decoder.configure({ codec, optimizeForLatency: true });
  }
  const seen = () => ('x' in wanted
    ? s.position?.x === wanted.x && s.position?.y === wanted.y && s.position?.visible
    : s.pixel && ['r', 'g', 'b'].every((c) => Math.abs(s.pixel[c] - wanted[c]) <= 12));
  for (;;) {
    const message = await window.tarnwick.client.receive(name, 30000);
    if (message === null) throw new Error('control stream ended');
    if (message.type === 'cursor_position') s.position = message;
    if (message.type === 'video_frame' && (s.keyed || message.keyframe)) {
      s.keyed = true;
      // Each picture comes out on its own (no flush, after which only a key frame would do).
      const decoded = new Promise((resolve) => { s.decoded = resolve; setTimeout(resolve, 2000); });
      s.decoder.decode(new EncodedVideoChunk({ type: message.keyframe ? 'key' : 'delta', timestamp: s.timestamp++,
        data: Uint8Array.from(message.data) }));
      await decoded;
      if (s.error) throw new Error(`decoder: ${s.error}`);
    }
    if (seen()) return { pixel: s.pixel, position: s.position };
  }
}

describe('the Windows capture process under Wine, from Chromium', { skip }, () => {
  let xvfb, service, harness, page, keys, typedFile;
  let failed = false;

  const inPage = (method, ...args) => page.evaluate(([m, a]) => window.tarnwick.client[m](...a), [method, args]);
  const followIn = (name, codec, wanted) => page.evaluate(follow, [name, codec, wanted]);
  const xEnv = () => ({ ...process.env, DISPLAY: xvfb.display });
  const mouse = (x, y, event, more = {}) => ({ type: 'mouse', x, y, event, ...more });
  let ann;

  afterEach((t) => { failed ||= t.passed === false; });

  before(async () => {
    // Wine's desktop is the X server's screen only when the server is there first.
    xvfb = await startXvfb({ colour: first });
    service = await WineService.start(agentUnderTest, { display: xvfb.display });
    harness = await openHarnessPage();
    ({ page } = harness);
    const reply = await service.api('POST', '/start', {
      protocol: { type: 'webtransport' },
      settings: { overlay_address: '203.0.113.5', username: 'ann', permissions: ['control', 'clipboard'] },
    });
    assert.equal(reply.status, 200, JSON.stringify(reply.body));
    ann = reply.body.data;
    await inPage('open', 'ann', { url: `https://127.0.0.1:${ann.port}/`, certificateHash: ann.certificate_hash,
      token: ann.token });
  });

  after(() => runAll([
    () => harness?.close(),
    () => keys?.kill(),
    async () => {
      const capture = await readFile(path.join(service?.dir ?? '', 'tarnwick-capture.log'), 'utf8').catch(() => '');
      const exit = await service?.stop();
      if (failed || exit?.exitCode !== 0) {
        console.log(`service exit ${JSON.stringify(exit)}; its log:\n${service?.finalLog}\ncapture log:\n${capture}`);
      }
    },
    () => xvfb?.stop(),
  ]));

  it('shows the X desktop read through GDI and follows a colour change', async () => {
    const seen = await followIn('ann', ann.codec, first);
    assert.deepEqual([seen.pixel.width, seen.pixel.height], [320, 240]);
    await service.waitForLog(/^Started capture process \d+ in session \d+$/);
    const captureLog = await readFile(path.join(service.dir, 'tarnwick-capture.log'), 'utf8');
    assert.match(captureLog, /Capturing through GDI screen copies/);
    assert.match(captureLog, /Running without the connected-users window/);

    await run('xsetroot', ['-solid', hex(second)], { env: xEnv() });
    await followIn('ann', ann.codec, second);
  });

  // The pointer's shape is not shown here: Wine's GetIconInfo refuses the cursor of another
  // process (error 1402), and the pointer is always another program's. The shape is read
  // from cursors of the test's own in windows_pointer_shape_tests.
  it('moves the X pointer and reports where it is', async () => {
    // A Wine window in the bottom right corner (220…319, 140…239) with the arrow pointer.
    typedFile = path.join(service.scratch, 'typed.txt');
    keys = spawn('wine', [keyWindow, windowsPath(typedFile)], { env: service.env, stdio: ['ignore', 'pipe', 'ignore'] });
    await within(30000, new Promise((resolve, reject) => {
      keys.stdout.on('data', (chunk) => { if (String(chunk).includes('ready')) resolve(); });
      keys.once('exit', (code) => reject(new Error(`key_window exited with ${code}`)));
    }), 'the Wine window');

    await inPage('send', 'ann', mouse(270, 190, 'move'));
    await until('the X pointer at 270, 190', async () => {
      const { stdout } = await run('xdotool', ['getmouselocation'], { env: xEnv() });
      return /^x:270 y:190 /.test(stdout);
    }, { timeoutMs: 10000 });
    await followIn('ann', ann.codec, { x: 270, y: 190 });
  });

  it('types into the Wine window', async () => {
    // A click gives the window the focus, as a user's would.
    await inPage('send', 'ann', mouse(270, 190, 'button', { button: 'left', direction: 'down' }));
    await inPage('send', 'ann', mouse(270, 190, 'button', { button: 'left', direction: 'up' }));
    for (const key of ['KeyH', 'KeyI', 'Digit1', 'Space', 'ShiftLeft', 'KeyW', 'Minus']) {
      await inPage('send', 'ann', { type: 'keyboard', key, direction: 'down' });
      if (key !== 'ShiftLeft') await inPage('send', 'ann', { type: 'keyboard', key, direction: 'up' });
    }
    await inPage('send', 'ann', { type: 'keyboard', key: 'ShiftLeft', direction: 'up' });
    // Shift held by the viewer makes the layout's keys type their shifted characters.
    await until('the typed characters', async () => (await readFile(typedFile, 'utf8').catch(() => '')) === 'hi1 W_',
      { timeoutMs: 10000 }).catch(async (error) => {
      throw new Error(`${error.message}; typed: ${JSON.stringify(await readFile(typedFile, 'utf8').catch(() => ''))}`);
    });
  });

  it('carries the clipboard both ways', async () => {
    const toX = 'from the viewer: ünïcödé ✓';
    await inPage('send', 'ann', { type: 'write_clipboard', text: toX });
    await until('the X clipboard to hold the text', async () => {
      const { stdout } = await run('xclip', ['-selection', 'clipboard', '-o'], { env: xEnv(), timeout: 5000 })
        .catch(() => ({ stdout: null }));
      return stdout === toX;
    }, { timeoutMs: 10000 });

    const fromX = 'from X: ⌘ ok';
    await writeXClipboard(xEnv(), fromX);
    // Wine takes the new X owner's text over in its own time: asked until it has.
    let reply;
    await until('the X text through the clipboard', async () => {
      await inPage('send', 'ann', { type: 'read_clipboard' });
      reply = await page.evaluate(async () => {
        for (;;) {
          const message = await window.tarnwick.client.receive('ann', 20000);
          if (message === null || message.type === 'clipboard') return message;
        }
      });
      return reply?.text === fromX;
    }, { timeoutMs: 10000, intervalMs: 200 }).catch((error) => {
      throw new Error(`${error.message}; last reply ${JSON.stringify(reply)}`);
    });
    assert.deepEqual(reply, { type: 'clipboard', text: fromX });
  });
});
