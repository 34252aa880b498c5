// One remote desktop session as a page embeds it: it connects over WebTransport or WebRTC,
// says where it stands (connecting, connected, reconnecting, closed with a reason) through
// events, carries desktop events both ways, reconnects with back-off when the transport
// drops, and swaps in a session with new video settings without a gap. New sessions come
// from whoever holds the management certificate (the console), asked through `startSession`.
// No DOM here beyond the events: the page decides what to show.
import { connect, describe } from '../lib/session.mjs';
import { WebRtcSession } from '../lib/webrtc_session.mjs';
import * as cbor from '../lib/cbor.mjs';
import { noH264, offerCarriesH264, webRtcH264Support } from './capabilities.mjs';

/** @typedef {'connecting' | 'connected' | 'reconnecting' | 'closed'} State */
/** @typedef {{type: string, address: string, port: number, token: string, certificate_hash: string,
 *   codec: string, sdp?: string}} ReplyData */
/** @typedef {{data: ReplyData, permissions: string[]}} ConnectionReply */
/** The console's start request as its form gives it. @typedef {{protocol: string, permissions: string[],
 *   color_space?: string, preset?: string, max_bitrate?: number} & Record<string, unknown>} StartRequest */
/** @typedef {import('../lib/session.mjs').Session | WebRtcSession} Connection */

// The protocol's limit on one message, CBOR and all.
export const maxMessageSize = 1048576;
/** Waits before each reconnection attempt, in ms. */
export const reconnectDelays = [1000, 2000, 4000, 8000];

/** @param {string} address */
function hostForUrl(address) {
  return address.includes(':') && !address.startsWith('[') ? `[${address}]` : address;
}

/** @param {number} ms @returns {Promise<null>} */
const settleAfter = (ms) => new Promise((resolve) => setTimeout(resolve, ms, null));

/**
 * Asks the console that served this page for a session. The agent's refusal comes with
 * its reason, which the console passes on.
 * @param {StartRequest} start @returns {Promise<ConnectionReply>}
 */
export async function startThroughConsole(start) {
  const response = await fetch('/api/start', {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(start),
  });
  const body = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(body.error ?? `the console answered ${response.status}`);
  return body;
}

/** How an ended transport reads to a person. @param {{error?: string, reason?: string}} outcome */
export function describeEnd(outcome) {
  if (outcome.error) return `Connection lost: ${outcome.error}`;
  return outcome.reason ? `Closed: ${outcome.reason}` : 'Closed';
}

export class DesktopSession extends EventTarget {
  /**
   * @param {{reply?: ConnectionReply | null, start?: StartRequest | null,
   *   startSession?: (start: StartRequest) => Promise<ConnectionReply>, delays?: number[]}} options
   *   `reply` is a session already started (its token unused); `start` lets the session
   *   ask for new ones (reconnecting, new settings); at least one of them is needed.
   */
  constructor({ reply = null, start = null, startSession = startThroughConsole, delays = reconnectDelays }) {
    super();
    this.firstReply = reply;
    this.start = start;
    this.startSession = startSession;
    this.delays = delays;
    /** @type {State} */
    this.state = 'connecting';
    this.reason = '';
    this.protocol = start?.protocol ?? reply?.data.type ?? 'webtransport';
    this.permissions = reply?.permissions ?? start?.permissions ?? [];
    this.codec = reply?.data.codec ?? '';
    /** The transport in use. @type {Connection | null} */
    this.connection = null;
    /** Over WebRTC, the desktop's stream. @type {MediaStream | null} */
    this.stream = null;
    this.closedByUs = false;
    this.changing = false;
  }

  // A method, so that checks after an await see the state as it is then.
  isClosed() {
    return this.state === 'closed';
  }

  /** Whether new sessions can be had (reconnecting, new settings). */
  get renewable() {
    return this.start !== null;
  }

  /** @param {State} state @param {string} [reason] */
  setState(state, reason = '') {
    this.state = state;
    this.reason = reason;
    this.dispatchEvent(new CustomEvent('statechange', { detail: { state, reason } }));
  }

  /** Connects, then serves the session until it is closed for good. */
  async open() {
    if (this.protocol === 'webrtc') {
      const support = webRtcH264Support();
      if (!support.supported) {
        this.setState('closed', `Cannot connect: ${support.reason}`);
        return;
      }
    }
    let connection;
    try {
      connection = await this.establish(this.firstReply);
    } catch (error) {
      this.setState('closed', error instanceof RefusedError ? error.message
        : `Could not connect: ${error instanceof Error ? error.message : describe(error)}`);
      return;
    }
    this.adopt(connection);
  }

  /**
   * A new connection: over `reply`, or through a new session with the start request.
   * @param {ConnectionReply | null} reply @param {StartRequest | null} [start] @returns {Promise<Connection>}
   */
  async establish(reply, start = this.start) {
    if (this.protocol === 'webrtc') return this.establishWebRtc(/** @type {StartRequest} */ (start));
    if (!reply) {
      if (!start) throw new Error('no session to connect to');
      reply = await this.startSession(start);
    }
    if (reply.data?.type !== 'webtransport') throw new Error('the reply is not for WebTransport');
    const { address, port, token, certificate_hash: certificateHash } = reply.data;
    const url = `https://${hostForUrl(address)}:${port}/`;
    /** @type {import('../lib/session.mjs').Session[]} */
    const attempts = [];
    try {
      const connection = await connect({ url, certificateHash, token, onSession: (opened) => attempts.push(opened) });
      this.permissions = reply.permissions ?? this.permissions;
      this.codec = reply.data.codec;
      return connection;
    } catch (error) {
      // The agent may have refused the session with a reason (a token used before).
      const outcome = attempts.length ? await Promise.race([attempts[0].outcome, settleAfter(1000)]) : null;
      if (outcome && !outcome.error) throw new RefusedError(describeEnd(outcome));
      throw error;
    }
  }

  /** @param {StartRequest} start @returns {Promise<WebRtcSession>} */
  async establishWebRtc(start) {
    const opened = new WebRtcSession();
    try {
      const sdp = await opened.offer();
      if (!offerCarriesH264(sdp)) throw new RefusedError(`Cannot connect: ${noH264}`);
      const answer = await this.startSession({ ...start, sdp });
      if (answer.data?.type !== 'webrtc' || typeof answer.data.sdp !== 'string') throw new Error('the reply holds no answer');
      await opened.accept(answer.data.sdp);
      this.permissions = answer.permissions ?? this.permissions;
      this.codec = answer.data.codec ?? this.codec;
      this.stream = await Promise.race([opened.stream, settleAfter(5000)]) ?? this.stream;
    } catch (error) {
      opened.close();
      throw error;
    }
    return opened;
  }

  /** Makes `connection` the one in use, and serves it until it ends. @param {Connection} connection */
  adopt(connection) {
    const previous = this.connection;
    this.connection = connection;
    this.dispatchEvent(new CustomEvent('connection', { detail: { connection, codec: this.codec, stream: this.stream } }));
    this.setState('connected');
    previous?.close();
    this.serve(connection);
  }

  /** @param {Connection} connection */
  async serve(connection) {
    /** @type {unknown} */
    let failure = null;
    try {
      for (;;) {
        const message = await connection.receive();
        if (message === null) break;
        // A connection that was replaced says nothing more.
        if (connection !== this.connection) return;
        if (message.type === 'codec_change') this.codec = message.codec;
        this.dispatchEvent(new CustomEvent('message', { detail: message }));
      }
    } catch (error) {
      failure = error;
    }
    if (connection !== this.connection || this.isClosed()) return;
    // The agent's reason comes with the end of the session, shortly after the stream's.
    const outcome = await Promise.race([connection.outcome, settleAfter(3000)])
      ?? (failure ? { error: describe(failure) } : {});
    if (connection !== this.connection || this.isClosed()) return;
    connection.close();
    this.dispatchEvent(new CustomEvent('connection', { detail: { connection: null, codec: this.codec, stream: null } }));
    // A drop is worth another try; an end the agent chose (with its reason) is not.
    if (outcome.error && this.renewable && !this.closedByUs) await this.reconnect(describeEnd(outcome));
    else this.setState('closed', describeEnd(outcome));
  }

  /** New sessions after a drop, with back-off; the page keeps the last picture meanwhile. @param {string} lost */
  async reconnect(lost) {
    for (let attempt = 0; attempt < this.delays.length; attempt++) {
      this.setState('reconnecting', `${lost}; trying again (${attempt + 1} of ${this.delays.length})`);
      await settleAfter(this.delays[attempt]);
      if (this.closedByUs) return;
      try {
        const connection = await this.establish(null);
        if (this.closedByUs) {
          connection.close();
          return;
        }
        this.adopt(connection);
        return;
      } catch (error) {
        if (error instanceof RefusedError) {
          this.setState('closed', error.message);
          return;
        }
      }
    }
    this.setState('closed', `${lost}; gave up after ${this.delays.length} attempts`);
  }

  /**
   * A new session with these video settings replaces this one once it is connected: the
   * old one shows its picture until then. Resolves with an error text, or '' when done.
   * @param {{color_space?: string, preset?: string, max_bitrate?: number}} settings
   */
  async change(settings) {
    if (!this.start) return 'This viewer cannot start sessions of its own';
    if (this.state !== 'connected' || this.changing) return 'Not connected';
    this.changing = true;
    const start = { ...this.start, ...settings };
    try {
      const connection = await this.establish(null, start);
      if (this.isClosed()) {
        connection.close();
        return 'Closed';
      }
      this.start = start;
      this.adopt(connection);
      return '';
    } catch (error) {
      return error instanceof Error ? error.message : describe(error);
    } finally {
      this.changing = false;
    }
  }

  /** Ends the session for good. @param {string} [reason] */
  disconnect(reason = 'Disconnected') {
    if (this.state === 'closed') return;
    this.closedByUs = true;
    const connection = this.connection;
    this.connection = null;
    connection?.close();
    this.setState('closed', reason);
  }

  /** Sends a client event; false when there is no connection to take it. @param {unknown} event */
  send(event) {
    const connection = this.connection;
    if (!connection || this.state !== 'connected') return false;
    // A failed write ends the session, which the state reports.
    connection.send(event).catch(() => {});
    return true;
  }

  /** The largest message the transport in use takes. */
  get maxMessageSize() {
    const connection = this.connection;
    const sctp = connection instanceof WebRtcSession ? connection.connection.sctp?.maxMessageSize : undefined;
    return Math.min(maxMessageSize, sctp || maxMessageSize);
  }

  /**
   * Sends clipboard text, unless it is more than one message can hold (the agent would
   * end the session): then the error text says so and nothing is sent.
   * @param {string} text @returns {string} '' when sent
   */
  sendClipboard(text) {
    const size = cbor.encode({ type: 'write_clipboard', text }).length;
    if (size > this.maxMessageSize) {
      const mib = (n) => `${(n / 1048576).toFixed(1)} MiB`;
      return `The clipboard text is too large to send (${mib(size)}; at most ${mib(this.maxMessageSize)})`;
    }
    return this.send({ type: 'write_clipboard', text }) ? '' : 'Not connected';
  }
}

// The agent or the browser said no: trying again would not help.
class RefusedError extends Error {}
