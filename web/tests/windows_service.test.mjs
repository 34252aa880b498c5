// Debian's Chromium against the Windows build's agent running as a service under Wine's
// service control manager: WebTransport sessions by certificate hash and token, and the
// console user's files with the Windows path rules. There is no capture process on
// Windows yet, so a session is admitted and the launch of capture fails.
//
// TARNWICK_WINDOWS_AGENT names tarnwick.exe (./test sets it); without it the suite uses
// build-windows/tarnwick.exe, and is skipped when that was never built. It binds TCP and
// UDP port 30000, so nothing else may run an agent meanwhile.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, afterEach, before, describe, it } from 'node:test';
import { runAll } from '../harness/cleanup.mjs';
import { openHarnessPage } from '../harness/harness_page.mjs';
import { WineService, windowsAgentUnderTest } from '../harness/wine_service.mjs';

const agentUnderTest = windowsAgentUnderTest();
const skip = !process.env.TARNWICK_WINDOWS_AGENT && !existsSync(agentUnderTest.executable) &&
  `no ${agentUnderTest.executable} (scripts/build-windows)`;

describe('the Windows service under Wine, from Chromium', { skip }, () => {
  let service, harness, page;
  let failed = false;

  const start = async (username, permissions = []) => {
    const reply = await service.api('POST', '/start', {
      protocol: { type: 'webtransport' },
      settings: { overlay_address: '203.0.113.5', username, permissions },
    });
    assert.equal(reply.status, 200, `POST /start answered ${reply.status}: ${JSON.stringify(reply.body)}`);
    return reply.body.data;
  };
  const connection = (data) => ({ url: `https://127.0.0.1:${data.port}/`, certificateHash: data.certificate_hash,
    token: data.token });
  const inPage = (method, ...args) => page.evaluate(([m, a]) => window.tarnwick.client[m](...a), [method, args]);
  const sessions = async () => (await service.api('GET', '/status')).body.sessions;

  afterEach((t) => { failed ||= t.passed === false; });

  before(async () => {
    service = await WineService.start(agentUnderTest);
    harness = await openHarnessPage();
    ({ page } = harness);
  });

  after(() => runAll([
    () => harness?.close(),
    async () => {
      const exit = await service?.stop();
      if (failed || exit?.exitCode !== 0) console.log(`service exit ${JSON.stringify(exit)}; its log:\n${service?.finalLog}`);
    },
  ]));

  it('admits a browser with the token and certificate hash of POST /start; without capture it sees no picture', async () => {
    const ann = await start('ann', ['control']);
    await inPage('open', 'ann', connection(ann));
    await service.waitForLog(/^Got ClientConnected from remote desktop server \(id: 0\)$/);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'ann' }]);
    // The launch fails and is retried with back-off; the session stays as it is, open
    // with nothing on its control stream.
    await service.waitForLog(/^Starting a capture process again in 2000 ms$/, 15000);
    assert.deepEqual(await service.logMessages(/^Failed to start capture process/), Array(2).fill(
      'Failed to start capture process: Failed to start the capture process in console session 1: ' +
      'this build has no capture process for Windows'));
    assert.equal(await inPage('ended', 'ann'), false);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'ann' }]);
  });

  it('refuses a token it never issued and a browser that pins another certificate', async () => {
    const data = await start('bob');
    // As on Linux, Chromium sometimes reports only "Connection lost." for the close.
    const seen = [];
    for (let i = 0; i < 5 && !seen.some((o) => o.closeCode !== undefined); i++) {
      await inPage('open', `forged ${i}`, { ...connection(data), token: 'A'.repeat(43), control: false });
      const outcome = await inPage('outcome', `forged ${i}`);
      assert.ok(outcome.closeCode !== undefined || outcome.error === 'WebTransportError: Connection lost.',
        JSON.stringify(outcome));
      seen.push(outcome);
    }
    assert.deepEqual(seen.at(-1), { closeCode: 1000, reason: 'Invalid token' }, JSON.stringify(seen));

    const otherHash = data.certificate_hash.replace(/^./, (c) => (c === '0' ? '1' : '0'));
    await assert.rejects(inPage('open', 'pinned wrong', { ...connection(data), certificateHash: otherHash }),
      /Opening handshake failed/);
    // The token was not spent on the refused handshake.
    await inPage('open', 'bob', connection(data));
    await service.waitForLog(/^Got ClientConnected from remote desktop server \(id: 1\)$/);
  });

  it('serves a new certificate after a restart, and the hash POST /start hands out is the one served', async () => {
    const before = await start('carol');
    await service.stopService();
    await service.startService();
    const after = await start('carol');
    assert.notEqual(after.certificate_hash, before.certificate_hash);
    await assert.rejects(inPage('open', 'carol old', { ...connection(after), certificateHash: before.certificate_hash }),
      /Opening handshake failed/);
    await inPage('open', 'carol', connection(after));
    await service.waitForLog(/^Got ClientConnected from remote desktop server \(id: 0\)$/);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'carol' }]);
  });
});
