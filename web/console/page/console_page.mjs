// The console page: the agent's status, and a form that starts a session and opens the
// viewer with the agent's reply and the request behind it in the address's fragment (the
// viewer asks for new sessions with that request: reconnecting, other settings). What this
// browser cannot play is offered disabled, with the reason.
import { colourSpaceSupport, webRtcH264Support } from '../../client/capabilities.mjs';

const form = /** @type {HTMLFormElement} */ (document.getElementById('start'));
const error = /** @type {HTMLElement} */ (document.getElementById('error'));
const statusList = /** @type {HTMLElement} */ (document.getElementById('agent-status'));

function row(name, value) {
  const dt = document.createElement('dt');
  dt.textContent = name;
  const dd = document.createElement('dd');
  dd.textContent = value;
  return [dt, dd];
}

async function refresh() {
  try {
    const response = await fetch('/api/status');
    const status = await response.json();
    if (!response.ok) throw new Error(status.error ?? `HTTP ${response.status}`);
    const sessions = status.sessions.map((s) => `${s.username} (#${s.id})`).join(', ') || 'none';
    statusList.replaceChildren(
      ...row('Version', status.agent_version),
      ...row('System', `${status.os_name} ${status.os_version}`),
      ...row('Console user', status.current_user ?? 'nobody logged in'),
      ...row('Sessions', sessions),
    );
  } catch (e) {
    statusList.replaceChildren(...row('Status', `unreachable: ${e.message}`));
  }
}

/** Opens the viewer with what it needs in the address's fragment. @param {unknown} what */
function openViewer(what) {
  const url = `/client/#${encodeURIComponent(JSON.stringify(what))}`;
  const link = /** @type {HTMLAnchorElement} */ (document.getElementById('viewer-link'));
  link.href = url;
  /** @type {HTMLElement} */ (document.getElementById('opened')).hidden = false;
  window.open(url, '_blank');
  setTimeout(refresh, 1500);
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  error.textContent = '';
  const data = new FormData(form);
  const body = {
    username: data.get('username'),
    permissions: data.getAll('permissions'),
    codec: data.get('codec'),
    color_space: data.get('color_space'),
    preset: data.get('preset'),
    max_bitrate: Number(data.get('max_bitrate')),
    protocol: data.get('protocol'),
  };
  // Over WebRTC the viewer makes the offer and starts the session itself.
  if (body.protocol === 'webrtc') {
    openViewer({ webrtc: body });
    return;
  }
  try {
    const response = await fetch('/api/start', {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
    });
    const reply = await response.json();
    if (!response.ok) throw new Error(reply.error ?? `HTTP ${response.status}`);
    openViewer({ reply, start: body });
  } catch (e) {
    error.textContent = `Could not start a session: ${e.message}`;
  }
});
document.getElementById('refresh')?.addEventListener('click', refresh);
refresh();

/** @param {string} name */
const field = (name) => /** @type {HTMLSelectElement} */ (form.elements.namedItem(name));
async function checkCapabilities() {
  const support = await colourSpaceSupport();
  const notes = [];
  for (const option of field('color_space').options) {
    const { supported, reason } = support[option.value] ?? { supported: true, reason: '' };
    option.disabled = !supported;
    if (!supported) notes.push(`${option.value} is not offered: ${reason}.`);
  }
  if (field('color_space').selectedOptions[0]?.disabled) field('color_space').value = 'yuv420';
  /** @type {HTMLElement} */ (document.getElementById('colour-hint')).textContent = notes.join(' ');
  const rtc = webRtcH264Support();
  const option = [...field('protocol').options].find((o) => o.value === 'webrtc');
  if (option) option.disabled = !rtc.supported;
  if (!rtc.supported && field('protocol').value === 'webrtc') field('protocol').value = 'webtransport';
  /** @type {HTMLElement} */ (document.getElementById('protocol-hint')).textContent = rtc.supported ? ''
    : `WebRTC is not offered: ${rtc.reason}.`;
}
checkCapabilities();
