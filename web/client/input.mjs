// Browser input to the agent's input events: which key name, button and wheel amount a
// browser event stands for, where on the desktop a pointer is, and the order and rate in
// which they go out. No DOM here, so that the mapping runs without a page.

/** @typedef {{type: 'mouse', x: number, y: number, event: string, button?: string, direction?: string,
 *   horizontal?: number, vertical?: number}} MouseInput */
/** @typedef {{type: 'keyboard', key: string, direction: 'down' | 'up'}} KeyInput */
/** @typedef {MouseInput | KeyInput} InputEvent */
/** @typedef {{left: number, top: number, width: number, height: number}} Rect */
/** @typedef {{width: number, height: number}} Size */

const buttons = ['left', 'middle', 'right', 'back', 'forward'];

// Key names the agent knows by name, beside the Key*, Digit* and Numpad0-9 families.
const namedKeys = new Set([
  'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12',
  'Tab', 'End', 'Home', 'Space', 'Enter', 'Escape', 'Delete', 'Backspace', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'CapsLock',
  'AltLeft', 'AltRight', 'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight',
  'Quote', 'Equal', 'Minus', 'Comma', 'Period', 'Slash', 'Backslash', 'Semicolon', 'Backquote',
  'BracketLeft', 'BracketRight',
  'Insert', 'PrintScreen', 'Pause', 'NumLock', 'ScrollLock', 'ContextMenu',
]);

// What a keypad key with Num Lock off does, by its `key`: the key of the same name.
const keypadNavigation = new Set(['Home', 'End', 'PageUp', 'PageDown', 'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight',
  'Insert', 'Delete']);

/**
 * The key name sent for a keyboard event: its physical key (`code`) where the agent knows
 * that key; otherwise, for a key that types one character here (an ISO key beside Shift,
 * a keypad operator), "Key" and that character in lower case, which the agent types
 * through the desktop's layout; null for anything else. The keypad's Enter is Enter, and
 * a keypad key that moves here (Num Lock off) moves there too.
 * @param {{code: string, key: string}} event @returns {string | null}
 */
export function keyName({ code, key }) {
  if (code === 'NumpadEnter') return 'Enter';
  if (code.startsWith('Numpad') && keypadNavigation.has(key)) return key;
  if (namedKeys.has(code) || /^(Key[A-Z]|Digit[0-9]|Numpad[0-9])$/.test(code)) return code;
  const characters = [...key];
  if (characters.length === 1 && !/[\p{Cc}\s]/u.test(key)) return `Key${key.toLowerCase()}`;
  return null;
}

/** The button name for a DOM `button` number; null for buttons past the fifth. @param {number} button */
export function buttonName(button) {
  return buttons[button] ?? null;
}

/**
 * The desktop pixel under a point in client coordinates, with the desktop shown in
 * `rect` at any scale; a point outside lands on the nearest edge pixel.
 * @param {number} clientX @param {number} clientY @param {Rect} rect @param {Size} desktop
 */
export function desktopPoint(clientX, clientY, rect, desktop) {
  const scale = (offset, extent, size) => {
    if (extent <= 0 || size <= 0) return 0;
    const at = Math.floor(((offset) * size) / extent);
    return Math.min(size - 1, Math.max(0, at));
  };
  return {
    x: scale(clientX - rect.left, rect.width, desktop.width),
    y: scale(clientY - rect.top, rect.height, desktop.height),
  };
}

// Wheel deltas in 1/120 notch: a pixel counts as one unit, a line as 40 (three lines to
// a notch), a page as three notches.
const unitsPer = [1, 40, 360];

export class InputMapper {
  /** @param {(event: InputEvent) => void} send */
  constructor(send) {
    this.send = send;
    /** @type {Size} */
    this.desktop = { width: 0, height: 0 };
    /** @type {{x: number, y: number} | null} a move waiting for the next animation frame */
    this.pendingMove = null;
    /** @type {Set<string>} */
    this.heldKeys = new Set();
    /** @type {Set<string>} */
    this.heldButtons = new Set();
    this.wheelRest = { x: 0, y: 0 };
    this.last = { x: 0, y: 0 };
  }

  /** @param {number} clientX @param {number} clientY @param {Rect} rect */
  at(clientX, clientY, rect) {
    this.last = desktopPoint(clientX, clientY, rect, this.desktop);
    return this.last;
  }

  /** Moves go out at most once per animation frame: the latest one. @param {{clientX: number, clientY: number}} e @param {Rect} rect */
  pointerMove(e, rect) {
    this.pendingMove = this.at(e.clientX, e.clientY, rect);
  }

  // Called once per animation frame.
  frame() {
    if (!this.pendingMove) return;
    const { x, y } = this.pendingMove;
    this.pendingMove = null;
    this.send({ type: 'mouse', x, y, event: 'move' });
  }

  // A press, release or wheel carries its own position; a move still waiting goes first
  // so that the desktop sees the path in order.
  flushMove() {
    this.frame();
  }

  /** @param {{clientX: number, clientY: number, button: number}} e @param {Rect} rect @param {'down' | 'up'} direction */
  pointerButton(e, rect, direction) {
    const button = buttonName(e.button);
    if (!button) return false;
    if (direction === 'up' && !this.heldButtons.has(button)) return false;
    this.flushMove();
    const { x, y } = this.at(e.clientX, e.clientY, rect);
    if (direction === 'down') this.heldButtons.add(button);
    else this.heldButtons.delete(button);
    this.send({ type: 'mouse', x, y, event: 'button', button, direction });
    return true;
  }

  /** @param {{clientX: number, clientY: number, deltaX: number, deltaY: number, deltaMode: number}} e @param {Rect} rect */
  wheel(e, rect) {
    const unit = unitsPer[e.deltaMode] ?? 1;
    // Fractions (high-resolution touchpads) add up instead of vanishing.
    const totalX = e.deltaX * unit + this.wheelRest.x;
    const totalY = e.deltaY * unit + this.wheelRest.y;
    const horizontal = Math.trunc(totalX);
    const vertical = Math.trunc(totalY);
    this.wheelRest = { x: totalX - horizontal, y: totalY - vertical };
    if (!horizontal && !vertical) return;
    this.flushMove();
    const { x, y } = this.at(e.clientX, e.clientY, rect);
    this.send({ type: 'mouse', x, y, event: 'scroll', horizontal, vertical });
  }

  /** @param {{code: string, key: string}} e @param {'down' | 'up'} direction @returns {boolean} whether it was sent */
  key(e, direction) {
    const key = keyName(e);
    if (!key) return false;
    if (direction === 'up') {
      if (!this.heldKeys.has(key)) return false;
      this.heldKeys.delete(key);
    } else {
      this.heldKeys.add(key);
    }
    this.send({ type: 'keyboard', key, direction });
    return true;
  }

  // Focus went elsewhere: what is held here is let go there, or it stays pressed on the
  // desktop with nobody to release it.
  releaseAll() {
    this.flushMove();
    for (const key of this.heldKeys) this.send({ type: 'keyboard', key, direction: 'up' });
    this.heldKeys.clear();
    for (const button of this.heldButtons) {
      this.send({ type: 'mouse', x: this.last.x, y: this.last.y, event: 'button', button, direction: 'up' });
    }
    this.heldButtons.clear();
  }
}
