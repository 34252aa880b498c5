// The desktop's pointer: its shape (an RGBA PNG, and for shapes that invert the screen a
// second PNG of the pixels to invert) drawn over the video where the desktop says it is,
// and the same shape as the local pointer while that is over the video.

/** @param {ArrayLike<number>} bytes */
function pngUrl(bytes) {
  return URL.createObjectURL(new Blob([Uint8Array.from(bytes)], { type: 'image/png' }));
}

/** @param {string} url @returns {Promise<HTMLImageElement>} */
function loaded(url) {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error('pointer shape is not a PNG'));
    image.src = url;
  });
}

export class RemoteCursor {
  /**
   * @param {HTMLElement} stage holds the video canvas and the pointer images
   * @param {HTMLElement} canvas the element that shows the desktop
   */
  constructor(stage, canvas) {
    this.canvas = canvas;
    this.main = document.createElement('img');
    // The inverting part approximated by the difference with what lies beneath: white
    // inverts, black leaves the screen as it is, as exclusive or would.
    this.xor = document.createElement('img');
    for (const image of [this.main, this.xor]) {
      image.className = 'remote-cursor';
      image.alt = '';
      image.hidden = true;
      stage.append(image);
    }
    this.xor.style.mixBlendMode = 'difference';
    this.hotspot = { x: 0, y: 0 };
    this.position = { x: 0, y: 0, visible: false };
    this.scale = 1;
    // While the local pointer is over the video it wears the shape; drawing it too would
    // show two pointers.
    this.localOver = false;
    /** @type {string[]} */
    this.urls = [];
    this.generation = 0;
  }

  /** @param {{shape: ArrayLike<number>, xor_shape: ArrayLike<number> | null, hotspot_x: number, hotspot_y: number}} shape */
  async setShape(shape) {
    const generation = ++this.generation;
    const urls = [pngUrl(shape.shape)];
    if (shape.xor_shape) urls.push(pngUrl(shape.xor_shape));
    let images;
    try {
      images = await Promise.all(urls.map(loaded));
    } catch {
      urls.forEach((url) => URL.revokeObjectURL(url));
      return;
    }
    if (generation !== this.generation) {
      urls.forEach((url) => URL.revokeObjectURL(url));
      return;
    }
    this.urls.forEach((url) => URL.revokeObjectURL(url));
    this.urls = urls;
    this.hotspot = { x: shape.hotspot_x, y: shape.hotspot_y };
    this.main.src = urls[0];
    this.xor.src = urls[1] ?? '';
    this.hasXor = urls.length > 1;
    this.canvas.style.cursor = this.cssCursor(images);
    this.place();
  }

  // One image for the local pointer: the shape, and the inverted pixels white with a dark
  // edge, which shows on light and dark screens alike.
  /** @param {HTMLImageElement[]} images */
  cssCursor([main, xor]) {
    const canvas = document.createElement('canvas');
    canvas.width = main.naturalWidth;
    canvas.height = main.naturalHeight;
    const context = canvas.getContext('2d');
    if (!context || !canvas.width || !canvas.height) return 'none';
    context.drawImage(main, 0, 0);
    if (xor) {
      context.shadowColor = 'rgba(0, 0, 0, 0.8)';
      context.shadowOffsetX = 1;
      context.shadowOffsetY = 1;
      context.drawImage(xor, 0, 0);
    }
    const hx = Math.min(Math.max(0, this.hotspot.x), canvas.width - 1);
    const hy = Math.min(Math.max(0, this.hotspot.y), canvas.height - 1);
    return `url(${canvas.toDataURL('image/png')}) ${hx} ${hy}, default`;
  }

  /** @param {{x: number, y: number, visible: boolean}} position */
  setPosition(position) {
    this.position = position;
    this.place();
  }

  /** @param {number} scale CSS pixels per desktop pixel */
  setScale(scale) {
    this.scale = scale;
    this.place();
  }

  /** @param {boolean} over */
  setLocalOver(over) {
    this.localOver = over;
    this.place();
  }

  place() {
    const show = this.position.visible && !this.localOver && this.urls.length > 0;
    const left = (this.position.x - this.hotspot.x) * this.scale;
    const top = (this.position.y - this.hotspot.y) * this.scale;
    for (const image of [this.main, this.xor]) {
      image.hidden = !show || (image === this.xor && !this.hasXor);
      image.style.transform = `translate(${left}px, ${top}px) scale(${this.scale})`;
    }
  }
}
