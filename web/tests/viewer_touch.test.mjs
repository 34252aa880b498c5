// The viewer's touch gestures without a browser: fingers in, the actions out.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { TouchGestures, longPressMs } from '../client/touch.mjs';
import { sleep } from '../lib/wait.mjs';

/** @param {{zoomed?: boolean}} [options] */
function recorder({ zoomed = false } = {}) {
  const actions = [];
  const gestures = new TouchGestures({
    click: (x, y, button) => actions.push(['click', x, y, button]),
    scroll: (x, y, dx, dy) => actions.push(['scroll', dx, dy]),
    zoom: (factor) => actions.push(['zoom', Math.round(factor * 100) / 100]),
    pan: (dx, dy) => {
      if (zoomed) actions.push(['pan', dx, dy]);
      return zoomed;
    },
    move: (x, y) => actions.push(['move', x, y]),
  });
  return { gestures, actions };
}

describe('viewer touch gestures', () => {
  it('turns fingers into clicks, scrolling, zoom and panning', () => {
    const cases = [
      ['a tap clicks where the finger went down', {}, (g) => { g.down(1, 10, 20); g.move(1, 13, 22); g.up(1); },
        [['click', 10, 20, 'left']]],
      ['two fingers moving together scroll, up meaning down, from where they started', {}, (g) => {
        g.down(1, 100, 100); g.down(2, 200, 100); g.move(1, 100, 80); g.move(2, 200, 80);
        g.move(1, 100, 70); g.move(2, 200, 70); g.up(1); g.up(2);
      }, [['scroll', 0, 20], ['scroll', 0, 5], ['scroll', 0, 5]]],
      ['two fingers spreading zoom in', {}, (g) => {
        g.down(1, 100, 100); g.down(2, 200, 100); g.move(2, 300, 100); g.up(2); g.up(1);
      }, [['zoom', 2]]],
      ['one finger pans a zoomed view and clicks nothing', { zoomed: true }, (g) => {
        g.down(1, 50, 50); g.move(1, 70, 50); g.move(1, 80, 60); g.up(1);
      }, [['pan', 20, 0], ['pan', 10, 10]]],
      ['one finger on an unzoomed view moves the pointer', {}, (g) => {
        g.down(1, 50, 50); g.move(1, 70, 50); g.up(1);
      }, [['move', 70, 50]]],
      ['lifting one finger of two starts nothing new', {}, (g) => {
        g.down(1, 100, 100); g.down(2, 200, 100); g.up(2); g.move(1, 150, 150); g.up(1);
      }, []],
    ];
    for (const [what, options, act, expected] of cases) {
      const { gestures, actions } = recorder(options);
      act(gestures);
      assert.deepEqual(actions, expected, what);
    }
  });

  it('makes a long press the right button, once, and no click after it', async () => {
    const { gestures, actions } = recorder();
    gestures.down(1, 30, 40);
    await sleep(longPressMs + 100);
    gestures.up(1);
    assert.deepEqual(actions, [['click', 30, 40, 'right']]);
  });
});
