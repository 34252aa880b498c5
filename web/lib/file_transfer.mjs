// File operations in the console user's home directory, each on a channel of its own
// beside the session's: one request, one reply, then for a download or an upload the
// file's bytes. Over WebTransport the channel is a bidirectional stream carrying framed
// messages and raw bytes; over WebRTC a "file_transfer" data channel carrying one message
// per request, reply and piece of the file. Shared by the viewer and the tests.
import * as cbor from './cbor.mjs';
import { FrameReader, frame } from './session.mjs';

// A listing is one reply however large the directory; allow far more than a control
// message (100,000 entries with long names stay below this).
export const maxReplySize = 64 * 1024 * 1024;
// Bytes per write of an upload over a stream.
const streamChunkSize = 64 * 1024;
// Bytes per message of a file over a data channel, either way; the agent refuses more.
const messageSize = 8192;
// The largest data-channel message; a reply larger than that (a large listing) comes in
// pieces of this size and ends with a shorter one.
const maxMessageSize = 65536;
// An upload over a data channel waits while more than this is queued in the browser.
const queuedHigh = 1024 * 1024;
const queuedLow = 256 * 1024;

/** @typedef {{name: string, is_directory: boolean, size: number, last_modified: number}} DirectoryEntry */
/** @typedef {(done: number, total: number) => void} Progress */
/**
 * One operation's channel, its request sent.
 * @typedef {{
 *   chunkSize: number,
 *   reply(): Promise<any>,
 *   next(): Promise<Uint8Array | null>,
 *   write(bytes: Uint8Array): Promise<void>,
 *   end(): Promise<void>,
 *   close(): void,
 * }} Operation
 * reply: the agent's reply, null when the channel ended first. next: the bytes that
 * follow it, null at the end. end: ends the upload and resolves once the agent has stored
 * it; close: abandons the channel.
 */
/**
 * Opens a channel and sends `request`; `uploading` keeps the way to the agent open.
 * @typedef {(request: {type: string, path: string, size?: number}, uploading: boolean) => Promise<Operation>} OpenOperation
 */

/** The agent refused or failed the operation; the message is its own. */
export class AgentError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'AgentError';
  }
}

/** Operations on bidirectional streams of `transport`. @param {WebTransport} transport @returns {OpenOperation} */
export function overWebTransport(transport) {
  return async (request, uploading) => {
    const stream = await transport.createBidirectionalStream();
    const writer = stream.writable.getWriter();
    const frames = new FrameReader(stream.readable.getReader(), maxReplySize);
    await writer.write(frame(request));
    // The agent may tell us to stop sending once it has read the request, before our
    // FIN is acknowledged; the reply comes all the same.
    if (!uploading) await writer.close().catch(() => {});
    return {
      chunkSize: streamChunkSize,
      reply: () => frames.receive(),
      async next() {
        if (frames.available) return frames.take(frames.available);
        const { value, done } = await frames.reader.read();
        return done ? null : value;
      },
      write: (bytes) => writer.write(bytes),
      async end() {
        await writer.close();
        // The agent ends its direction once the file is in place, or resets it when it
        // could not be stored.
        try {
          while (!(await frames.reader.read()).done);
        } catch {
          throw new Error('the agent could not store the file');
        }
      },
      close() {
        writer.close().catch(() => {});
        frames.reader.cancel().catch(() => {});
      },
    };
  };
}

/** Operations on data channels of `connection`. @param {RTCPeerConnection} connection @returns {OpenOperation} */
export function overDataChannels(connection) {
  return async (request) => {
    const channel = connection.createDataChannel('file_transfer', { ordered: true });
    channel.binaryType = 'arraybuffer';
    channel.bufferedAmountLowThreshold = queuedLow;
    /** @type {Uint8Array[]} */
    const messages = [];
    let closed = false;
    /** @type {(() => void) | null} */
    let wake = null;
    const changed = () => {
      const waiting = wake;
      wake = null;
      waiting?.();
    };
    const nextChange = () => new Promise((resolve) => { wake = () => resolve(undefined); });
    channel.onmessage = ({ data }) => {
      // The agent sends only binary messages; text is nothing of this operation's.
      if (typeof data === 'string') return;
      messages.push(new Uint8Array(data));
      changed();
    };
    channel.onclose = () => {
      closed = true;
      changed();
    };
    channel.onbufferedamountlow = changed;
    channel.onopen = changed;
    while (channel.readyState === 'connecting') await nextChange();
    if (channel.readyState !== 'open') throw new Error('the file transfer channel did not open');
    channel.send(cbor.encode(request));

    const next = async () => {
      for (;;) {
        const message = messages.shift();
        if (message) return message;
        if (closed) return null;
        await nextChange();
      }
    };
    /** @type {Operation} */
    const operation = {
      chunkSize: messageSize,
      async reply() {
        /** @type {Uint8Array[]} */
        const pieces = [];
        let size = 0;
        for (;;) {
          const message = await next();
          if (message === null) return null;
          pieces.push(message);
          size += message.length;
          if (size > maxReplySize) throw new Error('the reply is too large');
          if (message.length === maxMessageSize) continue;
          const bytes = pieces.length === 1 ? message : joined(pieces, size);
          try {
            return cbor.decode(bytes);
          } catch (error) {
            // A reply of a whole number of pieces ends with a second short one.
            if (!(error instanceof Error) || error.message !== 'cbor: truncated') throw error;
          }
        }
      },
      next,
      async write(bytes) {
        while (!closed && !messages.length && channel.bufferedAmount > queuedHigh) await nextChange();
        // Anything from the agent before the last byte means it gave up on the upload:
        // its error reply, or the end of the channel.
        if (closed || messages.length) {
          await reply(operation, 'file_upload');
          throw new Error('the agent ended the upload');
        }
        channel.send(/** @type {Uint8Array<ArrayBuffer>} */ (bytes));
      },
      // The request announced the size, so the agent knows the end by itself and says
      // whether it stored the file: the upload reply again, or an error reply. Closing
      // first instead could lose the last messages: a close may overtake data still
      // queued in the agent's network stack.
      async end() {
        try {
          await reply(operation, 'file_upload');
        } finally {
          channel.close();
        }
      },
      close: () => channel.close(),
    };
    return operation;
  };
}

/** @param {Uint8Array[]} pieces @param {number} size */
function joined(pieces, size) {
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const piece of pieces) {
    bytes.set(piece, at);
    at += piece.length;
  }
  return bytes;
}

/** The reply of the expected type; an error reply throws AgentError. @param {Operation} operation @param {string} type */
async function reply(operation, type) {
  const message = await operation.reply();
  if (message === null) throw new Error('the agent ended the operation without a reply');
  if (message.type === 'error') throw new AgentError(String(message.message));
  if (message.type !== type) throw new Error(`unexpected reply "${message.type}"`);
  return message;
}

/** @param {OpenOperation} open @param {string} path @returns {Promise<DirectoryEntry[]>} */
export async function listDirectory(open, path) {
  const operation = await open({ type: 'directory_listing', path }, false);
  try {
    return (await reply(operation, 'directory_listing')).entries;
  } finally {
    operation.close();
  }
}

/**
 * The file's bytes, as the pieces that arrived. Fails unless the announced size arrived:
 * the agent ends the channel early when the file could not be read whole. A caller that
 * gives `onChunk` gets each piece there instead, and an empty list: a large file then
 * need not fit in memory.
 * @param {OpenOperation} open @param {string} path @param {Progress} [onProgress]
 * @param {(chunk: Uint8Array) => void} [onChunk]
 * @returns {Promise<Uint8Array[]>}
 */
export async function download(open, path, onProgress = () => {}, onChunk = undefined) {
  const operation = await open({ type: 'file_download', path }, false);
  try {
    const { size } = await reply(operation, 'file_download');
    /** @type {Uint8Array[]} */
    const chunks = [];
    const keep = onChunk ?? ((/** @type {Uint8Array} */ chunk) => { chunks.push(chunk); });
    let received = 0;
    onProgress(received, size);
    while (received < size) {
      const piece = await operation.next();
      if (piece === null) break;
      keep(piece);
      received += piece.length;
      onProgress(received, size);
    }
    if (received !== size) throw new Error(`the download ended after ${received} of ${size} bytes`);
    return chunks;
  } finally {
    operation.close();
  }
}

/**
 * Sends `file` to `path`, replacing what is there. Resolves once the agent has stored it.
 * @param {OpenOperation} open @param {string} path @param {Blob} file @param {Progress} [onProgress]
 */
export async function upload(open, path, file, onProgress = () => {}) {
  // With the size announced the agent stores the file once every byte is in, and refuses
  // one that ends early or runs long.
  const operation = await open({ type: 'file_upload', path, size: file.size }, true);
  try {
    await reply(operation, 'file_upload');
  } catch (error) {
    operation.close();
    throw error;
  }
  const source = file.stream().getReader();
  let sent = 0;
  onProgress(sent, file.size);
  try {
    for (;;) {
      const { value, done } = await source.read();
      if (done) break;
      for (let at = 0; at < value.length; at += operation.chunkSize) {
        const piece = value.subarray(at, at + operation.chunkSize);
        await operation.write(piece);
        sent += piece.length;
        onProgress(sent, file.size);
      }
    }
  } catch (error) {
    operation.close();
    throw error;
  }
  await operation.end();
}
