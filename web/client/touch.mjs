// Touch gestures on the desktop: a tap is a click, a long press the right button, two
// fingers scroll, a pinch zooms the view, and one finger pans it while it is zoomed (and
// otherwise moves the desktop's pointer). Fed with pointer events of touch pointers; the
// decisions need no DOM, so they run without a page.

export const longPressMs = 500;
// Movement (CSS px) below which a finger still counts as held in place.
const slop = 10;
// Change of the fingers' distance (CSS px) that makes a two-finger gesture a pinch.
const pinchSlop = 24;

/**
 * @typedef {{
 *   click: (x: number, y: number, button: 'left' | 'right') => void,
 *   scroll: (x: number, y: number, dx: number, dy: number) => void,
 *   zoom: (factor: number, dx: number, dy: number) => void,
 *   pan: (dx: number, dy: number) => boolean,
 *   move?: (x: number, y: number) => void,
 * }} GestureActions
 */

export class TouchGestures {
  /** @param {GestureActions} actions */
  constructor(actions) {
    this.actions = actions;
    /** @type {Map<number, {x: number, y: number, startX: number, startY: number}>} */
    this.fingers = new Map();
    /** @type {'' | 'tap' | 'pan' | 'move' | 'two' | 'scroll' | 'pinch' | 'done'} */
    this.mode = '';
    /** @type {ReturnType<typeof setTimeout> | undefined} */
    this.longPress = undefined;
    this.two = { distance: 0, x: 0, y: 0 };
  }

  /** @param {number} id @param {number} x @param {number} y */
  down(id, x, y) {
    this.fingers.set(id, { x, y, startX: x, startY: y });
    clearTimeout(this.longPress);
    if (this.fingers.size === 1) {
      this.mode = 'tap';
      this.longPress = setTimeout(() => {
        if (this.mode !== 'tap') return;
        this.mode = 'done';
        this.actions.click(x, y, 'right');
      }, longPressMs);
    } else if (this.fingers.size === 2) {
      this.mode = 'two';
      this.two = this.pair();
    } else {
      this.mode = 'done';
    }
  }

  /** @param {number} id @param {number} x @param {number} y */
  move(id, x, y) {
    const finger = this.fingers.get(id);
    if (!finger) return;
    const dx = x - finger.x;
    const dy = y - finger.y;
    finger.x = x;
    finger.y = y;
    if (this.fingers.size === 1) {
      if (this.mode === 'tap' && Math.hypot(x - finger.startX, y - finger.startY) > slop) {
        this.mode = this.actions.pan(x - finger.startX, y - finger.startY) ? 'pan' : 'move';
        if (this.mode === 'move') this.actions.move?.(x, y);
      } else if (this.mode === 'pan') {
        this.actions.pan(dx, dy);
      } else if (this.mode === 'move') {
        this.actions.move?.(x, y);
      }
      return;
    }
    if (this.fingers.size !== 2) return;
    const now = this.pair();
    if (this.mode === 'two') {
      if (Math.abs(now.distance - this.two.distance) > pinchSlop) this.mode = 'pinch';
      else if (Math.hypot(now.x - this.two.x, now.y - this.two.y) > slop) this.mode = 'scroll';
      else return;
    }
    if (this.mode === 'pinch' && this.two.distance > 0) {
      this.actions.zoom(now.distance / this.two.distance, now.x - this.two.x, now.y - this.two.y);
    } else if (this.mode === 'scroll') {
      // Fingers moving up bring what lies below into view, as a wheel turned down does.
      this.actions.scroll(now.x, now.y, this.two.x - now.x, this.two.y - now.y);
    }
    this.two = now;
  }

  /** @param {number} id */
  up(id) {
    const finger = this.fingers.get(id);
    if (!finger) return;
    this.fingers.delete(id);
    clearTimeout(this.longPress);
    if (this.fingers.size === 0 && this.mode === 'tap') this.actions.click(finger.startX, finger.startY, 'left');
    // Lifting one finger of two ends that gesture; the other starts nothing new.
    if (this.fingers.size > 0) this.mode = 'done';
    else this.mode = '';
  }

  pair() {
    const [a, b] = [...this.fingers.values()];
    return { distance: Math.hypot(a.x - b.x, a.y - b.y), x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
  }

  /** Takes the touch pointers of `element`. @param {HTMLElement} element */
  attach(element) {
    /** @param {PointerEvent} e */
    const touch = (e) => e.pointerType === 'touch';
    element.addEventListener('pointerdown', (e) => {
      if (!touch(e)) return;
      element.setPointerCapture?.(e.pointerId);
      this.down(e.pointerId, e.clientX, e.clientY);
      e.preventDefault();
    });
    element.addEventListener('pointermove', (e) => { if (touch(e)) this.move(e.pointerId, e.clientX, e.clientY); });
    element.addEventListener('pointerup', (e) => { if (touch(e)) this.up(e.pointerId); });
    element.addEventListener('pointercancel', (e) => {
      if (!touch(e)) return;
      this.mode = 'done';
      this.up(e.pointerId);
    });
  }
}
