// File operations in the console user's home directory, each on a bidirectional stream of
// its own beside the session's control stream: one framed request, one framed reply, then
// for a download or an upload the file's raw bytes. Shared by the viewer and the tests.
import { FrameReader, frame } from './session.mjs';

// A listing is one reply however large the directory; allow far more than a control
// message (100,000 entries with long names stay below this).
export const maxReplySize = 64 * 1024 * 1024;
// Bytes per write of an upload.
const uploadChunkSize = 64 * 1024;

/** @typedef {{name: string, is_directory: boolean, size: number, last_modified: number}} DirectoryEntry */
/** @typedef {(done: number, total: number) => void} Progress */

/** The agent refused or failed the operation; the message is its own. */
export class AgentError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'AgentError';
  }
}

/** @param {WebTransport} transport @param {{type: string, path: string}} request */
async function open(transport, request) {
  const stream = await transport.createBidirectionalStream();
  const writer = stream.writable.getWriter();
  const frames = new FrameReader(stream.readable.getReader(), maxReplySize);
  await writer.write(frame(request));
  return { writer, frames };
}

/** The reply of the expected type; an error reply throws AgentError. @param {FrameReader} frames @param {string} type */
async function reply(frames, type) {
  const message = await frames.receive();
  if (message === null) throw new Error('the agent ended the operation without a reply');
  if (message.type === 'error') throw new AgentError(String(message.message));
  if (message.type !== type) throw new Error(`unexpected reply "${message.type}"`);
  return message;
}

/** @param {WebTransport} transport @param {string} path @returns {Promise<DirectoryEntry[]>} */
export async function listDirectory(transport, path) {
  const { writer, frames } = await open(transport, { type: 'directory_listing', path });
  await writer.close();
  return (await reply(frames, 'directory_listing')).entries;
}

/**
 * The file's bytes, as the chunks that arrived. Fails unless exactly the announced size
 * arrived: the agent ends the stream with an error when the file could not be read whole.
 * A caller that gives `onChunk` gets each chunk there instead, and an empty list: a large
 * file then need not fit in memory.
 * @param {WebTransport} transport @param {string} path @param {Progress} [onProgress]
 * @param {(chunk: Uint8Array) => void} [onChunk]
 * @returns {Promise<Uint8Array[]>}
 */
export async function download(transport, path, onProgress = () => {}, onChunk = undefined) {
  const { writer, frames } = await open(transport, { type: 'file_download', path });
  await writer.close();
  const { size } = await reply(frames, 'file_download');
  /** @type {Uint8Array[]} */
  const chunks = [];
  const keep = onChunk ?? ((/** @type {Uint8Array} */ chunk) => { chunks.push(chunk); });
  let received = 0;
  if (frames.available) {
    received = frames.available;
    keep(frames.take(frames.available));
  }
  onProgress(received, size);
  for (;;) {
    const { value, done } = await frames.reader.read();
    if (done) break;
    keep(value);
    received += value.length;
    onProgress(received, size);
  }
  if (received !== size) throw new Error(`the download ended after ${received} of ${size} bytes`);
  return chunks;
}

/**
 * Sends `file` to `path`, replacing what is there. Resolves once the agent has stored it.
 * @param {WebTransport} transport @param {string} path @param {Blob} file @param {Progress} [onProgress]
 */
export async function upload(transport, path, file, onProgress = () => {}) {
  const { writer, frames } = await open(transport, { type: 'file_upload', path });
  try {
    await reply(frames, 'file_upload');
  } catch (error) {
    writer.close().catch(() => {});
    throw error;
  }
  const source = file.stream().getReader();
  let sent = 0;
  onProgress(sent, file.size);
  for (;;) {
    const { value, done } = await source.read();
    if (done) break;
    for (let at = 0; at < value.length; at += uploadChunkSize) {
      const piece = value.subarray(at, at + uploadChunkSize);
      await writer.write(piece);
      sent += piece.length;
      onProgress(sent, file.size);
    }
  }
  await writer.close();
  // The agent ends its direction once the file is in place, or resets it when it could
  // not be stored.
  try {
    while (!(await frames.reader.read()).done);
  } catch {
    throw new Error('the agent could not store the file');
  }
}
