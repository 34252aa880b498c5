// The viewer: given the agent's start reply (in the address's fragment, never sent to a
// server), connects and shows the desktop, sends the person's input and clipboard, and
// says how the connection stands.
import { overDataChannels, overWebTransport } from '../lib/file_transfer.mjs';
import { connect, describe } from '../lib/session.mjs';
import { WebRtcSession } from '../lib/webrtc_session.mjs';
import { RemoteCursor } from './cursor.mjs';
import { InputMapper } from './input.mjs';
import { VideoView } from './video.mjs';
import { FileBrowser } from './files.mjs';
import { localNetworkAdvice, neededPermission } from './local_network.mjs';

/** @typedef {{data: {type: string, address: string, port: number, token: string, certificate_hash: string,
 *   codec: string, sdp?: string}, permissions: string[]}} ConnectionReply */
/** The console's start request for a WebRTC session, which needs this page's offer. @typedef {{protocol: string,
 *   permissions: string[]} & Record<string, unknown>} WebRtcStart */

/** @param {string} id */
const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
/** @returns {{reply: ConnectionReply | null, webrtc: WebRtcStart | null}} */
function readFragment() {
  const fragment = location.hash.slice(1);
  if (!fragment) return { reply: null, webrtc: null };
  try {
    const parsed = JSON.parse(decodeURIComponent(fragment));
    // The token is single-use; a reload must not try it again.
    history.replaceState(null, '', location.pathname + location.search);
    return parsed?.webrtc ? { reply: null, webrtc: parsed.webrtc } : { reply: parsed, webrtc: null };
  } catch {
    return { reply: null, webrtc: null };
  }
}
const { reply, webrtc } = readFragment();

// Over WebTransport the page decodes the pictures onto a canvas; over WebRTC the browser
// plays the track in a video element that takes the canvas's place.
const canvas = /** @type {HTMLCanvasElement} */ ($('screen'));
/** @type {HTMLVideoElement | null} */
const player = webrtc ? document.createElement('video') : null;
if (player) {
  Object.assign(player, { id: 'screen', tabIndex: 0, muted: true, autoplay: true, playsInline: true });
  player.setAttribute('aria-label', 'Remote desktop');
  canvas.replaceWith(player);
}
/** The element that shows the desktop and takes the input. @type {HTMLElement} */
const screen = player ?? canvas;
const stage = $('stage');
const viewport = $('viewport');
const statusLine = $('status');
const clipboardText = /** @type {HTMLInputElement} */ ($('clipboard-text'));

/** @param {string} text @param {boolean} [failed] */
function setStatus(text, failed = false) {
  statusLine.textContent = text;
  statusLine.classList.toggle('failed', failed);
}

/** @param {string} address */
function hostForUrl(address) {
  return address.includes(':') && !address.startsWith('[') ? `[${address}]` : address;
}

/** @type {import('../lib/session.mjs').Session | WebRtcSession | null} */
let session = null;
let desktop = { width: 0, height: 0 };
let fit = true;
/** @param {{width: number, height: number}} size */
function resized(size) {
  desktop = size;
  mapper.desktop = size;
  layout();
}
const video = player ? null : new VideoView(canvas, resized);
player?.addEventListener('resize', () => resized({ width: player.videoWidth, height: player.videoHeight }));
const cursor = new RemoteCursor(stage, screen);
const mapper = new InputMapper((event) => send(event));
// Over WebRTC the permissions asked for stand until the agent's reply says which it granted.
const permissions = reply?.permissions ?? webrtc?.permissions ?? [];
const canControl = permissions.includes('control');
const canClipboard = permissions.includes('clipboard');
const files = new FileBrowser($('files'), {
  canDownload: permissions.includes('download'),
  canUpload: permissions.includes('upload'),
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
  screen.style.width = `${desktop.width * scale}px`;
  screen.style.height = `${desktop.height * scale}px`;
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
  screen.focus();
});
document.addEventListener('fullscreenchange', () => {
  const keyboard = /** @type {any} */ (navigator).keyboard;
  if (document.fullscreenElement) keyboard?.lock?.().catch(() => {});
  else keyboard?.unlock?.();
  layout();
});

// Input goes to the desktop only while the desktop's element has the focus.
const rect = () => screen.getBoundingClientRect();
function frameLoop() {
  mapper.frame();
  requestAnimationFrame(frameLoop);
}
if (canControl) {
  requestAnimationFrame(frameLoop);
  screen.addEventListener('pointermove', (e) => {
    const events = e.getCoalescedEvents?.() ?? [];
    mapper.pointerMove(events.length ? events[events.length - 1] : e, rect());
  });
  screen.addEventListener('pointerdown', (e) => {
    screen.focus();
    screen.setPointerCapture(e.pointerId);
    if (mapper.pointerButton(e, rect(), 'down')) e.preventDefault();
  });
  screen.addEventListener('pointerup', (e) => {
    if (mapper.pointerButton(e, rect(), 'up')) e.preventDefault();
  });
  screen.addEventListener('pointerenter', () => cursor.setLocalOver(true));
  screen.addEventListener('pointerleave', () => cursor.setLocalOver(false));
  // Back and forward would leave the page; the context menu would cover the desktop's.
  screen.addEventListener('mouseup', (e) => { if (e.button >= 3) e.preventDefault(); });
  screen.addEventListener('contextmenu', (e) => e.preventDefault());
  screen.addEventListener('wheel', (e) => {
    e.preventDefault();
    mapper.wheel(e, rect());
  }, { passive: false });
  screen.addEventListener('keydown', (e) => {
    if (e.isComposing) return;
    if (mapper.key(e, 'down')) e.preventDefault();
  });
  screen.addEventListener('keyup', (e) => {
    if (mapper.key(e, 'up')) e.preventDefault();
  });
  screen.addEventListener('blur', () => mapper.releaseAll());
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
  screen.addEventListener('focus', async () => {
    if (await permissionState('clipboard-read') === 'granted') sendClipboard(true);
  });
  screen.addEventListener('blur', () => send({ type: 'read_clipboard' }));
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
/** The decoder's counters since the last call, from the page's decoder or WebRTC's statistics. */
const takeStats = video ? () => Promise.resolve(video.takeStats()) : webRtcStats();
function webRtcStats() {
  let last = { frames: 0, bytes: 0, decodeSeconds: 0, dropped: 0 };
  return async () => {
    const connection = session instanceof WebRtcSession ? session.connection : null;
    let now = last;
    for (const entry of connection ? (await connection.getStats()).values() : []) {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
        now = { frames: entry.framesDecoded ?? 0, bytes: entry.bytesReceived ?? 0,
          decodeSeconds: entry.totalDecodeTime ?? 0, dropped: entry.framesDropped ?? 0 };
      }
    }
    const frames = now.frames - last.frames;
    const taken = { frames, bytes: now.bytes - last.bytes, decodeMs: (now.decodeSeconds - last.decodeSeconds) * 1000,
      dropped: now.dropped - last.dropped };
    last = now;
    return taken;
  };
}
let statsAt = performance.now();
setInterval(async () => {
  const now = performance.now();
  const seconds = (now - statsAt) / 1000;
  statsAt = now;
  const s = await takeStats();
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
    case 'video_frame': video?.push(message); break;
    case 'cursor_shape': cursor.setShape(message); break;
    case 'cursor_position': cursor.setPosition(message); break;
    // Over WebRTC the browser follows a new stream on its own.
    case 'codec_change': video?.configure(message.codec); break;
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
async function runWebTransport(reply) {
  const { address, port, token, certificate_hash: certificateHash, codec } = reply.data;
  const url = `https://${hostForUrl(address)}:${port}/`;
  setStatus(`Connecting to ${address}`);
  video?.configure(codec);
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
  await serve(session);
}

// The offer goes to the agent in the console's start request; its answer comes back in
// the reply.
/** @param {WebRtcStart} start */
async function runWebRtc(start) {
  setStatus('Connecting');
  const opened = new WebRtcSession();
  // The element takes the track before any picture arrives: on a still desktop the first
  // key frame may be the only picture for a long time.
  if (player) opened.stream.then((stream) => { player.srcObject = stream; });
  try {
    const sdp = await opened.offer();
    const response = await fetch('/api/start', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ ...start, sdp }),
    });
    const answer = await response.json();
    if (!response.ok) throw new Error(answer.error ?? `HTTP ${response.status}`);
    if (answer.data?.type !== 'webrtc' || typeof answer.data.sdp !== 'string') throw new Error('the reply holds no answer');
    await opened.accept(answer.data.sdp);
  } catch (error) {
    opened.close();
    setStatus(`Could not connect: ${describe(error)}`, true);
    return;
  }
  session = opened;
  await serve(opened);
}

/** Handles the desktop's events until the session ends. @param {import('../lib/session.mjs').Session | WebRtcSession} session */
async function serve(session) {
  setStatus('Connected');
  // Each file operation gets a channel of its own beside the session's.
  files.attach(session instanceof WebRtcSession ? overDataChannels(session.connection) : overWebTransport(session.transport));
  if (canControl) screen.focus();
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

if (webrtc) {
  runWebRtc(webrtc);
} else if (!reply || reply.data?.type !== 'webtransport') {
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
      runWebTransport(reply);
    }, { once: true });
  } else {
    runWebTransport(reply);
  }
}

// Tests and tools look at the viewer through this.
/** @type {any} */ (window).tarnwickViewer = { video, cursor, mapper, files, get session() { return session; } };
