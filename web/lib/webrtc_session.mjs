// A browser's side of an agent session over WebRTC. The browser offers (a video to
// receive and an "input" data channel); the agent answers through whoever relays the
// start request, with all its candidates, so neither side trickles. Desktop events then
// arrive as one CBOR message per data-channel message on "input", and the desktop as the
// connection's video track. Shared by the viewer and the browser test harness.
import * as cbor from './cbor.mjs';
import { describe } from './session.mjs';
import { within } from './wait.mjs';

export class WebRtcSession {
  /** @param {RTCConfiguration} [configuration] */
  constructor(configuration = {}) {
    this.connection = new RTCPeerConnection(configuration);
    this.connection.addTransceiver('video', { direction: 'recvonly' });
    this.input = this.connection.createDataChannel('input', { ordered: true });
    this.input.binaryType = 'arraybuffer';
    /** @type {any[]} */
    this.messages = [];
    /** @type {(() => void) | null} */
    this.wake = null;
    this.ended = false;
    /** @type {Promise<MediaStream>} */
    this.stream = new Promise((resolve) => {
      this.connection.ontrack = (event) => resolve(event.streams[0] ?? new MediaStream([event.track]));
    });
    this.input.onmessage = ({ data }) => {
      try {
        this.messages.push(cbor.decode(new Uint8Array(typeof data === 'string' ? new TextEncoder().encode(data) : data)));
      } catch {
        // What does not decode is dropped, as the agent does with ours.
        return;
      }
      this.wake?.();
    };
    /** How the session ended, once it has: WebRTC carries no reason. @type {Promise<{reason?: string, error?: string}>} */
    this.outcome = new Promise((resolve) => {
      const end = (/** @type {{reason?: string, error?: string}} */ outcome) => {
        this.ended = true;
        this.wake?.();
        resolve(outcome);
      };
      this.input.addEventListener('close', () => end({}));
      this.connection.addEventListener('connectionstatechange', () => {
        const state = this.connection.connectionState;
        if (state === 'failed') end({ error: 'the connection failed' });
        else if (state === 'closed') end({});
      });
    });
  }

  /** The offer with every local candidate in it. @param {number} timeoutMs @returns {Promise<string>} */
  async offer(timeoutMs = 10000) {
    await this.connection.setLocalDescription(await this.connection.createOffer());
    if (this.connection.iceGatheringState !== 'complete') {
      await within(timeoutMs, new Promise((resolve) => {
        this.connection.addEventListener('icegatheringstatechange', () => {
          if (this.connection.iceGatheringState === 'complete') resolve(undefined);
        });
      }), 'gathering candidates');
    }
    return /** @type {RTCSessionDescription} */ (this.connection.localDescription).sdp;
  }

  /** Takes the agent's answer and waits for the input channel. @param {string} sdp @param {number} timeoutMs */
  async accept(sdp, timeoutMs = 10000) {
    try {
      await this.connection.setRemoteDescription({ type: 'answer', sdp });
      if (this.input.readyState !== 'open') {
        await within(timeoutMs, new Promise((resolve, reject) => {
          this.input.addEventListener('open', resolve, { once: true });
          this.input.addEventListener('close', () => reject(new Error('the input channel closed')), { once: true });
        }), 'the input channel');
      }
    } catch (error) {
      throw new Error(describe(error));
    }
  }

  /** @param {unknown} event */
  async send(event) {
    if (this.input.readyState !== 'open') throw new Error('the input channel is not open');
    this.input.send(cbor.encode(event));
  }

  /** The next desktop event; null once the session has ended. @returns {Promise<any>} */
  async receive() {
    for (;;) {
      if (this.messages.length) return this.messages.shift();
      if (this.ended) return null;
      await new Promise((resolve) => { this.wake = () => resolve(undefined); });
      this.wake = null;
    }
  }

  close() {
    this.input.close();
    this.connection.close();
  }
}
