// The viewer page: a view over one DesktopSession. Given the console's start request and
// the agent's first reply (in the address's fragment, never sent to a server), it shows
// the desktop, sends the person's input and clipboard, and shows how the session stands.
import { overDataChannels, overWebTransport } from '../lib/file_transfer.mjs';
import { WebRtcSession } from '../lib/webrtc_session.mjs';
import { colourSpaceCodecs, colourSpaceLabel, decodable } from './capabilities.mjs';
import { RemoteCursor } from './cursor.mjs';
import { DesktopSession } from './desktop_session.mjs';
import { FileBrowser } from './files.mjs';
import { InputMapper } from './input.mjs';
import { localNetworkAdvice, neededPermission } from './local_network.mjs';
import { TouchGestures } from './touch.mjs';
import { VideoView } from './video.mjs';

/** @typedef {import('./desktop_session.mjs').ConnectionReply} ConnectionReply */
/** @typedef {import('./desktop_session.mjs').StartRequest} StartRequest */

/** @param {string} id */
const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));
/** @param {string} id */
const button = (id) => /** @type {HTMLButtonElement} */ ($(id));

/**
 * What the fragment carries: the agent's reply and the start request behind it, a start
 * request alone (WebRTC: the offer is made here), or, from older consoles, a bare reply.
 * @returns {{reply: ConnectionReply | null, start: StartRequest | null}}
 */
function readFragment() {
  const fragment = location.hash.slice(1);
  if (!fragment) return { reply: null, start: null };
  try {
    const parsed = JSON.parse(decodeURIComponent(fragment));
    // The token is single-use; a reload must not try it again.
    history.replaceState(null, '', location.pathname + location.search);
    if (parsed?.webrtc) return { reply: null, start: { ...parsed.webrtc, protocol: 'webrtc' } };
    if (parsed?.reply) return { reply: parsed.reply, start: parsed.start ?? null };
    return { reply: parsed, start: null };
  } catch {
    return { reply: null, start: null };
  }
}
const { reply, start } = readFragment();
const protocol = start?.protocol ?? reply?.data?.type;

// Over WebTransport the page decodes the pictures onto a canvas; over WebRTC the browser
// plays the track in a video element that takes the canvas's place.
const canvas = /** @type {HTMLCanvasElement} */ ($('screen'));
/** @type {HTMLVideoElement | null} */
const player = protocol === 'webrtc' ? document.createElement('video') : null;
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
const notice = $('notice');
const clipboardText = /** @type {HTMLInputElement} */ ($('clipboard-text'));

/** @param {string} text @param {string} state */
function setStatus(text, state) {
  statusLine.textContent = text;
  statusLine.dataset.state = state;
  statusLine.classList.toggle('failed', state === 'closed' || state === 'failed');
  document.body.dataset.state = state;
}

// A short message over the desktop that goes by itself: what a button did.
let noticeTimer = 0;
/** @param {string} text @param {boolean} [failed] */
function say(text, failed = false) {
  notice.textContent = text;
  notice.classList.toggle('failed', failed);
  notice.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = window.setTimeout(() => { notice.hidden = true; }, failed ? 8000 : 2500);
}

let desktop = { width: 0, height: 0 };
let fit = true;
/** Zoom on top of the fitted scale (pinch), and the pan that goes with it. */
const zoom = { factor: 1, x: 0, y: 0 };
/** @param {{width: number, height: number}} size */
function resized(size) {
  desktop = size;
  mapper.desktop = size;
  layout();
}
const video = player ? null : new VideoView(canvas, resized);
player?.addEventListener('resize', () => resized({ width: player.videoWidth, height: player.videoHeight }));
const cursor = new RemoteCursor(stage, screen);
const mapper = new InputMapper((event) => session?.send(event));

/** @type {DesktopSession | null} */
let session = null;
let permissions = reply?.permissions ?? start?.permissions ?? [];
const can = (/** @type {string} */ name) => permissions.includes(name);
const files = new FileBrowser($('files'), { canDownload: can('download'), canUpload: can('upload') });

// Scaling: fit to the window (never above 1:1) and centred, or one desktop pixel per CSS
// pixel; a pinch zooms on top of either.
function layout() {
  const base = fit && desktop.width && desktop.height
    ? Math.min(1, viewport.clientWidth / desktop.width, viewport.clientHeight / desktop.height)
    : 1;
  const scale = base * zoom.factor;
  screen.style.width = `${desktop.width * scale}px`;
  screen.style.height = `${desktop.height * scale}px`;
  stage.style.transform = zoom.factor > 1 ? `translate(${zoom.x}px, ${zoom.y}px)` : '';
  viewport.classList.toggle('actual-size', !fit);
  cursor.setScale(scale);
}
window.addEventListener('resize', layout);

// The button names what it does.
button('scale').addEventListener('click', () => {
  fit = !fit;
  button('scale').textContent = fit ? 'Actual size' : 'Fit to window';
  layout();
});

// Full screen with the keyboard locked: Alt+Tab, Ctrl+W and the like reach the desktop
// (holding Escape leaves full screen).
button('fullscreen').addEventListener('click', async () => {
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
  button('fullscreen').textContent = document.fullscreenElement ? 'Leave full screen' : 'Full screen';
  layout();
});

// Popup menus: one open at a time, closed by Escape or a click elsewhere.
/** @type {Array<[HTMLButtonElement, HTMLElement]>} */
const menus = [[button('keys-toggle'), $('keys-menu')], [button('quality-toggle'), $('quality')],
  [button('more'), $('tools')]];
/** @param {HTMLElement | null} keep */
function closeMenus(keep = null) {
  for (const [toggle, popup] of menus) {
    if (popup === keep || popup.contains(keep)) continue;
    if (popup.id === 'tools') document.body.classList.remove('tools-open');
    else popup.hidden = true;
    toggle.setAttribute('aria-expanded', 'false');
  }
}
for (const [toggle, popup] of menus) {
  toggle.addEventListener('click', (e) => {
    e.stopPropagation();
    const open = toggle.getAttribute('aria-expanded') !== 'true';
    closeMenus(open ? popup : null);
    if (popup.id === 'tools') document.body.classList.toggle('tools-open', open);
    else popup.hidden = !open;
    toggle.setAttribute('aria-expanded', String(open));
    if (open) /** @type {HTMLElement | null} */ (popup.querySelector('button, select, input'))?.focus();
  });
  popup.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    closeMenus();
    toggle.focus();
  });
}
document.addEventListener('click', (e) => {
  const target = /** @type {HTMLElement} */ (e.target);
  if (!target.closest?.('.popup')) closeMenus();
});

// Special keys: pressed in order, released in reverse, with a word that they went.
const functionKeys = /** @type {HTMLElement} */ ($('keys-menu').querySelector('.function-keys'));
for (let n = 1; n <= 12; n++) {
  const key = document.createElement('button');
  Object.assign(key, { type: 'button', textContent: `F${n}` });
  key.setAttribute('role', 'menuitem');
  key.dataset.keys = `F${n}`;
  functionKeys.append(key);
}
$('keys-menu').addEventListener('click', (e) => {
  const item = /** @type {HTMLElement} */ (e.target).closest('button');
  if (!item?.dataset.keys || !session) return;
  const keys = item.dataset.keys;
  const sent = keys === 'ctrl-alt-del'
    ? session.send({ type: 'ctrl_alt_del' })
    : pressChord(keys.split(' '));
  closeMenus();
  say(sent ? `Sent ${item.textContent}` : `Not sent: not connected`, !sent);
  screen.focus();
});
/** @param {string[]} keys */
function pressChord(keys) {
  if (!session) return false;
  for (const key of keys) if (!session.send({ type: 'keyboard', key, direction: 'down' })) return false;
  for (const key of [...keys].reverse()) session.send({ type: 'keyboard', key, direction: 'up' });
  return true;
}

// Input goes to the desktop only while the desktop's element has the focus.
const rect = () => screen.getBoundingClientRect();
function frameLoop() {
  mapper.frame();
  requestAnimationFrame(frameLoop);
}
requestAnimationFrame(frameLoop);
const controlling = () => can('control') && session?.state === 'connected';
screen.addEventListener('pointermove', (e) => {
  if (!controlling() || e.pointerType === 'touch') return;
  const events = e.getCoalescedEvents?.() ?? [];
  mapper.pointerMove(events.length ? events[events.length - 1] : e, rect());
});
screen.addEventListener('pointerdown', (e) => {
  screen.focus();
  if (!controlling() || e.pointerType === 'touch') return;
  screen.setPointerCapture(e.pointerId);
  if (mapper.pointerButton(e, rect(), 'down')) e.preventDefault();
});
screen.addEventListener('pointerup', (e) => {
  if (e.pointerType !== 'touch' && mapper.pointerButton(e, rect(), 'up')) e.preventDefault();
});
screen.addEventListener('pointerenter', () => cursor.setLocalOver(true));
screen.addEventListener('pointerleave', () => cursor.setLocalOver(false));
// Back and forward would leave the page; the context menu would cover the desktop's.
screen.addEventListener('mouseup', (e) => { if (e.button >= 3) e.preventDefault(); });
screen.addEventListener('contextmenu', (e) => e.preventDefault());
screen.addEventListener('wheel', (e) => {
  e.preventDefault();
  if (controlling()) mapper.wheel(e, rect());
}, { passive: false });
screen.addEventListener('keydown', (e) => {
  if (e.isComposing || !controlling()) return;
  if (mapper.key(e, 'down')) e.preventDefault();
});
screen.addEventListener('keyup', (e) => {
  if (mapper.key(e, 'up')) e.preventDefault();
});
screen.addEventListener('blur', () => mapper.releaseAll());

// Touch: a tap clicks, a long press is the right button, two fingers scroll, a pinch
// zooms the view and one finger pans it while zoomed.
const gestures = new TouchGestures({
  click: (x, y, which) => {
    if (!controlling()) return;
    const at = { clientX: x, clientY: y, button: which === 'right' ? 2 : 0 };
    mapper.pointerMove(at, rect());
    mapper.pointerButton(at, rect(), 'down');
    mapper.pointerButton(at, rect(), 'up');
  },
  scroll: (x, y, dx, dy) => {
    if (controlling()) mapper.wheel({ clientX: x, clientY: y, deltaX: dx, deltaY: dy, deltaMode: 0 }, rect());
  },
  zoom: (factor, dx, dy) => {
    zoom.factor = Math.min(4, Math.max(1, zoom.factor * factor));
    if (zoom.factor === 1) Object.assign(zoom, { x: 0, y: 0 });
    else Object.assign(zoom, { x: zoom.x + dx, y: zoom.y + dy });
    layout();
  },
  move: (x, y) => {
    if (controlling()) mapper.pointerMove({ clientX: x, clientY: y }, rect());
  },
  pan: (dx, dy) => {
    if (zoom.factor === 1) return false;
    zoom.x += dx;
    zoom.y += dy;
    layout();
    return true;
  },
});
gestures.attach(screen);

// The on-screen keyboard: a text field the touch device's keyboard types into; what it
// types goes to the desktop as characters, Enter and Backspace as those keys.
const oskInput = /** @type {HTMLInputElement} */ ($('osk-input'));
button('osk').addEventListener('click', () => oskInput.focus());
oskInput.addEventListener('input', () => {
  for (const character of oskInput.value) {
    const key = character === ' ' ? 'Space' : `Key${character.toLowerCase()}`;
    const shifted = character !== character.toLowerCase();
    pressChord(shifted ? ['ShiftLeft', key] : [key]);
  }
  oskInput.value = '';
});
oskInput.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === 'Backspace') {
    e.preventDefault();
    pressChord([e.key]);
  }
});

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
  const refused = session?.sendClipboard(text) ?? 'Not connected';
  if (refused) {
    say(refused, true);
    return;
  }
  lastSent = text;
  if (!quiet) say('Sent the clipboard text');
}
button('send-clipboard').addEventListener('click', () => sendClipboard(false));
button('get-clipboard').addEventListener('click', () => session?.send({ type: 'read_clipboard' }));
screen.addEventListener('focus', async () => {
  if (can('clipboard') && session?.state === 'connected' && await permissionState('clipboard-read') === 'granted') {
    sendClipboard(true);
  }
});
screen.addEventListener('blur', () => { if (can('clipboard')) session?.send({ type: 'read_clipboard' }); });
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

// What may be used follows the session's state and permissions.
function updateControls() {
  const state = session?.state ?? 'closed';
  const connected = state === 'connected';
  const renewable = Boolean(session?.renewable);
  /** @type {Array<[string, boolean]>} */
  const enabled = [
    ['disconnect', state !== 'closed'],
    ['keys-toggle', connected && can('control')],
    ['osk', connected && can('control')],
    ['send-clipboard', connected && can('clipboard')],
    ['get-clipboard', connected && can('clipboard')],
    ['clipboard-text', connected && can('clipboard')],
    ['quality-toggle', connected && renewable],
    ['files-toggle', connected],
  ];
  for (const [id, on] of enabled) /** @type {HTMLButtonElement} */ ($(id)).disabled = !on;
  button('quality-toggle').title = renewable ? 'Change the video quality' : 'Only a viewer opened from the console can change the quality';
  button('disconnect').hidden = state === 'closed';
  button('reconnect').hidden = !(state === 'closed' && renewable);
  if (!connected) closeMenus();
}

// Statistics once a second, in the status bar where they cover nothing.
const statsView = $('stats');
button('stats-toggle').addEventListener('click', () => {
  statsView.hidden = !statsView.hidden;
  button('stats-toggle').setAttribute('aria-pressed', String(!statsView.hidden));
});
button('files-toggle').addEventListener('click', () => {
  const panel = $('files');
  panel.hidden = !panel.hidden;
  button('files-toggle').setAttribute('aria-pressed', String(!panel.hidden));
});
/** The decoder's counters since the last call, from the page's decoder or WebRTC's statistics. */
const takeStats = video ? () => Promise.resolve(video.takeStats()) : webRtcStats();
function webRtcStats() {
  let last = { frames: 0, bytes: 0, decodeSeconds: 0, dropped: 0 };
  return async () => {
    const connection = session?.connection instanceof WebRtcSession ? session.connection.connection : null;
    let now = last;
    for (const entry of connection ? (await connection.getStats()).values() : []) {
      if (entry.type === 'inbound-rtp' && entry.kind === 'video') {
        now = { frames: entry.framesDecoded ?? 0, bytes: entry.bytesReceived ?? 0,
          decodeSeconds: entry.totalDecodeTime ?? 0, dropped: entry.framesDropped ?? 0 };
      }
    }
    const frames = Math.max(0, now.frames - last.frames);
    const taken = { frames, bytes: Math.max(0, now.bytes - last.bytes),
      decodeMs: Math.max(0, now.decodeSeconds - last.decodeSeconds) * 1000, dropped: Math.max(0, now.dropped - last.dropped) };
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
    `${desktop.width}×${desktop.height}`,
  ].join(' · ');
}, 1000);

if (video) {
  video.onError = (message) => {
    setStatus(message, 'failed');
    say(message, true);
  };
}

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

const stateText = { connecting: 'Connecting', connected: 'Connected', reconnecting: 'Reconnecting', closed: 'Closed' };

/** Runs a session: from the reply in the fragment, or a new one from the start request. @param {ConnectionReply | null} first */
function run(first) {
  const opened = new DesktopSession({ reply: first, start });
  session = opened;
  opened.addEventListener('statechange', (e) => {
    if (session !== opened) return;
    const { state, reason } = /** @type {CustomEvent} */ (e).detail;
    if (!(video?.failed && state === 'connected')) setStatus(reason || stateText[state], state);
    if (state === 'closed') mapper.releaseAll();
    updateControls();
  });
  opened.addEventListener('connection', (e) => {
    const { connection, codec, stream } = /** @type {CustomEvent} */ (e).detail;
    permissions = opened.permissions;
    Object.assign(files, { canDownload: can('download'), canUpload: can('upload') });
    // The picture of the session before stays until the new one's first picture.
    if (connection && video) video.configure(codec);
    if (connection && player && stream && player.srcObject !== stream) player.srcObject = stream;
    // Each file operation gets a channel of its own beside the session's.
    files.attach(!connection ? null
      : connection instanceof WebRtcSession ? overDataChannels(connection.connection) : overWebTransport(connection.transport));
    if (connection && can('control')) screen.focus();
  });
  opened.addEventListener('message', (e) => handle(/** @type {CustomEvent} */ (e).detail));
  setStatus(first ? `Connecting to ${first.data.address}` : 'Connecting', 'connecting');
  updateControls();
  return opened.open().then(async () => {
    // A refused or failed connection from a public page may be the browser's doing.
    if (session === opened && opened.state === 'closed' && first && /^Could not connect/.test(opened.reason)) {
      const advice = await localNetworkAdvice(location.hostname, first.data.address);
      if (advice) setStatus(`${opened.reason}. ${advice}`, 'closed');
    }
  });
}

button('disconnect').addEventListener('click', () => session?.disconnect());
button('reconnect').addEventListener('click', () => run(null));
// A closed page ends its session at once, rather than when the agent notices it is gone.
window.addEventListener('pagehide', () => session?.disconnect('The page was closed'));

// The quality form: colour spaces this browser cannot decode are offered disabled.
const qualityForm = /** @type {HTMLFormElement} */ ($('quality'));
const qualityHint = $('quality-hint');
async function fillQuality() {
  const { elements } = qualityForm;
  /** @type {HTMLSelectElement} */ (elements.namedItem('color_space')).value = String(start?.color_space ?? 'yuv420');
  /** @type {HTMLSelectElement} */ (elements.namedItem('preset')).value = String(start?.preset ?? 'normal');
  /** @type {HTMLInputElement} */ (elements.namedItem('max_bitrate')).value = String(start?.max_bitrate ?? 2500);
  const notes = [];
  for (const option of /** @type {HTMLSelectElement} */ (elements.namedItem('color_space')).options) {
    const support = await decodable(colourSpaceCodecs[option.value]);
    option.disabled = !support.supported || protocol === 'webrtc' && option.value !== 'yuv420';
    if (!support.supported) notes.push(`${colourSpaceLabel(option.value)}: ${support.reason}`);
  }
  if (protocol === 'webrtc') notes.push('WebRTC carries 4:2:0 only');
  qualityHint.textContent = notes.join('. ');
}
qualityForm.addEventListener('submit', async (e) => {
  e.preventDefault();
  if (!session) return;
  const data = new FormData(qualityForm);
  const settings = { color_space: String(data.get('color_space')), preset: String(data.get('preset')),
    max_bitrate: Number(data.get('max_bitrate')) };
  closeMenus();
  say('Changing the quality…');
  const failure = await session.change(settings);
  if (failure) say(`The quality was not changed: ${failure}`, true);
  else {
    Object.assign(/** @type {StartRequest} */ (start), settings);
    say('Quality changed');
  }
});
fillQuality();

if (!reply && !start) {
  setStatus('No connection to open: start a session from the console', 'closed');
  updateControls();
} else if (reply && reply.data?.type === 'webtransport') {
  // A page from a public origin needs the person's leave to reach an address on their
  // own network; the browser only asks when a click starts the connection.
  const permission = neededPermission(location.hostname, reply.data.address);
  const retry = button('retry');
  if (permission && ['prompt', 'denied'].includes(await permissionState(permission))) {
    setStatus('The desktop is on your local network: click Connect to let the browser reach it', 'connecting');
    retry.hidden = false;
    retry.addEventListener('click', () => {
      retry.hidden = true;
      run(reply);
    }, { once: true });
  } else {
    run(reply);
  }
} else {
  run(null);
}

// Tests and tools look at the viewer through this.
/** @type {any} */ (window).tarnwickViewer = { video, cursor, mapper, files, get session() { return session; } };
