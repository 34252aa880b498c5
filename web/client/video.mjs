// The agent's H.264 pictures (Annex B) on a canvas through WebCodecs: each decoded
// picture is drawn as soon as the page is free to, and a picture that a newer one
// overtook before then is dropped, so a slow canvas never builds up a backlog.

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
    /** @type {VideoFrame | null} the newest picture not drawn yet */
    this.pending = null;
    // A task of its own for drawing, after every decoder output already queued: those
    // only replace the pending picture, so the one drawn is the newest.
    this.drawChannel = new MessageChannel();
    this.drawChannel.port1.onmessage = () => this.drawPending();
    this.drawQueued = false;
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
    if (this.pending) {
      this.pending.close();
      this.stats.dropped += 1;
    }
    this.pending = picture;
    if (!this.drawQueued) {
      this.drawQueued = true;
      this.drawChannel.port2.postMessage(null);
    }
  }

  drawPending() {
    this.drawQueued = false;
    const picture = this.pending;
    if (!picture) return;
    this.pending = null;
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
    if (this.pending) this.pending.close();
    this.pending = null;
    this.drawChannel.port1.close();
  }
}
