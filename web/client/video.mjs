// The agent's H.264 pictures (Annex B) on a canvas through WebCodecs. Decoded pictures go
// to a worker that owns the canvas and draws the newest one as soon as it is free, so a
// slow canvas neither builds a backlog nor holds up decoding and input on this thread.
import { decodable } from './capabilities.mjs';

// Decoders in a row that may fail without a picture before the viewer gives up.
const maxFailures = 3;
// Frames held while the codec is checked.
const maxWaiting = 120;

export class VideoView {
  /**
   * @param {HTMLCanvasElement} canvas
   * @param {(size: {width: number, height: number}) => void} onResize the desktop's size changed
   */
  constructor(canvas, onResize) {
    this.onResize = onResize;
    /** The size of the last picture drawn. */
    this.size = { width: 0, height: 0 };
    /** @type {VideoDecoder | null} */
    this.decoder = null;
    this.codec = '';
    this.awaitingKey = true;
    this.timestamp = 0;
    /** @type {Map<number, number>} decode start per timestamp */
    this.started = new Map();
    this.stats = { frames: 0, bytes: 0, decodeMs: 0, dropped: 0 };
    /** @type {string | null} */
    this.lastError = null;
    // How many decoders were made, and how many failed since the last picture.
    this.decodersCreated = 0;
    this.failures = 0;
    this.failed = false;
    this.checked = false;
    /** @type {Array<{data: ArrayLike<number>, keyframe: boolean}>} frames held while the codec is checked */
    this.waiting = [];
    this.generation = 0;
    /** @type {((message: string) => void) | null} told once when the desktop cannot be shown */
    this.onError = null;
    /** @type {(() => void) | null} told when a key frame would let decoding resume */
    this.onKeyFrameWanted = null;
    /** @type {((timestamp: number, at: number) => void) | null} told of each picture drawn (epoch ms) */
    this.onPainted = null;
    /** @type {Map<number, (pixels: number[][]) => void>} */
    this.samples = new Map();
    this.nextSample = 0;
    this.painter = new Worker(new URL('./painter_worker.mjs', import.meta.url), { type: 'module' });
    this.painter.onmessage = ({ data }) => this.fromPainter(data);
    const offscreen = canvas.transferControlToOffscreen();
    this.painter.postMessage({ canvas: offscreen }, [offscreen]);
  }

  /**
   * (Re)configures for `codec`; nothing is decoded until the next key frame. A codec this
   * browser cannot decode creates no decoder: `onError` says why, once.
   * @param {string} codec
   */
  async configure(codec) {
    this.codec = codec;
    this.closeDecoder();
    this.failures = 0;
    this.failed = false;
    this.checked = false;
    this.waiting = [];
    const generation = ++this.generation;
    const { supported, reason } = await decodable(codec);
    if (generation !== this.generation) return;
    if (!supported) {
      this.fail(`Cannot show the desktop: ${reason}`);
      return;
    }
    this.checked = true;
    this.openDecoder();
    const waiting = this.waiting;
    this.waiting = [];
    for (const frame of waiting) this.push(frame);
  }

  openDecoder() {
    this.started.clear();
    this.awaitingKey = true;
    this.decodersCreated += 1;
    const decoder = new VideoDecoder({
      output: (picture) => {
        this.failures = 0;
        this.present(picture);
      },
      error: (error) => {
        // A decoder that failed is closed. A new one is made for the next key frame, not
        // here: one made now would fail on the same data, over and over.
        if (decoder !== this.decoder) return;
        this.lastError = error.message;
        this.stats.dropped += this.started.size;
        this.decoder = null;
        this.failures += 1;
        // Some browsers say they decode a profile and then refuse it: nothing to retry.
        if (error.name === 'NotSupportedError') this.fail(`Cannot show the desktop: this browser cannot decode ${this.codec}`);
        else if (this.failures >= maxFailures) this.fail(`Cannot show the desktop: the decoder failed (${error.message})`);
        else this.onKeyFrameWanted?.();
      },
    });
    decoder.configure({ codec: this.codec, optimizeForLatency: true, hardwareAcceleration: 'no-preference' });
    this.decoder = decoder;
  }

  /** @param {string} message */
  fail(message) {
    if (this.failed) return;
    this.failed = true;
    this.closeDecoder();
    this.onError?.(message);
  }

  closeDecoder() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
  }

  /** @param {{data: ArrayLike<number>, keyframe: boolean}} frame */
  push(frame) {
    if (this.failed || !this.codec) return;
    if (this.checked) this.stats.bytes += frame.data.length;
    if (!this.checked) {
      // Kept from the last key frame on while the codec is being checked: on a still
      // desktop that key frame may be the only picture for a long time.
      if (frame.keyframe) this.waiting = [frame];
      else if (this.waiting.length && this.waiting.length < maxWaiting) this.waiting.push(frame);
      else this.stats.dropped += 1;
      return;
    }
    if (!this.decoder) {
      // After a decoder error, the next key frame gets a new decoder.
      if (!frame.keyframe) {
        this.stats.dropped += 1;
        return;
      }
      this.openDecoder();
    }
    const decoder = /** @type {VideoDecoder} */ (this.decoder);
    if (decoder.state !== 'configured') return;
    if (this.awaitingKey && !frame.keyframe) {
      this.stats.dropped += 1;
      return;
    }
    this.awaitingKey = false;
    const timestamp = this.timestamp++;
    this.started.set(timestamp, performance.now());
    const data = frame.data instanceof Uint8Array ? frame.data : Uint8Array.from(frame.data);
    decoder.decode(new EncodedVideoChunk({ type: frame.keyframe ? 'key' : 'delta', timestamp, data }));
  }

  /** @param {VideoFrame} picture */
  present(picture) {
    const started = this.started.get(picture.timestamp);
    // Pictures the decoder gave up on never come out; forget what went before this one.
    for (const key of this.started.keys()) {
      if (key > picture.timestamp) break;
      this.started.delete(key);
    }
    if (started !== undefined) this.stats.decodeMs += performance.now() - started;
    this.painter.postMessage({ picture }, [picture]);
  }

  /** @param {any} data */
  fromPainter(data) {
    if (data.dropped) this.stats.dropped += data.dropped;
    if (data.painted !== undefined) {
      this.stats.frames += 1;
      if (data.size) {
        this.size = data.size;
        this.onResize(data.size);
      }
      this.onPainted?.(data.painted, data.at);
    }
    if (data.sample !== undefined) {
      this.samples.get(data.sample)?.(data.pixels);
      this.samples.delete(data.sample);
    }
  }

  /**
   * The colours (r, g, b) of the desktop at `points`, as last drawn.
   * @param {Array<[number, number]>} points
   * @returns {Promise<number[][]>}
   */
  sample(points) {
    const id = this.nextSample++;
    return new Promise((resolve) => {
      this.samples.set(id, resolve);
      this.painter.postMessage({ sample: id, points });
    });
  }

  // The counters since the last call.
  takeStats() {
    const taken = this.stats;
    this.stats = { frames: 0, bytes: 0, decodeMs: 0, dropped: 0 };
    return taken;
  }

  close() {
    this.generation += 1;
    this.closeDecoder();
    this.painter.terminate();
  }
}
