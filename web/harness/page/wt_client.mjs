// A browser's side of an agent session over WebTransport: the token on a unidirectional
// stream, then messages on one bidirectional control stream, each a 4-byte little-endian
// length and a CBOR item. Sessions are kept by name so that a test can drive several.
import * as cbor from './cbor.mjs';
import { within } from './wait.mjs';

const maxMessageSize = 1048576;
const sessions = new Map();

function hexBytes(hex) {
  if (!/^([0-9a-f]{2})+$/i.test(hex)) throw new Error(`not a hex string: ${hex}`);
  return Uint8Array.from(hex.match(/../g), (pair) => parseInt(pair, 16));
}

function describe(error) {
  return error instanceof Error ? `${error.name}: ${error.message}` : String(error);
}

class Session {
  constructor(transport) {
    this.transport = transport;
    this.buffered = new Uint8Array(0);
    this.ended = false;
    // How the session ended, once it has: {closeCode, reason} or {error}.
    this.outcome = transport.closed.then(
      (info) => ({ closeCode: info.closeCode, reason: info.reason }),
      (error) => ({ error: describe(error) }),
    );
  }

  async openControl() {
    const stream = await this.transport.createBidirectionalStream();
    this.writer = stream.writable.getWriter();
    this.reader = stream.readable.getReader();
  }

  async send(event) {
    const payload = cbor.encode(event);
    const frame = new Uint8Array(4 + payload.length);
    new DataView(frame.buffer).setUint32(0, payload.length, true);
    frame.set(payload, 4);
    await this.writer.write(frame);
  }

  // The next message as decoded CBOR; null at the end of the stream.
  async receive() {
    for (;;) {
      if (this.buffered.length >= 4) {
        const length = new DataView(this.buffered.buffer, this.buffered.byteOffset, 4).getUint32(0, true);
        if (length > maxMessageSize) throw new Error(`message of ${length} bytes`);
        if (this.buffered.length >= 4 + length) {
          const payload = this.buffered.slice(4, 4 + length);
          this.buffered = this.buffered.slice(4 + length);
          return cbor.decode(payload);
        }
      }
      if (this.ended) {
        if (this.buffered.length) throw new Error(`stream ended inside a message (${this.buffered.length} bytes)`);
        return null;
      }
      const { value, done } = await this.reader.read();
      if (done) {
        this.ended = true;
      } else {
        const joined = new Uint8Array(this.buffered.length + value.length);
        joined.set(this.buffered);
        joined.set(value, this.buffered.length);
        this.buffered = joined;
      }
    }
  }
}

// Sends FIN on `writer`. Resolves with null, or with how the session ended when the
// agent, having read the FIN, ended the session before the close could complete.
async function finish(session, writer, what, timeoutMs) {
  const failure = await within(timeoutMs, writer.close().then(() => null, (error) => error), what);
  if (!failure) return null;
  return within(timeoutMs, session.outcome, `end of the session after ${describe(failure)}`);
}

// Connects, presents the token and, unless `control` is false, opens the control stream.
// `certificateHash` is the agent's SHA-256 certificate hash in hex.
export async function open(name, { url, certificateHash, token, control = true, timeoutMs = 10000 }) {
  const transport = new WebTransport(url, {
    serverCertificateHashes: [{ algorithm: 'sha-256', value: hexBytes(certificateHash) }],
  });
  const session = new Session(transport);
  sessions.set(name, session);
  try {
    await within(timeoutMs, transport.ready, 'WebTransport ready');
    const auth = await within(timeoutMs, transport.createUnidirectionalStream(), 'token stream');
    const writer = auth.getWriter();
    await within(timeoutMs, writer.write(new TextEncoder().encode(token)), 'writing the token');
    const ended = await finish(session, writer, 'closing the token stream', timeoutMs);
    if (ended && control) throw new Error(`session ended after the token: ${JSON.stringify(ended)}`);
    if (control) await within(timeoutMs, session.openControl(), 'control stream');
  } catch (error) {
    throw new Error(describe(error));
  }
}

function get(name) {
  const session = sessions.get(name);
  if (!session) throw new Error(`no session named ${name}`);
  return session;
}

export async function send(name, event, timeoutMs = 10000) {
  await within(timeoutMs, get(name).send(event), 'sending a message');
}

export async function receive(name, timeoutMs = 10000) {
  return within(timeoutMs, get(name).receive(), 'receiving a message');
}

// Ends our side of the control stream (FIN); resolves as `finish` does.
export async function finishControl(name, timeoutMs = 10000) {
  const session = get(name);
  return finish(session, session.writer, 'closing the control stream', timeoutMs);
}

// How the session ended: {closeCode, reason} or {error}.
export async function outcome(name, timeoutMs = 10000) {
  return within(timeoutMs, get(name).outcome, 'end of the session');
}
