// The viewer's input mapping without a browser or desktop: browser events in, the input
// events the viewer sends out.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { InputMapper, desktopPoint, keyName } from '../client/input.mjs';
import { addressSpace, neededPermission } from '../client/local_network.mjs';

// The desktop (1920x1080) shown at half size, 10 px from the page's corner.
const rect = { left: 10, top: 20, width: 960, height: 540 };
const at = (x, y, extra = {}) => ({ clientX: rect.left + x, clientY: rect.top + y, ...extra });

function mapper() {
  const sent = [];
  const m = new InputMapper((event) => sent.push(event));
  m.desktop = { width: 1920, height: 1080 };
  return { m, sent };
}

const mouse = (x, y, event, more = {}) => ({ type: 'mouse', x, y, event, ...more });
const key = (name, direction) => ({ type: 'keyboard', key: name, direction });

describe('viewer input', () => {
  it('maps browser events to input events', () => {
    const cases = [
      ['a move is scaled to desktop pixels', (m) => { m.pointerMove(at(100, 50), rect); m.frame(); },
        [mouse(200, 100, 'move')]],
      ['moves between frames coalesce into the last', (m) => {
        m.pointerMove(at(1, 1), rect); m.pointerMove(at(2, 2), rect); m.pointerMove(at(3, 3), rect); m.frame(); m.frame();
      }, [mouse(6, 6, 'move')]],
      ['a position past an edge lands on the edge', (m) => { m.pointerMove(at(-40, 2000), rect); m.frame(); },
        [mouse(0, 1079, 'move')]],
      ['the last pixel column is reachable and clamped', (m) => { m.pointerMove(at(959.9, 539.9), rect); m.frame(); },
        [mouse(1919, 1079, 'move')]],
      ['a waiting move goes before a press', (m) => {
        m.pointerMove(at(5, 5), rect);
        m.pointerButton(at(6, 6, { button: 0 }), rect, 'down');
        m.frame();
      }, [mouse(10, 10, 'move'), mouse(12, 12, 'button', { button: 'left', direction: 'down' })]],
      ['buttons 0 to 4 are left, middle, right, back, forward', (m) => {
        for (const b of [0, 1, 2, 3, 4, 5]) m.pointerButton(at(0, 0, { button: b }), rect, 'down');
      }, ['left', 'middle', 'right', 'back', 'forward'].map((b) => mouse(0, 0, 'button', { button: b, direction: 'down' }))],
      ['a release without a press here is not sent', (m) => { m.pointerButton(at(0, 0, { button: 2 }), rect, 'up'); }, []],
      ['wheel pixels are 1/120 notch units, down and right positive', (m) => {
        m.wheel(at(0, 0, { deltaX: -120, deltaY: 240, deltaMode: 0 }), rect);
      }, [mouse(0, 0, 'scroll', { horizontal: -120, vertical: 240 })]],
      ['a wheel line is a third of a notch, a page three notches', (m) => {
        m.wheel(at(0, 0, { deltaX: 0, deltaY: 3, deltaMode: 1 }), rect);
        m.wheel(at(0, 0, { deltaX: 0, deltaY: -1, deltaMode: 2 }), rect);
      }, [mouse(0, 0, 'scroll', { horizontal: 0, vertical: 120 }), mouse(0, 0, 'scroll', { horizontal: 0, vertical: -360 })]],
      ['fractional wheel deltas add up instead of vanishing', (m) => {
        for (let i = 0; i < 4; i++) m.wheel(at(0, 0, { deltaX: 0, deltaY: 0.5, deltaMode: 0 }), rect);
      }, [mouse(0, 0, 'scroll', { horizontal: 0, vertical: 1 }), mouse(0, 0, 'scroll', { horizontal: 0, vertical: 1 })]],
      ['keys go by physical key; a release needs a press', (m) => {
        m.key({ code: 'ShiftLeft', key: 'Shift' }, 'down');
        m.key({ code: 'KeyA', key: 'A' }, 'down');
        m.key({ code: 'KeyA', key: 'A' }, 'up');
        m.key({ code: 'KeyB', key: 'b' }, 'up');
      }, [key('ShiftLeft', 'down'), key('KeyA', 'down'), key('KeyA', 'up')]],
      ['losing the focus releases held keys and buttons', (m) => {
        m.pointerButton(at(50, 50, { button: 0 }), rect, 'down');
        m.key({ code: 'ControlLeft', key: 'Control' }, 'down');
        m.key({ code: 'KeyC', key: 'c' }, 'down');
        m.releaseAll();
        m.releaseAll();
      }, [mouse(100, 100, 'button', { button: 'left', direction: 'down' }), key('ControlLeft', 'down'), key('KeyC', 'down'),
        key('ControlLeft', 'up'), key('KeyC', 'up'), mouse(100, 100, 'button', { button: 'left', direction: 'up' })]],
    ];
    for (const [what, act, expected] of cases) {
      const { m, sent } = mapper();
      act(m);
      assert.deepEqual(sent, expected, what);
    }
  });

  it('names keys as the agent knows them', () => {
    const cases = [
      [{ code: 'KeyQ', key: 'a' }, 'KeyQ'],
      [{ code: 'Digit7', key: '&' }, 'Digit7'],
      [{ code: 'Numpad5', key: '5' }, 'Numpad5'],
      [{ code: 'AltRight', key: 'AltGraph' }, 'AltRight'],
      [{ code: 'BracketLeft', key: 'ü' }, 'BracketLeft'],
      // Keys the agent has no name for, typing a character here: that character.
      [{ code: 'IntlBackslash', key: '<' }, 'Key<'],
      [{ code: 'NumpadAdd', key: '+' }, 'Key+'],
      [{ code: 'IntlRo', key: 'Ä' }, 'Keyä'],
      // Every key of a full-size keyboard: the keypad's Enter is Enter, its keys move
      // with Num Lock off.
      [{ code: 'NumpadEnter', key: 'Enter' }, 'Enter'],
      [{ code: 'Numpad7', key: 'Home' }, 'Home'],
      [{ code: 'Numpad2', key: 'ArrowDown' }, 'ArrowDown'],
      [{ code: 'Numpad0', key: 'Insert' }, 'Insert'],
      [{ code: 'NumpadDecimal', key: 'Delete' }, 'Delete'],
      [{ code: 'NumpadDecimal', key: ',' }, 'Key,'],
      [{ code: 'NumpadDivide', key: '/' }, 'Key/'],
      ...['Insert', 'PrintScreen', 'Pause', 'NumLock', 'ScrollLock', 'ContextMenu']
        .map((name) => [{ code: name, key: name }, name]),
      // Neither: not sent.
      [{ code: 'F13', key: 'F13' }, null],
      [{ code: 'Unidentified', key: 'Dead' }, null],
      [{ code: 'Numpad', key: '\t' }, null],
    ];
    for (const [event, expected] of cases) assert.equal(keyName(event), expected, JSON.stringify(event));
  });

  it('maps points on a desktop shown at any scale', () => {
    const cases = [
      [[0, 0], { left: 0, top: 0, width: 100, height: 50 }, { width: 100, height: 50 }, { x: 0, y: 0 }],
      [[99.5, 49.5], { left: 0, top: 0, width: 100, height: 50 }, { width: 100, height: 50 }, { x: 99, y: 49 }],
      [[150, 75], { left: 0, top: 0, width: 300, height: 150 }, { width: 100, height: 50 }, { x: 50, y: 25 }],
      [[5, 5], { left: 0, top: 0, width: 0, height: 0 }, { width: 100, height: 50 }, { x: 0, y: 0 }],
    ];
    for (const [[x, y], r, size, expected] of cases) assert.deepEqual(desktopPoint(x, y, r, size), expected);
  });

  it('asks for local network access only from a less private page', () => {
    const cases = [
      ['console.example.com', '192.168.1.20', 'local-network'],
      ['203.0.113.9', '127.0.0.1', 'loopback-network'],
      ['10.0.0.5', '127.0.0.1', 'loopback-network'],
      ['console.example.com', '[fd00::1]', 'local-network'],
      ['127.0.0.1', '127.0.0.1', null],
      ['127.0.0.1', '192.168.1.20', null],
      ['intranet.local', '172.16.0.1', null],
      ['console.example.com', '172.32.0.1', null],
      ['console.example.com', '198.51.100.7', null],
    ];
    for (const [page, target, expected] of cases) assert.equal(neededPermission(page, target), expected, `${page} → ${target}`);
    assert.equal(addressSpace('localhost'), 'loopback');
  });
});
