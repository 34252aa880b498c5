// The agent's H.264 pictures (Annex B) on a canvas through WebCodecs. Decoded pictures go
// to a worker that owns the canvas and draws the newest one as soon as it is free, so a
// slow canvas neither builds a backlog nor holds up decoding and input on this thread.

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

  /** (Re)configures for `codec`; nothing is decoded until the next key frame. @param {string} codec */
  configure(codec) {
    this.codec = codec;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.started.clear();
    this.awaitingKey = true;
    this.decoder = new VideoDecoder({
      output: (picture) => this.present(picture),
      error: (error) => {
        // The decoder is closed now; a new one waits for the next key frame.
        this.lastError = error.message;
        this.stats.dropped += this.started.size;
        this.configure(this.codec);
      },
    });
    this.decoder.configure({ codec, optimizeForLatency: true, hardwareAcceleration: 'no-preference' });
  }

  /** @param {{data: ArrayLike<number>, keyframe: boolean}} frame */
  push(frame) {
    if (!this.decoder || this.decoder.state !== 'configured') return;
    this.stats.bytes += frame.data.length;
    if (this.awaitingKey && !frame.keyframe) {
      this.stats.dropped += 1;
      return;
    }
    this.awaitingKey = false;
    const timestamp = this.timestamp++;
    this.started.set(timestamp, performance.now());
    const data = frame.data instanceof Uint8Array ? frame.data : Uint8Array.from(frame.data);
    this.decoder.decode(new EncodedVideoChunk({ type: frame.keyframe ? 'key' : 'delta', timestamp, data }));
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
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.painter.terminate();
  }
}
