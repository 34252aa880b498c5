// The test page's sessions, kept by name so that a test can drive several.
import { connect } from '../../lib/session.mjs';
import { within } from '../../lib/wait.mjs';

/** @type {Map<string, import('../../lib/session.mjs').Session>} */
const sessions = new Map();

function get(name) {
  const session = sessions.get(name);
  if (!session) throw new Error(`no session named ${name}`);
  return session;
}

// Connects, presents the token and, unless `control` is false, opens the control stream.
export async function open(name, options) {
  await connect({ ...options, onSession: (session) => sessions.set(name, session) });
}

export async function send(name, event, timeoutMs = 10000) {
  await within(timeoutMs, get(name).send(event), 'sending a message');
}

export async function receive(name, timeoutMs = 10000) {
  return within(timeoutMs, get(name).receive(), 'receiving a message');
}

// Ends our side of the control stream (FIN); resolves with null or how the session ended.
export async function finishControl(name, timeoutMs = 10000) {
  return get(name).finishControl(timeoutMs);
}

// How the session ended: {closeCode, reason} or {error}.
export async function outcome(name, timeoutMs = 10000) {
  return within(timeoutMs, get(name).outcome, 'end of the session');
}
