// The viewer as a person uses it, the same in Debian's Chromium and Firefox ESR: opened from
// the console, it shows the desktop's colour; every key of a full-size keyboard and the
// special-keys menu reach an X client (xev names each key it gets); a colour space the
// browser cannot decode says so without making decoder after decoder; Disconnect and a
// closed page end the session on the agent at once; new video settings replace the
// session without a blank picture; a download keeps its exact name; a paste over the
// protocol's 1 MiB message is refused and the session lives on.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { access, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { startConsole } from '../console/console.mjs';
import { Agent, agentUnderTest, controlPort } from './agent.mjs';
import { launch } from './browsers.mjs';
import { startUdpRelay } from './udp_relay.mjs';
import { runAll } from './cleanup.mjs';
import { agentDesktopEnvironment, startXvfb } from './xvfb.mjs';
import { sleep, until } from '../lib/wait.mjs';

const drawn = { r: 0x30, g: 0x70, b: 0xb0 };
const size = { width: 640, height: 480 };
// Where xev's window sits (no window manager: the geometry holds), away from the points
// the colour is read at.
const keyWindow = { x: 340, y: 260, width: 280, height: 200 };
const matches = ([r, g, b], colour) => Math.abs(r - colour.r) <= 8 && Math.abs(g - colour.g) <= 8
  && Math.abs(b - colour.b) <= 8;
const points = [[10, 10], [size.width - 10, 10], [10, size.height - 10], [size.width >> 2, size.height >> 2]];

// Before the viewer's own scripts: counts the decoders the page makes.
function countDecoders() {
  const Real = globalThis.VideoDecoder;
  if (!Real) return;
  /** @type {any} */ (window).decodersMade = 0;
  globalThis.VideoDecoder = class extends Real {
    constructor(init) {
      super(init);
      /** @type {any} */ (window).decodersMade += 1;
    }
  };
}

/** The suite for one browser; each browser's file runs it, within its own time limit. @param {'chromium' | 'firefox'} browserName */
export function viewerSuite(browserName) {
  describe(`the viewer in ${browserName}`, () => {
    let scratch, downloads, home, xvfb, restoreEnvironment, agent, consoleServer, consoleUrl, browser, consolePage, xev;
    let xevOutput = '';

    const sessions = async () => (await agent.api('GET', '/status')).body.sessions.map((s) => s.username);
    const waitState = (page, state, timeout = 20000) => page.waitForFunction(
      (wanted) => document.getElementById('status')?.dataset.state === wanted, { timeout }, state)
      .catch(async (error) => {
        const status = await page.evaluate(() => document.getElementById('status')?.textContent).catch(() => '?');
        throw new Error(`viewer status "${status}", not ${state}: ${error.message}`);
      });
    const showsDesktop = (page, colour = drawn) => until('the canvas to show the desktop', async () => {
      const sample = await page.evaluate(async (p) => {
        const { video } = /** @type {any} */ (window).tarnwickViewer;
        return { size: video.size, pixels: await video.sample(p) };
      }, points);
      if (sample.size.width === size.width && sample.pixels.every((p) => matches(p, colour))) return sample;
      throw new Error(`last sample ${JSON.stringify(sample)}`);
    }, { timeoutMs: 20000 });

    // Fills the console's form and clicks Connect; the viewer opens in a new window.
    const openFromConsole = async (username, { permissions = ['control', 'clipboard'], colourSpace = 'yuv420', from = consolePage } = {}) => {
      const known = new Set(await browser.browser.pages());
      await from.evaluate((name, granted, space) => {
        const form = /** @type {HTMLFormElement} */ (document.getElementById('start'));
        /** @type {HTMLInputElement} */ (form.elements.namedItem('username')).value = name;
        /** @type {HTMLSelectElement} */ (form.elements.namedItem('color_space')).value = space;
        for (const box of form.querySelectorAll('input[name="permissions"]')) {
          /** @type {HTMLInputElement} */ (box).checked = granted.includes(/** @type {HTMLInputElement} */ (box).value);
        }
      }, username, permissions, colourSpace);
      await from.click('button[type="submit"]');
      const page = await until('the viewer window', async () => {
        for (const candidate of await browser.browser.pages()) {
          if (!known.has(candidate) && candidate.url().includes('/client/')) return candidate;
        }
        return undefined;
      }, { timeoutMs: 15000 });
      await waitState(page, 'connected');
      return page;
    };
    // A viewer for a session the test starts through the console's API (no popup).
    const openDirect = async (username, settings, { beforeLoad } = {}) => {
      const start = { username, permissions: ['control'], protocol: 'webtransport', ...settings };
      const reply = await consolePage.evaluate(async (body) => {
        const response = await fetch('/api/start', { method: 'POST', headers: { 'content-type': 'application/json' },
          body: JSON.stringify(body) });
        return response.json();
      }, start);
      const page = await browser.browser.newPage();
      await page.evaluateOnNewDocument(countDecoders);
      if (beforeLoad) await page.evaluateOnNewDocument(beforeLoad);
      await page.goto(`${consoleUrl}client/#${encodeURIComponent(JSON.stringify({ reply, start }))}`);
      return page;
    };
    const keyPresses = () => [...xevOutput.matchAll(/KeyPress event[^]*?keysym 0x[0-9a-f]+, ([^)]+)\)/g)].map((m) => m[1]);
    const buttonPresses = () => [...xevOutput.matchAll(/ButtonPress event[^]*?button (\d+),/g)].map((m) => Number(m[1]));
    // The keys xev saw after the first `before`, once there are `count` (or what came).
    const keysSince = (before, count) => until('xev to see the keys', () => {
      const now = keyPresses().slice(before);
      return now.length >= count ? now : undefined;
    }, { timeoutMs: 5000 }).catch(() => keyPresses().slice(before));

    before(async () => {
      scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-browsers-'));
      downloads = path.join(scratch, 'downloads');
      await mkdir(downloads);
      home = await mkdtemp(path.join(userInfo().homedir, 'tarnwick-browsers-test-'));
      xvfb = await startXvfb({ size: `${size.width}x${size.height}`, colour: drawn });
      xev = spawn('xev', ['-event', 'keyboard', '-event', 'button', '-geometry', `${keyWindow.width}x${keyWindow.height}+${keyWindow.x}+${keyWindow.y}`],
        { env: xvfb.env, stdio: ['ignore', 'pipe', 'ignore'] });
      xev.stdout.on('data', (chunk) => { xevOutput += chunk; });
      restoreEnvironment = agentDesktopEnvironment(xvfb.display, scratch);
      agent = await Agent.start();
      consoleServer = await startConsole({ agent: new URL(`https://127.0.0.1:${controlPort}`), cert: agent.cert,
        key: agent.key, listen: '127.0.0.1', port: 0, address: '127.0.0.1' });
      consoleUrl = `http://127.0.0.1:${consoleServer.address().port}/`;
      browser = await launch(/** @type {any} */ (browserName), { downloadDir: downloads });
      consolePage = await browser.browser.newPage();
      await consolePage.evaluateOnNewDocument(countDecoders);
      await consolePage.goto(consoleUrl);
    });

    after(() => runAll([
      () => browser?.close(),
      () => consoleServer && new Promise((resolve) => {
        consoleServer.close(resolve);
        consoleServer.closeAllConnections();
      }),
      () => agent?.stop(),
      () => { if (xev && xev.exitCode === null) xev.kill('SIGTERM'); },
      () => xvfb?.stop(),
      () => home && rm(home, { recursive: true, force: true }),
      () => scratch && rm(scratch, { recursive: true, force: true }),
      () => restoreEnvironment?.(),
    ]));

    it('connects from the console and shows the desktop, centred when fitted', { timeout: 60000 }, async () => {
      const viewer = await openFromConsole('ann');
      await showsDesktop(viewer);
      const [screen, viewport] = await viewer.evaluate(() => ['screen', 'viewport']
        .map((id) => JSON.parse(JSON.stringify(document.getElementById(id)?.getBoundingClientRect()))));
      assert.ok(Math.abs((screen.left - viewport.left) - (viewport.right - screen.right)) <= 1, JSON.stringify([screen, viewport]));
      assert.deepEqual(await sessions(), ['ann']);
      await viewer.close();
    });

    it('sends every key of a full-size keyboard and the special keys to the desktop', { timeout: 60000 }, async () => {
      const viewer = await openFromConsole('kim');
      await showsDesktop(viewer);
      // The pointer over xev's window gives it the keyboard (no window manager).
      const box = await (await viewer.$('#screen')).boundingBox();
      const scale = box.width / size.width;
      await viewer.mouse.click(box.x + (keyWindow.x + 40) * scale, box.y + (keyWindow.y + 40) * scale);
      // The key pressed, the keysym xev sees. Chromium's driver has the keypad's Num Lock
      // off (Numpad0 is Insert, Numpad9 PageUp), Firefox's on; the other way round the
      // page is given the events a keyboard would give it. The keypad's operators type
      // through the layout; Num Lock goes last, as it changes what the keypad sends.
      const numLockOff = browserName === 'chromium';
      const keys = [
        ['Insert', ['Insert']], ['PrintScreen', ['Print']], ['Pause', ['Pause']], ['ScrollLock', ['Scroll_Lock']],
        ['ContextMenu', ['Menu']], ['NumpadEnter', ['Return']],
        ['Numpad0', [numLockOff ? 'Insert' : '0']], ['Numpad9', [numLockOff ? 'Prior' : '9']],
        numLockOff ? ['Numpad0 0', ['0']] : ['Numpad0 Insert', ['Insert']], ['Numpad5 5', ['5']],
        numLockOff ? ['Numpad9 9', ['9']] : ['Numpad9 PageUp', ['Prior']], ['NumpadDecimal .', ['period']],
        ['NumpadAdd', ['KP_Add']], ['NumpadMultiply', ['KP_Multiply']], ['NumpadSubtract', ['minus']],
        ['NumpadDivide', ['slash']], ['NumLock', ['Num_Lock']],
      ];
      const seen = [];
      for (const [key, expected] of keys) {
        const before = keyPresses().length;
        const [code, character] = key.split(' ');
        if (character) {
          await viewer.$eval('#screen', (screen, c, k) => {
            for (const type of ['keydown', 'keyup']) {
              screen.dispatchEvent(new KeyboardEvent(type, { code: c, key: k, location: 3, bubbles: true, cancelable: true }));
            }
          }, code, character);
        } else {
          await viewer.keyboard.press(/** @type {any} */ (code)).catch(async (error) => {
            // WebDriver has no such key (PrintScreen, ScrollLock, NumLock, ContextMenu):
            // the page gets the events a keyboard would give it.
            if (!/Unknown key/.test(error.message)) throw error;
            await viewer.$eval('#screen', (screen, c) => {
              for (const type of ['keydown', 'keyup']) {
                screen.dispatchEvent(new KeyboardEvent(type, { code: c, key: c, bubbles: true, cancelable: true }));
              }
            }, code);
          });
        }
        seen.push([key, await keysSince(before, expected.length)]);
      }
      assert.deepEqual(seen, keys);
      // The special keys: each with a word that it went.
      const menu = [
        ['Ctrl+Alt+Del', ['Control_L', 'Alt_L', 'Delete']], ['Ctrl+Esc', ['Control_L', 'Escape']],
        ['Alt+F4', ['Alt_L', 'F4']], ['System key', ['Super_L']], ['PrintScreen', ['Print']], ['F1', ['F1']],
        ['F12', ['F12']],
      ];
      const pressed = [];
      for (const [label, expected] of menu) {
        const before = keyPresses().length;
        await viewer.click('#keys-toggle');
        const [item] = await viewer.$$(`xpath/.//div[@id="keys-menu"]//button[normalize-space()="${label}"]`);
        await item.click();
        await viewer.waitForFunction((text) => document.getElementById('notice')?.textContent === text, { timeout: 5000 },
          `Sent ${label}`);
        pressed.push([label, await keysSince(before, expected.length)]);
      }
      assert.deepEqual(pressed, menu);
      await agent.waitForLog(/^Sending Ctrl-Alt-Del$/);
      await viewer.close();
    });

    it('says when it cannot decode a colour space, and makes no decoder for it', { timeout: 60000 }, async () => {
      // Chromium decodes 4:4:4; it stands in for a browser that cannot by saying so.
      const cannot = browserName === 'chromium' ? () => {
        const real = VideoDecoder.isConfigSupported.bind(VideoDecoder);
        VideoDecoder.isConfigSupported = (config) => (config.codec === 'avc1.f40028'
          ? Promise.resolve({ supported: false, config }) : real(config));
      } : undefined;
      if (browserName === 'firefox') {
        // The console offers only what this browser plays, and says why.
        const offered = await consolePage.evaluate(() => ({
          options: [.../** @type {HTMLSelectElement} */ (document.querySelector('select[name="color_space"]')).options]
            .map((o) => [o.value, o.disabled]),
          hint: document.getElementById('colour-hint')?.textContent,
        }));
        assert.deepEqual(offered.options, [['yuv420', false], ['yuv422', true], ['yuv444', true]]);
        assert.match(offered.hint, /yuv444 is not offered: this browser cannot decode avc1\.f40028/);
      }
      const viewer = await openDirect('una', { color_space: 'yuv444' }, { beforeLoad: cannot });
      await viewer.waitForFunction(() => /^Cannot show the desktop/.test(document.getElementById('status')?.textContent ?? ''),
        { timeout: 15000 });
      assert.equal(await viewer.$eval('#status', (e) => e.textContent),
        'Cannot show the desktop: this browser cannot decode avc1.f40028');
      await sleep(2000);
      assert.equal(await viewer.evaluate(() => /** @type {any} */ (window).decodersMade), 0);
      await viewer.close();
    });

    if (browserName === 'firefox') {
      it('gives up after a few failing decoders instead of making them in a loop', { timeout: 60000 }, async () => {
        // Told that 4:4:4 decodes, Firefox's decoders fail on it one after the other.
        const lie = () => {
          const real = VideoDecoder.isConfigSupported.bind(VideoDecoder);
          VideoDecoder.isConfigSupported = (config) => (config.codec === 'avc1.f40028'
            ? Promise.resolve({ supported: true, config }) : real(config));
        };
        const viewer = await openDirect('vic', { color_space: 'yuv444' }, { beforeLoad: lie });
        await viewer.waitForFunction(() => /^Cannot show the desktop/.test(document.getElementById('status')?.textContent ?? ''),
          { timeout: 30000 });
        const made = await viewer.evaluate(() => /** @type {any} */ (window).decodersMade);
        await sleep(2000);
        assert.equal(await viewer.evaluate(() => /** @type {any} */ (window).decodersMade), made);
        assert.ok(made >= 1 && made <= 3, `${made} decoders`);
        await viewer.close();
      });
    }

    it('ends the session with Disconnect and connects again on request', { timeout: 60000 }, async () => {
      const viewer = await openFromConsole('dan');
      await viewer.click('#disconnect');
      await waitState(viewer, 'closed');
      assert.equal(await viewer.$eval('#status', (e) => e.textContent), 'Disconnected');
      // What cannot act without a session is disabled; what can is offered.
      assert.deepEqual(await viewer.evaluate(() => ['keys-toggle', 'quality-toggle', 'send-clipboard', 'files-toggle',
        'disconnect', 'reconnect'].map((id) => {
        const control = /** @type {HTMLButtonElement} */ (document.getElementById(id));
        return [id, control.hidden ? 'hidden' : control.disabled ? 'disabled' : 'enabled'];
      })), [['keys-toggle', 'disabled'], ['quality-toggle', 'disabled'], ['send-clipboard', 'disabled'],
        ['files-toggle', 'disabled'], ['disconnect', 'hidden'], ['reconnect', 'enabled']]);
      await until('the agent to drop the session', async () => !(await sessions()).includes('dan'), { timeoutMs: 5000 });
      await viewer.click('#reconnect');
      await waitState(viewer, 'connected');
      await showsDesktop(viewer);
      assert.ok((await sessions()).includes('dan'));
      await viewer.close();
    });

    it('ends the session when the viewer window closes', { timeout: 60000 }, async () => {
      const viewer = await openFromConsole('pia');
      assert.ok((await sessions()).includes('pia'));
      await viewer.close();
      // Well within the transport's 30 s idle timeout.
      await until('the agent to drop the session', async () => !(await sessions()).includes('pia'), { timeoutMs: 5000 });
    });

    it('reconnects through the console after the QUIC port is blocked for a moment, keeping the picture', { timeout: 120000 }, async () => {
      // The agent's WebTransport port, from a session started for nothing else.
      const probe = await agent.api('POST', '/start', { protocol: { type: 'webtransport' },
        settings: { overlay_address: '127.0.0.1', username: 'probe', permissions: [] } });
      const relay = await startUdpRelay(probe.body.data.port);
      const relayed = await startConsole({ agent: new URL(`https://127.0.0.1:${controlPort}`), cert: agent.cert,
        key: agent.key, listen: '127.0.0.1', port: 0, address: '127.0.0.1', webtransportPort: relay.port });
      const from = await browser.browser.newPage();
      try {
        await from.goto(`http://127.0.0.1:${relayed.address().port}/`);
        const viewer = await openFromConsole('ron', { from });
        await showsDesktop(viewer);
        await relay.block();
        await waitState(viewer, 'reconnecting', 60000);
        assert.match(await viewer.$eval('#status', (e) => e.textContent), /^Connection lost: .*; trying again \(\d of 4\)$/);
        // The last picture stays while the viewer tries again.
        await showsDesktop(viewer);
        await relay.unblock();
        await waitState(viewer, 'connected', 30000);
        assert.equal(await viewer.$eval('#status', (e) => e.textContent), 'Connected');
        await showsDesktop(viewer);
        assert.ok((await sessions()).includes('ron'));
        await viewer.close();
      } finally {
        await runAll([() => from.close(), () => relay.close(), () => new Promise((resolve) => {
          relayed.close(resolve);
          relayed.closeAllConnections();
        })]);
      }
    });

    it('changes the quality mid-session without a blank picture', { timeout: 60000 }, async () => {
      const viewer = await openFromConsole('quinn');
      await showsDesktop(viewer);
      const before = (await agent.api('GET', '/status')).body.sessions.filter((s) => s.username === 'quinn');
      await viewer.evaluate((p) => {
        const view = /** @type {any} */ (window);
        view.samples = [];
        view.sampling = true;
        (async () => {
          while (view.sampling) {
            view.samples.push(await view.tarnwickViewer.video.sample(p));
            await new Promise((resolve) => setTimeout(resolve, 20));
          }
        })();
      }, points);
      await viewer.click('#quality-toggle');
      await viewer.select('#quality select[name="preset"]', 'fast');
      await viewer.$eval('#quality input[name="max_bitrate"]', (e) => { /** @type {HTMLInputElement} */ (e).value = '1200'; });
      await viewer.click('#quality button[type="submit"]');
      await viewer.waitForFunction(() => document.getElementById('notice')?.textContent === 'Quality changed', { timeout: 15000 });
      await sleep(1000);
      const samples = await viewer.evaluate(() => {
        const view = /** @type {any} */ (window);
        view.sampling = false;
        return view.samples;
      });
      assert.ok(samples.length > 10, `${samples.length} samples`);
      const off = samples.filter((pixels) => !pixels.every((p) => matches(p, drawn)));
      assert.deepEqual(off, [], 'every picture during the change shows the desktop');
      const after = (await agent.api('GET', '/status')).body.sessions.filter((s) => s.username === 'quinn');
      assert.equal(after.length, 1);
      assert.notEqual(after[0].id, before[0].id);
      assert.equal(await viewer.$eval('#status', (e) => e.textContent), 'Connected');
      await viewer.close();
    });

    it('saves a download under its exact name', { timeout: 60000 }, async () => {
      await writeFile(path.join(home, 'link-in'), 'plain text, no extension\n');
      const viewer = await openFromConsole('fay', { permissions: ['download'] });
      await viewer.click('#files-toggle');
      const folder = `${path.basename(home)}/`;
      const saved = path.join(downloads, 'link-in');
      // The listing may be drawn again while it is clicked (the first one after connecting),
      // and a click on a button drawn over meanwhile does nothing: open the folder and click
      // Download until a file appears, at most every 5 s. Firefox makes the file at once and
      // fills it when the download is done.
      let clicked = 0;
      await until('the saved file', async () => {
        const text = await readFile(saved, 'utf8').catch(() => undefined);
        if (text === 'plain text, no extension\n') return true;
        if (text !== undefined || Date.now() - clicked < 5000) return undefined;
        const download = await viewer.$('button[aria-label="Download link-in"]');
        if (download) {
          await download.click();
          clicked = Date.now();
          return undefined;
        }
        const [link] = await viewer.$$(`xpath/.//button[normalize-space()="${folder}"]`);
        await link?.click();
        return undefined;
      }, { timeoutMs: 40000, intervalMs: 500 });
      await assert.rejects(access(path.join(downloads, 'link-in.txt')));
      await viewer.close();
    });

    it('refuses to paste more than one message holds, and the session lives on', { timeout: 60000 }, async () => {
      const viewer = await openFromConsole('gus');
      // The text field stands in for a clipboard the page may not read.
      const paste = async (text) => viewer.evaluate((t) => {
        Object.defineProperty(navigator.clipboard, 'readText', { value: () => Promise.resolve(t), configurable: true });
        document.getElementById('send-clipboard')?.click();
      }, text);
      await paste('x'.repeat(1100 * 1024));
      await viewer.waitForFunction(() => /^The clipboard text is too large to send/.test(document.getElementById('notice')?.textContent ?? ''),
        { timeout: 5000 });
      assert.equal(await viewer.$eval('#notice', (e) => e.textContent),
        'The clipboard text is too large to send (1.1 MiB; at most 1.0 MiB)');
      await paste('after the refusal');
      const read = () => promisify(execFile)('xclip', ['-selection', 'clipboard', '-o'], { env: xvfb.env, timeout: 5000 })
        .then(({ stdout }) => stdout, () => '');
      await until('the X clipboard to hold the text', async () => (await read()) === 'after the refusal', { timeoutMs: 10000 });
      assert.equal(await viewer.$eval('#status', (e) => e.textContent), 'Connected');
      await viewer.close();
    });

    it('offers WebRTC only where it can carry H.264, and otherwise says to use WebTransport', { timeout: 60000 }, async () => {
      const offered = await consolePage.evaluate(() => ({
        disabled: /** @type {HTMLOptionElement} */ (document.querySelector('select[name="protocol"] option[value="webrtc"]')).disabled,
        hint: document.getElementById('protocol-hint')?.textContent,
      }));
      if (browserName === 'chromium') {
        assert.deepEqual(offered, { disabled: false, hint: '' });
        return;
      }
      // Firefox offers H.264 only with its separately downloaded plugin, which a fresh
      // profile lacks.
      assert.deepEqual(offered, { disabled: true,
        hint: 'WebRTC is not offered: this browser cannot receive H.264 over WebRTC (it may need its H.264 plugin); use WebTransport.' });
      const viewer = await browser.browser.newPage();
      const start = { username: 'rita', permissions: ['control'], protocol: 'webrtc' };
      await viewer.goto(`${consoleUrl}client/#${encodeURIComponent(JSON.stringify({ webrtc: start }))}`);
      await waitState(viewer, 'closed');
      assert.equal(await viewer.$eval('#status', (e) => e.textContent),
        'Cannot connect: this browser cannot receive H.264 over WebRTC (it may need its H.264 plugin); use WebTransport');
      assert.ok(!(await sessions()).includes('rita'));
      await viewer.close();
    });

    if (browserName === 'chromium') {
      it('takes touch: tap, long press, two-finger scroll, pinch to zoom', { timeout: 60000 }, async () => {
        const viewer = await openFromConsole('tess');
        try {
          await touchGestures(viewer);
        } finally {
          await viewer.close();
        }
      });

      /** @param {import('puppeteer-core').Page} viewer */
      const touchGestures = async (viewer) => {
        await showsDesktop(viewer);
        // Touch on without the reload that puppeteer's viewport change would make (the
        // viewer's fragment is read once).
        const cdp = await viewer.createCDPSession();
        await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 5 });
        const box = await (await viewer.$('#screen')).boundingBox();
        const scale = box.width / size.width;
        const at = (x, y) => ({ x: box.x + x * scale, y: box.y + y * scale });
        /** @param {string} type @param {Array<{x: number, y: number}>} fingers */
        const touch = (type, fingers) => cdp.send('Input.dispatchTouchEvent',
          { type, touchPoints: fingers.map((p, id) => ({ ...p, id })) });
        const inside = { x: keyWindow.x + 60, y: keyWindow.y + 60 };
        const buttonsSince = (before, count) => until('xev to see the buttons', () => {
          const now = buttonPresses().slice(before);
          return now.length >= count ? now : undefined;
        }, { timeoutMs: 5000 }).catch(() => buttonPresses().slice(before));

        await viewer.evaluate(() => {
          const view = /** @type {any} */ (window);
          view.pointers = [];
          document.getElementById('screen')?.addEventListener('pointerdown', (e) => view.pointers.push(e.pointerType));
        });
        let before = buttonPresses().length;
        await touch('touchStart', [at(inside.x, inside.y)]);
        await touch('touchEnd', []);
        assert.deepEqual(await viewer.evaluate(() => /** @type {any} */ (window).pointers), ['touch']);
        assert.deepEqual(await buttonsSince(before, 1), [1], 'a tap is the left button');

        before = buttonPresses().length;
        await touch('touchStart', [at(inside.x, inside.y)]);
        await sleep(800);
        await touch('touchEnd', []);
        assert.deepEqual(await buttonsSince(before, 1), [3], 'a long press is the right button');

        // Two fingers moving up 160 px, staying over xev: at least one notch down (button 5).
        before = buttonPresses().length;
        const low = keyWindow.y + keyWindow.height - 20;
        const pair = (dy) => [at(inside.x, low + dy), at(inside.x + 60, low + dy)];
        await touch('touchStart', pair(0));
        for (let step = 1; step <= 8; step++) await touch('touchMove', pair(-20 * step / scale));
        await touch('touchEnd', []);
        const scrolled = await buttonsSince(before, 1);
        assert.ok(scrolled.length >= 1 && scrolled.every((b) => b === 5), JSON.stringify(scrolled));

        // Fingers spreading zoom the view, not the desktop: no button, a wider picture.
        before = buttonPresses().length;
        const width = (await (await viewer.$('#screen')).boundingBox()).width;
        const spread = (d) => [{ x: box.x + box.width / 2 - d, y: box.y + 100 }, { x: box.x + box.width / 2 + d, y: box.y + 100 }];
        await touch('touchStart', spread(40));
        for (let d = 50; d <= 120; d += 10) await touch('touchMove', spread(d));
        await touch('touchEnd', []);
        const zoomed = (await (await viewer.$('#screen')).boundingBox()).width;
        assert.ok(zoomed > width * 1.5, `${width} → ${zoomed}`);
        await sleep(500);
        assert.deepEqual(buttonPresses().slice(before), []);
      };
    }

    if (browserName === 'chromium') {
      it('fits a narrow window, keeps the statistics off the desktop, and leaves screenshots', { timeout: 90000 }, async () => {
        const folder = path.join(path.dirname(agentUnderTest().executable), 'artefacts', 'screenshots');
        await mkdir(folder, { recursive: true });
        const viewer = await openFromConsole('sam', { permissions: ['control', 'clipboard', 'download', 'upload'] });
        await showsDesktop(viewer);
        await viewer.click('#stats-toggle');
        const shots = [];
        for (const [width, height] of [[1600, 1000], [400, 800]]) {
          for (const scheme of ['light', 'dark']) {
            for (const [name, page] of [['console', consolePage], ['viewer', viewer]]) {
              // A tab in the background paints nothing to capture.
              await page.bringToFront();
              await page.setViewport({ width, height });
              await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
              await sleep(300);
              const file = path.join(folder, `${name}-${width}x${height}-${scheme}.png`);
              await page.screenshot({ path: file });
              shots.push(file);
            }
            const layout = await viewer.evaluate(() => {
              const box = (id) => /** @type {HTMLElement} */ (document.getElementById(id)).getBoundingClientRect().toJSON();
              return { toolbar: box('toolbar').height, stats: box('stats'), viewport: box('viewport'),
                screen: box('screen'), background: getComputedStyle(document.body).backgroundColor };
            });
            // One toolbar row at any width; the statistics never over the desktop.
            assert.ok(layout.toolbar < 56, `toolbar ${layout.toolbar} px high at ${width} px`);
            assert.ok(layout.stats.height === 0 || layout.stats.top >= layout.viewport.bottom, JSON.stringify(layout));
            assert.ok(layout.screen.width <= layout.viewport.width + 0.5, JSON.stringify(layout));
            const dark = /rgb\((\d+)/.exec(layout.background)?.[1];
            assert.equal(Number(dark) < 128, scheme === 'dark', layout.background);
          }
        }
        // On a narrow window the file panel takes the lower part and leaves the top.
        await viewer.bringToFront();
        await viewer.click('#more');
        await viewer.click('#files-toggle');
        const files = await viewer.$eval('#files', (e) => JSON.parse(JSON.stringify(e.getBoundingClientRect())));
        const viewport = await viewer.$eval('#viewport', (e) => JSON.parse(JSON.stringify(e.getBoundingClientRect())));
        assert.ok(files.top > viewport.top + viewport.height / 2, JSON.stringify({ files, viewport }));
        const file = path.join(folder, 'viewer-400x800-dark-files.png');
        await viewer.screenshot({ path: file });
        // Every column, the download buttons too, within the panel's width.
        const sideways = await viewer.$eval('#files', (e) => e.scrollWidth - e.clientWidth);
        assert.ok(sideways <= 1, `the file panel scrolls sideways by ${sideways} px`);
        shots.push(file);
        for (const shot of shots) assert.ok((await readFile(shot)).length > 1000, shot);
        await viewer.close();
        await consolePage.setViewport({ width: 1280, height: 900 });
      });
    }
  });
}
