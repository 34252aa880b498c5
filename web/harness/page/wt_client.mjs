// The test page's sessions, kept by name so that a test can drive several.
import { AgentError, download, listDirectory, overWebTransport, upload } from '../../lib/file_transfer.mjs';
import { connect, describe } from '../../lib/session.mjs';
import { within } from '../../lib/wait.mjs';

/** @type {Map<string, import('../../lib/session.mjs').Session>} */
const sessions = new Map();
/** @type {WeakSet<import('../../lib/session.mjs').Session>} */
const finished = new WeakSet();

function get(name) {
  const session = sessions.get(name);
  if (!session) throw new Error(`no session named ${name}`);
  return session;
}

// Connects, presents the token and, unless `control` is false, opens the control stream.
export async function open(name, options) {
  await connect({ ...options, onSession: (session) => {
    sessions.set(name, session);
    session.outcome.then(() => finished.add(session));
  } });
}

// Whether the session has ended (by either side) by now.
export function ended(name) {
  return finished.has(get(name));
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

// File operations of the session's user, each on a stream of its own. Failures come back
// as {error} with the agent's own words when it refused.
const filesOf = (name) => overWebTransport(get(name).transport);
const failure = (error) => ({ error: error instanceof AgentError ? error.message : describe(error) });

export async function list(name, path) {
  return listDirectory(filesOf(name), path).catch(failure);
}

// The file's size and SHA-256 (hex).
export async function fetchFile(name, path) {
  try {
    const bytes = await new Blob(await download(filesOf(name), path)).arrayBuffer();
    return { size: bytes.byteLength, sha256: await sha256(bytes) };
  } catch (error) {
    return failure(error);
  }
}

// Uploads `size` bytes of `fill` to `path`; resolves with their SHA-256 once stored.
export async function store(name, path, size, fill) {
  const bytes = new Uint8Array(size).fill(fill);
  try {
    await upload(filesOf(name), path, new Blob([bytes]));
    return { sha256: await sha256(bytes) };
  } catch (error) {
    return failure(error);
  }
}

// Announces `size` bytes for `path` and sends `sent` of them, leaving the upload open.
export async function startUpload(name, path, size, sent) {
  const operation = await filesOf(name)({ type: 'file_upload', path, size }, true);
  const reply = await operation.reply();
  if (reply?.type !== 'file_upload') throw new Error(`upload refused: ${JSON.stringify(reply)}`);
  await operation.write(new Uint8Array(sent).fill(0x78));
}

// Ends the whole session at once, as a dropped connection would.
export function close(name) {
  get(name).close();
}

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}
