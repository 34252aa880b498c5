// The viewer: given the agent's start reply (in the address's fragment, never sent to a
// server), connects and shows the desktop, sends the person's input and clipboard, and
// says how the connection stands.
import { connect, describe } from '../lib/session.mjs';
import { RemoteCursor } from './cursor.mjs';
import { InputMapper } from './input.mjs';
import { VideoView } from './video.mjs';
import { FileBrowser } from './files.mjs';
import { localNetworkAdvice, neededPermission } from './local_network.mjs';

/** @typedef {{data: {type: string, address: string, port: number, token: string, certificate_hash: string,
 *   codec: string}, permissions: string[]}} ConnectionReply */

/** @param {string} id */
const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
const canvas = /** @type {HTMLCanvasElement} */ ($('screen'));
const stage = $('stage');
const viewport = $('viewport');
const statusLine = $('status');
const clipboardText = /** @type {HTMLInputElement} */ ($('clipboard-text'));

/** @param {string} text @param {boolean} [failed] */
function setStatus(text, failed = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('failed', failed);
}

/** @returns {ConnectionReply | null} */
function readReply() {
  const fragment = location.hash.slice(1);
  if (!fragment) return null;
  try {
    const reply = JSON.parse(decodeURIComponent(fragment));
    // The token is single-use; a reload must not try it again.
    history.replaceState(null, '', location.pathname + location.search);
    return reply;
  } catch {
    return null;
  }
}

/** @param {string} address */
function hostForUrl(address) {
  return address.includes(':') && !address.startsWith('[') ? `[${address}]` : address;
}

const reply = readReply();
/** @type {import('../lib/session.mjs').Session | null} */
let session = null;
let desktop = { width: 0, height: 0 };
let fit = true;
const video = new VideoView(canvas, (size) => {
  desktop = size;
  mapper.desktop = size;
  layout();
});
const cursor = new RemoteCursor(stage, canvas);
const mapper = new InputMapper((event) => send(event));
const canControl = reply?.permissions.includes('control') ?? false;
const canClipboard = reply?.permissions.includes('clipboard') ?? false;
const files = new FileBrowser($('files'), {
  canDownload: reply?.permissions.includes('download') ?? false,
  canUpload: reply?.permissions.includes('upload') ?? false,
});

/** @param {unknown} event */
function send(event) {
  // A failed write ends the session, which the status line reports.
  session?.send(event).catch(() => {});
}

// Scaling: fit to the window (never above 1:1), or one desktop pixel per CSS pixel.
function layout() {
  const scale = fit && desktop.width && desktop.height
    ? Math.min(viewport.clientWidth / desktop.width, viewport.clientHeight / desktop.height)
    : 1;
  canvas.style.width = `${desktop.width * scale}px`;
  canvas.style.height = `${desktop.height * scale}px`;
  viewport.classList.toggle('actual-size', !fit);
  cursor.setScale(scale);
}
window.addEventListener('resize', layout);

$('scale').addEventListener('click', (e) => {
  fit = !fit;
  const button = /** @type {HTMLButtonElement} */ (e.currentTarget);
  button.textContent = fit ? 'Fit' : '1:1';
  button.setAttribute('aria-pressed', String(fit));
  layout();
});

// Full screen with the keyboard locked: Alt+Tab, Ctrl+W and the like reach the desktop
// (holding Escape leaves full screen).
$('fullscreen').addEventListener('click', async () => {
  if (document.fullscreenElement) {
    await document.exitFullscreen();
    return;
  }
  await document.documentElement.requestFullscreen().catch(() => {});
  canvas.focus();
});
document.addEventListener('fullscreenchange', () => {
  const keyboard = /** @type {any} */ (navigator).keyboard;
  if (document.fullscreenElement) keyboard?.lock?.().catch(() => {});
  else keyboard?.unlock?.();
  layout();
});

// Input goes to the desktop only while the canvas has the focus.
const rect = () => canvas.getBoundingClientRect();
function frameLoop() {
  mapper.frame();
  requestAnimationFrame(frameLoop);
}
if (canControl) {
  requestAnimationFrame(frameLoop);
  canvas.addEventListener('pointermove', (e) => {
    const events = e.getCoalescedEvents?.() ?? [];
    mapper.pointerMove(events.length ? events[events.length - 1] : e, rect());
  });
  canvas.addEventListener('pointerdown', (e) => {
    canvas.focus();
    canvas.setPointerCapture(e.pointerId);
    if (mapper.pointerButton(e, rect(), 'down')) e.preventDefault();
  });
  canvas.addEventListener('pointerup', (e) => {
    if (mapper.pointerButton(e, rect(), 'up')) e.preventDefault();
  });
  canvas.addEventListener('pointerenter', () => cursor.setLocalOver(true));
  canvas.addEventListener('pointerleave', () => cursor.setLocalOver(false));
  // Back and forward would leave the page; the context menu would cover the desktop's.
  canvas.addEventListener('mouseup', (e) => { if (e.button >= 3) e.preventDefault(); });
  canvas.addEventListener('contextmenu', (e) => e.preventDefault());
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    mapper.wheel(e, rect());
  }, { passive: false });
  canvas.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    if (mapper.key(e, 'down')) e.preventDefault();
  });
  canvas.addEventListener('keyup', (e) => {
    if (mapper.key(e, 'up')) e.preventDefault();
  });
  canvas.addEventListener('blur', () => mapper.releaseAll());
}

// Clipboard: buttons, and where the browser lets the page use the clipboard without
// asking, the local text goes over when the viewer gets the focus and the desktop's
// comes back when it loses it.
let lastSent = '';
/** A permission's state; 'unsupported' where the browser has no such permission. @param {string} name */
async function permissionState(name) {
  try {
    return (await navigator.permissions.query(/** @type {any} */ ({ name }))).state;
  } catch {
    return 'unsupported';
  }
}
/** @param {boolean} quiet */
async function sendClipboard(quiet) {
  let text = clipboardText.value;
  try {
    text = await navigator.clipboard.readText();
    clipboardText.value = text;
  } catch {
    if (quiet) return;
  }
  if (quiet && text === lastSent) return;
  lastSent = text;
  send({ type: 'write_clipboard', text });
}
$('send-clipboard').addEventListener('click', () => sendClipboard(false));
$('get-clipboard').addEventListener('click', () => send({ type: 'read_clipboard' }));
$('ctrl-alt-del').addEventListener('click', () => send({ type: 'ctrl_alt_del' }));
if (canClipboard) {
  canvas.addEventListener('focus', async () => {
    if (await permissionState('clipboard-read') === 'granted') sendClipboard(true);
  });
  canvas.addEventListener('blur', () => send({ type: 'read_clipboard' }));
}
/** @param {string} text */
async function receivedClipboard(text) {
  // A desktop with nothing on its clipboard must not empty this one.
  if (!text) return;
  clipboardText.value = text;
  lastSent = text;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without the focus or the permission the text stays in the field.
  }
}

for (const [id, allowed] of [['send-clipboard', canClipboard], ['get-clipboard', canClipboard],
  ['clipboard-text', canClipboard], ['ctrl-alt-del', canControl]]) {
  /** @type {HTMLButtonElement} */ ($(/** @type {string} */ (id))).disabled = !allowed;
}

// Statistics once a second.
const statsView = $('stats');
$('stats-toggle').addEventListener('click', (e) => {
  statsView.hidden = !statsView.hidden;
  /** @type {HTMLElement} */ (e.currentTarget).setAttribute('aria-pressed', String(!statsView.hidden));
});
$('files-toggle').addEventListener('click', (e) => {
  const panel = $('files');
  panel.hidden = !panel.hidden;
  /** @type {HTMLElement} */ (e.currentTarget).setAttribute('aria-pressed', String(!panel.hidden));
});
let statsAt = performance.now();
setInterval(() => {
  const now = performance.now();
  const seconds = (now - statsAt) / 1000;
  statsAt = now;
  const s = video.takeStats();
  statsView.textContent = [
    `${(s.frames / seconds).toFixed(1)} frames/s`,
    `${((s.bytes * 8) / seconds / 1000).toFixed(0)} kbit/s`,
    `${s.frames ? (s.decodeMs / s.frames).toFixed(1) : '-'} ms decode`,
    `${s.dropped} dropped`,
    `${desktop.width}x${desktop.height}`,
  ].join('\n');
}, 1000);

/** @param {any} message */
function handle(message) {
  switch (message.type) {
    case 'video_frame': video.push(message); break;
    case 'cursor_shape': cursor.setShape(message); break;
    case 'cursor_position': cursor.setPosition(message); break;
    case 'codec_change': video.configure(message.codec); break;
    case 'clipboard': receivedClipboard(message.text); break;
    default: break;
  }
}

/** Resolves with null after `ms`. @param {number} ms @returns {Promise<null>} */
const settleAfter = (ms) => new Promise((resolve) => setTimeout(resolve, ms, null));

/** @param {import('../lib/session.mjs').Outcome} outcome */
function describeEnd(outcome) {
  if (outcome.error) return `Connection lost: ${outcome.error}`;
  return outcome.reason ? `Closed: ${outcome.reason}` : 'Closed';
}

/** @param {ConnectionReply} reply */
async function run(reply) {
  const { address, port, token, certificate_hash: certificateHash, codec } = reply.data;
  const url = `https://${hostForUrl(address)}:${port}/`;
  setStatus(`Connecting to ${address}`);
  video.configure(codec);
  /** @type {import('../lib/session.mjs').Session[]} */
  const attempts = [];
  try {
    session = await connect({ url, certificateHash, token, onSession: (opened) => attempts.push(opened) });
  } catch (error) {
    // The agent may have refused the session with a reason (a token used before).
    const outcome = attempts.length ? await Promise.race([attempts[0].outcome, settleAfter(1000)]) : null;
    if (outcome && !outcome.error) {
      setStatus(describeEnd(outcome), true);
      return;
    }
    const advice = await localNetworkAdvice(location.hostname, address);
    setStatus(`Could not connect: ${describe(error)}${advice ? `. ${advice}` : ''}`, true);
    return;
  }
  setStatus('Connected');
  files.attach(session.transport);
  if (canControl) canvas.focus();
  /** @type {unknown} */
  let failure = null;
  try {
    for (;;) {
      const message = await session.receive();
      if (message === null) break;
      handle(message);
    }
  } catch (error) {
    failure = error;
  }
  mapper.releaseAll();
  files.attach(null);
  // The agent's reason comes with the end of the session, shortly after the stream's.
  const outcome = await Promise.race([session.outcome, settleAfter(3000)]);
  if (outcome) {
    setStatus(describeEnd(outcome), true);
  } else {
    setStatus(failure ? `Connection lost: ${describe(failure)}` : 'Closed', true);
    session.close();
  }
}

if (!reply || reply.data?.type !== 'webtransport') {
  setStatus('No connection to open: start a session from the console', true);
} else {
  // A page from a public origin needs the person's leave to reach an address on their
  // own network; the browser only asks when a click starts the connection.
  const permission = neededPermission(location.hostname, reply.data.address);
  const retry = /** @type {HTMLButtonElement} */ ($('retry'));
  if (permission && ['prompt', 'denied'].includes(await permissionState(permission))) {
    setStatus('The desktop is on your local network: click Connect to let the browser reach it');
    retry.hidden = false;
    retry.addEventListener('click', () => {
      retry.hidden = true;
      run(reply);
    }, { once: true });
  } else {
    run(reply);
  }
}

// Tests and tools look at the viewer through this.
/** @type {any} */ (window).tarnwickViewer = { video, cursor, mapper, files, get session() { return session; } };
