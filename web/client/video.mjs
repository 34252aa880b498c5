// The agent's H.264 pictures (Annex B) on a canvas through WebCodecs: each decoded
// picture is drawn as soon as it comes out, never held for a later one.

export class VideoView {
  /**
   * @param {HTMLCanvasElement} canvas
   * @param {(size: {width: number, height: number}) => void} onResize the desktop's size changed
   */
  constructor(canvas, onResize) {
    this.canvas = canvas;
    this.onResize = onResize;
    const context = canvas.getContext('2d', { alpha: false, desynchronized: true });
    if (!context) throw new Error('no 2D canvas');
    this.context = context;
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
  }

  /** (Re)configures for `codec`; nothing is decoded until the next key frame. @param {string} codec */
  configure(codec) {
    this.codec = codec;
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.started.clear();
    this.awaitingKey = true;
    this.decoder = new VideoDecoder({
      output: (picture) => this.draw(picture),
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
  draw(picture) {
    const started = this.started.get(picture.timestamp);
    // Pictures the decoder gave up on never come out; forget what went before this one.
    for (const key of this.started.keys()) {
      if (key > picture.timestamp) break;
      this.started.delete(key);
    }
    if (started !== undefined) this.stats.decodeMs += performance.now() - started;
    const { displayWidth: width, displayHeight: height } = picture;
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
      this.onResize({ width, height });
    }
    this.context.drawImage(picture, 0, 0);
    picture.close();
    this.stats.frames += 1;
  }

  // The counters since the last call.
  takeStats() {
    const taken = this.stats;
    this.stats = { frames: 0, bytes: 0, decodeMs: 0, dropped: 0 };
    return taken;
  }

  close() {
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
  }
}
