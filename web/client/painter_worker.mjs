// Draws decoded pictures onto the viewer's canvas off the page's main thread: without a
// GPU a 1080p picture costs the canvas tens of milliseconds, which on the main thread
// held back the next pictures' decoding and the page's input. Only the newest picture is
// drawn; one that a newer picture overtook while the worker was busy is dropped.

/** @typedef {{canvas: OffscreenCanvas}} Attach */
/** @typedef {{picture: VideoFrame}} Paint */
/** @typedef {{sample: number, points: Array<[number, number]>}} Sample */

/** @type {any} */
const scope = globalThis;
/** @type {OffscreenCanvasRenderingContext2D | null} */
let context = null;
/** @type {VideoFrame | null} */
let pending = null;
// Drawing runs in a task after the messages already queued, which only replace `pending`.
const drawChannel = new MessageChannel();
let drawQueued = false;
let drawing = false;
/** Whether copyTo converts to RGBA here; cleared the first time it fails. */
let convertible = true;
/** @type {ImageData | null} reused while the size stays */
let pixels = null;

/** @param {MessageEvent<Attach | Paint | Sample>} event */
scope.onmessage = ({ data }) => {
  if ('canvas' in data) {
    context = data.canvas.getContext('2d', { alpha: false, desynchronized: true });
  } else if ('picture' in data) {
    if (pending) {
      pending.close();
      scope.postMessage({ dropped: 1 });
    }
    pending = data.picture;
    if (!drawQueued && !drawing) {
      drawQueued = true;
      drawChannel.port2.postMessage(null);
    }
  } else if ('sample' in data) {
    scope.postMessage({ sample: data.sample, pixels: sample(data.points) });
  }
};

drawChannel.port1.onmessage = async () => {
  drawQueued = false;
  const picture = pending;
  pending = null;
  if (!picture) return;
  if (!context) {
    picture.close();
    return;
  }
  drawing = true;
  try {
    await paint(context, picture);
  } finally {
    picture.close();
    drawing = false;
  }
  // What arrived while this one was converted waits for no other task.
  if (pending && !drawQueued) {
    drawQueued = true;
    drawChannel.port2.postMessage(null);
  }
};

/**
 * Converting the picture to RGBA ourselves and putting the pixels is an order of
 * magnitude cheaper than drawImage where the canvas has no GPU (1080p: about 3 ms against
 * 30-40 ms in headless Chromium); browsers whose copyTo cannot convert use drawImage.
 * @param {OffscreenCanvasRenderingContext2D} ctx
 * @param {VideoFrame} picture
 */
async function paint(ctx, picture) {
  const { canvas } = ctx;
  const { displayWidth: width, displayHeight: height, timestamp } = picture;
  const resized = canvas.width !== width || canvas.height !== height;
  if (resized) {
    canvas.width = width;
    canvas.height = height;
  }
  let painted = false;
  if (convertible && picture.visibleRect?.width === width && picture.visibleRect?.height === height) {
    if (!pixels || pixels.width !== width || pixels.height !== height) pixels = new ImageData(width, height);
    try {
      await picture.copyTo(pixels.data, { format: 'RGBA' });
      ctx.putImageData(pixels, 0, 0);
      painted = true;
    } catch {
      convertible = false;
    }
  }
  if (!painted) ctx.drawImage(picture, 0, 0);
  scope.postMessage({ painted: timestamp, at: performance.timeOrigin + performance.now(), ...(resized ? { size: { width, height } } : {}) });
}

/** The colours at `points` of what was drawn last. @param {Array<[number, number]>} points */
function sample(points) {
  if (!context) return [];
  const ctx = context;
  return points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)));
}
