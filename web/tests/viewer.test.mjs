// The viewer through the console stand-in, on a private X server: "Connect" opens a viewer
// whose canvas shows the desktop, several viewers run at once, Ctrl+Alt+Del reaches the
// service, and a viewer whose session the agent ends says why. Input and the clipboard
// are checked on the X side.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { runAll } from '../harness/cleanup.mjs';
import { startConsoleRig } from '../harness/console_rig.mjs';
import { agentDesktopEnvironment, startXvfb, writeXClipboard } from '../harness/xvfb.mjs';
import { until } from '../lib/wait.mjs';

const drawn = { r: 0x20, g: 0xa0, b: 0x60 };
const size = { width: 640, height: 480 };
// Where the test's xterm sits on the desktop (no window manager: the geometry holds).
const terminal = { x: 300, y: 260, width: 300, height: 180 };

// The size of the desktop the viewer drew and the colours at a few points away from the
// pointer (which the agent puts in the middle) and from the terminal. The canvas belongs
// to the viewer's painter worker, which reads them back; over WebRTC the page copies what
// its video element shows.
async function canvasSample() {
  const { video } = /** @type {any} */ (window).tarnwickViewer;
  const player = video ? null : /** @type {HTMLVideoElement} */ (document.getElementById('screen'));
  const { width, height } = video ? video.size : { width: player.videoWidth, height: player.videoHeight };
  const points = [[10, 10], [width - 10, 10], [10, height - 10], [width >> 2, height >> 2]];
  if (video) return { width, height, pixels: await video.sample(points) };
  const reports = [...(await (/** @type {any} */ (window).tarnwickViewer.session?.connection?.connection?.getStats() ?? new Map())).values()];
  const inbound = reports.find((r) => r.type === 'inbound-rtp' && r.kind === 'video') ?? {};
  const rtp = { packets: inbound.packetsReceived, frames: inbound.framesReceived, decoded: inbound.framesDecoded,
    keyFrames: inbound.keyFramesDecoded, pli: inbound.pliCount };
  const copy = new OffscreenCanvas(Math.max(width, 1), Math.max(height, 1)).getContext('2d');
  copy.drawImage(player, 0, 0);
  return { width, height, pixels: points.map(([x, y]) => Array.from(copy.getImageData(x, y, 1, 1).data.slice(0, 3))),
    paused: player.paused, readyState: player.readyState, time: player.currentTime, source: Boolean(player.srcObject),
    status: document.getElementById('status')?.textContent, rtp };
}

describe('the viewer', () => {
  let scratch, xvfb, restoreEnvironment, rig, agent, consoleUrl, browser, consolePage, xterm, typedFile;
  const viewers = [];

  // Clicks "Connect" on the console and returns the viewer it opened, once connected.
  const connectViewer = async (username, permissions = ['control', 'clipboard'], protocol = 'webtransport') => {
    const viewer = await rig.connectViewer(username, permissions, protocol);
    viewers.push(viewer);
    return viewer;
  };
  // Waits until the viewer's canvas shows `colour` where nothing else is drawn.
  // On a timeout the last sample is in the error, to tell a stale picture from none.
  const showsDesktop = (viewer, colour = drawn) => until('the canvas to show the desktop', async () => {
    const sample = await viewer.evaluate(canvasSample);
    const close = sample.pixels.every(([r, g, b]) => Math.abs(r - colour.r) <= 8 && Math.abs(g - colour.g) <= 8
      && Math.abs(b - colour.b) <= 8);
    if (sample.width === size.width && sample.height === size.height && close) return sample;
    throw new Error(`last sample ${JSON.stringify(sample)}`);
  }, { timeoutMs: 20000 });
  const readXClipboard = () => promisify(execFile)('xclip', ['-selection', 'clipboard', '-o'], { env: xvfb.env, timeout: 5000 })
    .then(({ stdout }) => stdout, () => '');

  before(async () => {
    scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-viewer-'));
    xvfb = await startXvfb({ size: `${size.width}x${size.height}`, colour: drawn });
    // A terminal that writes what is typed into it to a file, for the input test.
    typedFile = path.join(scratch, 'typed');
    xterm = spawn('xterm', ['-geometry', `${Math.floor(terminal.width / 6)}x${Math.floor(terminal.height / 13)}+${terminal.x}+${terminal.y}`,
      '-e', 'sh', '-c', `stty -icanon -echo; exec cat > '${typedFile}'`], { env: xvfb.env, stdio: 'ignore' });
    restoreEnvironment = agentDesktopEnvironment(xvfb.display, scratch);
    rig = await startConsoleRig({ clipboard: true });
    ({ agent, consoleUrl, browser, consolePage } = rig);
  });

  after(() => runAll([
    () => rig?.stop(),
    () => { if (xterm && xterm.exitCode === null) xterm.kill('SIGTERM'); },
    () => xvfb?.stop(),
    () => scratch && rm(scratch, { recursive: true, force: true }),
    () => restoreEnvironment?.(),
  ]));

  it('shows the agent on the console and the desktop in the viewer after "Connect"', async () => {
    await consolePage.getByText(/^Console user$/).waitFor({ timeout: 10000 });
    const viewer = await connectViewer('ann');
    const sample = await showsDesktop(viewer);
    assert.deepEqual([sample.width, sample.height], [size.width, size.height]);
    // The console lists the session once it has asked again.
    await consolePage.getByRole('button', { name: 'Refresh' }).click();
    await consolePage.getByText(/ann \(#\d+\)/).waitFor({ timeout: 10000 });
  });

  it('runs two viewers at once', async () => {
    const second = await connectViewer('bob');
    await showsDesktop(second);
    // Both see what changes on the desktop from now on.
    const changed = { r: 0xc0, g: 0x30, b: 0xd0 };
    await promisify(execFile)('xsetroot', ['-solid', '#c030d0'], { env: xvfb.env });
    for (const viewer of viewers) await showsDesktop(viewer, changed);
  });

  it('sends Ctrl+Alt+Del to the service, says so, and disables what the session may not do', async () => {
    await viewers[0].getByRole('button', { name: 'Keys' }).click();
    await viewers[0].getByRole('menuitem', { name: 'Ctrl+Alt+Del' }).click();
    await viewers[0].getByText('Sent Ctrl+Alt+Del').waitFor({ timeout: 5000 });
    await agent.waitForLog(/^Sending Ctrl-Alt-Del$/);
    const watcher = await connectViewer('carol', ['clipboard']);
    assert.equal(await watcher.getByRole('button', { name: 'Keys' }).isDisabled(), true);
    assert.equal(await watcher.getByRole('button', { name: 'Send clipboard' }).isDisabled(), false);
  });

  it('types into and clicks on an X application', async () => {
    const viewer = viewers[0];
    const box = await viewer.locator('#screen').boundingBox();
    const scale = box.width / size.width;
    await viewer.mouse.click(box.x + (terminal.x + 40) * scale, box.y + (terminal.y + 40) * scale);
    await viewer.keyboard.type('hello 42');
    const typed = await until('the typed text in the terminal', async () => {
      const text = await readFile(typedFile, 'utf8').catch(() => '');
      return text === 'hello 42' ? text : undefined;
    }, { timeoutMs: 10000 });
    assert.equal(typed, 'hello 42');
  });

  it('sends the clipboard text to the desktop and fetches the desktop\'s', async () => {
    const viewer = viewers[0];
    await viewer.evaluate(() => navigator.clipboard.writeText('from the browser ✓'));
    await viewer.getByRole('button', { name: 'Send clipboard' }).click();
    await until('the X clipboard to hold the text', async () => (await readXClipboard()) === 'from the browser ✓',
      { timeoutMs: 10000 });
    await writeXClipboard(xvfb.env, 'from the desktop');
    await viewer.getByRole('button', { name: 'Get clipboard' }).click();
    await until('the viewer to show the desktop\'s clipboard', async () =>
      (await viewer.getByLabel('Clipboard text').inputValue()) === 'from the desktop', { timeoutMs: 10000 });
  });

  it('shows the reason when the agent refuses a session', async () => {
    // The console's link to the last viewer holds a token that viewer has used. Chromium
    // hands the page the close reason, or, when its own teardown wins a race inside the
    // browser (about one time in eight), only "Connection lost." (see webtransport.test.mjs).
    const href = await consolePage.locator('#viewer-link').getAttribute('href');
    const statuses = [];
    for (let i = 0; i < 5 && !statuses.includes('Closed: Invalid token'); i++) {
      const viewer = await browser.newPage();
      await viewer.goto(new URL(href, consoleUrl).href);
      const handle = await viewer.waitForFunction(() => {
        const status = document.getElementById('status');
        return status?.classList.contains('failed') ? status.textContent : undefined;
      }, null, { timeout: 15000 });
      statuses.push(await handle.jsonValue());
      await viewer.close();
    }
    for (const status of statuses) {
      assert.match(status, /^(Closed: Invalid token|Could not connect: .*|Connection lost: .*Connection lost\.)$/);
    }
    assert.equal(statuses.at(-1), 'Closed: Invalid token', JSON.stringify(statuses));
  });

  it('works over WebRTC: the desktop plays in the video element, typed text and the clipboard go over "input"', async () => {
    const viewer = await connectViewer('dora', ['control', 'clipboard'], 'webrtc');
    await showsDesktop(viewer, { r: 0xc0, g: 0x30, b: 0xd0 });
    const box = await viewer.locator('#screen').boundingBox();
    const scale = box.width / size.width;
    await viewer.mouse.click(box.x + (terminal.x + 40) * scale, box.y + (terminal.y + 40) * scale);
    await viewer.keyboard.type(' rtc');
    await until('the text typed over WebRTC in the terminal', async () =>
      (await readFile(typedFile, 'utf8').catch(() => '')) === 'hello 42 rtc', { timeoutMs: 10000 });
    await writeXClipboard(xvfb.env, 'over the data channel');
    await viewer.getByRole('button', { name: 'Get clipboard' }).click();
    await until('the desktop\'s clipboard in the WebRTC viewer', async () =>
      (await viewer.getByLabel('Clipboard text').inputValue()) === 'over the data channel', { timeoutMs: 10000 });
    await consolePage.getByLabel('Protocol').selectOption('webtransport');
    // The agent's stop below is checked on the WebTransport viewers; WebRTC carries no reason.
    viewers.splice(viewers.indexOf(viewer), 1);
    await viewer.close();
  });

  it('shows that the session ended when the agent stops', async () => {
    await agent.stop();
    for (const viewer of viewers) {
      const handle = await viewer.waitForFunction(() => {
        const text = document.getElementById('status')?.textContent ?? '';
        return /^(Closed|Connection lost)/.test(text) && document.getElementById('status')?.dataset.state === 'closed'
          ? text : undefined;
      }, null, { timeout: 30000 });
      // A drop is tried again, through the console, which cannot reach the agent either.
      assert.match(await handle.jsonValue(), /^(Closed: Server shutting down|Connection lost: .*; gave up after 4 attempts)$/);
    }
  });
});
