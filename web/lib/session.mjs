// A browser's side of an agent session over WebTransport: the token on a unidirectional
// stream, then messages on one bidirectional control stream, each a 4-byte little-endian
// length and a CBOR item. Shared by the viewer and the browser test harness.
import * as cbor from './cbor.mjs';
import { within } from './wait.mjs';

const maxMessageSize = 1048576;

/** @param {string} hex @returns {Uint8Array<ArrayBuffer>} */
export function hexBytes(hex) {
  if (!/^([0-9a-f]{2})+$/i.test(hex)) throw new Error(`not a hex string: ${hex}`);
  return Uint8Array.from(/** @type {RegExpMatchArray} */ (hex.match(/../g)), (pair) => parseInt(pair, 16));
}

/** @param {unknown} error */
export function describe(error) {
  return error instanceof Error ? `${error.name}: ${error.message}` : String(error);
}

/** @typedef {{closeCode?: number, reason?: string, error?: string}} Outcome */

/**
 * Frames read from a stream: each a 4-byte little-endian length and a CBOR item. Bytes
 * that arrived after a frame stay buffered for whoever reads the stream next.
 */
export class FrameReader {
  /** @param {ReadableStreamDefaultReader<Uint8Array>} reader @param {number} [maxSize] */
  constructor(reader, maxSize = maxMessageSize) {
    this.reader = reader;
    this.maxSize = maxSize;
    // Received bytes not yet taken, as the chunks that arrived: a large message comes in
    // many, and joining them one by one would copy it over and over.
    /** @type {Uint8Array[]} */
    this.chunks = [];
    this.available = 0;
    this.ended = false;
  }

  /** Removes and returns the first `n` buffered bytes. @param {number} n */
  take(n) {
    const out = new Uint8Array(n);
    let filled = 0;
    while (filled < n) {
      const chunk = this.chunks[0];
      const part = Math.min(chunk.length, n - filled);
      out.set(chunk.subarray(0, part), filled);
      filled += part;
      if (part === chunk.length) this.chunks.shift();
      else this.chunks[0] = chunk.subarray(part);
    }
    this.available -= n;
    return out;
  }

  /** The length prefix of the next message, without taking it. */
  peekLength() {
    const head = new Uint8Array(4);
    let filled = 0;
    for (const chunk of this.chunks) {
      const part = Math.min(chunk.length, 4 - filled);
      head.set(chunk.subarray(0, part), filled);
      filled += part;
      if (filled === 4) break;
    }
    return new DataView(head.buffer).getUint32(0, true);
  }

  /** The next message as decoded CBOR; null at the end of the stream. @returns {Promise<any>} */
  async receive() {
    for (;;) {
      if (this.available >= 4) {
        const length = this.peekLength();
        if (length > this.maxSize) throw new Error(`message of ${length} bytes`);
        if (this.available >= 4 + length) {
          this.take(4);
          return cbor.decode(this.take(length));
        }
      }
      if (this.ended) {
        if (this.available) throw new Error(`stream ended inside a message (${this.available} bytes)`);
        return null;
      }
      const { value, done } = await this.reader.read();
      if (done) {
        this.ended = true;
      } else if (value.length) {
        this.chunks.push(value);
        this.available += value.length;
      }
    }
  }
}

/** @param {unknown} message */
export function frame(message) {
  const payload = cbor.encode(message);
  const framed = new Uint8Array(4 + payload.length);
  new DataView(framed.buffer).setUint32(0, payload.length, true);
  framed.set(payload, 4);
  return framed;
}

export class Session {
  /** @param {WebTransport} transport */
  constructor(transport) {
    this.transport = transport;
    /** @type {WritableStreamDefaultWriter<Uint8Array> | undefined} */
    this.writer = undefined;
    /** @type {FrameReader | undefined} */
    this.frames = undefined;
    /** How the session ended, once it has. @type {Promise<Outcome>} */
    this.outcome = transport.closed.then(
      (info) => ({ closeCode: info.closeCode, reason: info.reason }),
      (error) => ({ error: describe(error) }),
    );
  }

  async openControl() {
    const stream = await this.transport.createBidirectionalStream();
    this.writer = stream.writable.getWriter();
    this.frames = new FrameReader(stream.readable.getReader());
  }

  /** @param {unknown} event */
  async send(event) {
    if (!this.writer) throw new Error('no control stream');
    await this.writer.write(frame(event));
  }

  /** The next message as decoded CBOR; null at the end of the stream. @returns {Promise<any>} */
  async receive() {
    if (!this.frames) throw new Error('no control stream');
    return this.frames.receive();
  }

  /**
   * Sends FIN on `writer`. Resolves with null, or with how the session ended when the
   * agent, having read the FIN, ended the session before the close could complete.
   * @param {WritableStreamDefaultWriter<Uint8Array>} writer @param {string} what @param {number} timeoutMs
   * @returns {Promise<Outcome | null>}
   */
  async finish(writer, what, timeoutMs) {
    const failure = await within(timeoutMs, writer.close().then(() => null, (error) => error), what);
    if (!failure) return null;
    return within(timeoutMs, this.outcome, `end of the session after ${describe(failure)}`);
  }

  /** Ends our side of the control stream (FIN). @param {number} timeoutMs */
  finishControl(timeoutMs = 10000) {
    if (!this.writer) throw new Error('no control stream');
    return this.finish(this.writer, 'closing the control stream', timeoutMs);
  }

  close() {
    try {
      this.transport.close();
    } catch {
      // Already closed.
    }
  }
}

/**
 * Connects, presents the token and, unless `control` is false, opens the control stream.
 * `certificateHash` is the agent's SHA-256 certificate hash in hex. `onSession` sees the
 * session before the handshake, so that a caller can watch how it ends even when
 * connecting fails.
 * @param {{url: string, certificateHash: string, token: string, control?: boolean, timeoutMs?: number,
 *   onSession?: (session: Session) => void}} options
 */
export async function connect({ url, certificateHash, token, control = true, timeoutMs = 10000, onSession }) {
  const transport = new WebTransport(url, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: hexBytes(certificateHash) }],
  });
  const session = new Session(transport);
  onSession?.(session);
  try {
    await within(timeoutMs, transport.ready, 'WebTransport ready');
    const auth = await within(timeoutMs, transport.createUnidirectionalStream(), 'token stream');
    const writer = auth.getWriter();
    await within(timeoutMs, writer.write(new TextEncoder().encode(token)), 'writing the token');
    const ended = await session.finish(writer, 'closing the token stream', timeoutMs);
    if (ended && control) throw new Error(`session ended after the token: ${JSON.stringify(ended)}`);
    if (control) await within(timeoutMs, session.openControl(), 'control stream');
  } catch (error) {
    throw new Error(describe(error));
  }
  return session;
}
