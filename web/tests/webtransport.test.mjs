// Debian's Chromium against the built agent over WebTransport, as a remote user's
// browser meets it: the connection details come from POST /start, the page connects by
// certificate hash, presents the token and talks CBOR on the control stream.
//
// TARNWICK_AGENT names the agent executable (default build/tarnwick); it binds TCP and
// UDP port 30000, so nothing else may run an agent meanwhile.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { Agent } from '../harness/agent.mjs';
import { negotiatedWebTransport } from '../harness/browser.mjs';
import { runAll } from '../harness/cleanup.mjs';
import { openHarnessPage } from '../harness/harness_page.mjs';
import { until } from '../lib/wait.mjs';

const ctrlAltDel = { type: 'ctrl_alt_del' };
const sasSent = /^Sending Ctrl-Alt-Del$/;

function printNegotiated(netLog) {
  const negotiated = negotiatedWebTransport(netLog);
  console.log(negotiated
    ? `Chromium negotiated WebTransport ${negotiated.draft}, HTTP datagrams ${negotiated.datagrams}`
    : 'Chromium network log names no WebTransport draft');
}

describe('a browser session over WebTransport', () => {
  let scratch, agent, harness, page;
  let failed = false;
  const replies = {};

  const start = async (settings) => {
    const reply = await agent.api('POST', '/start', {
      protocol: { type: 'webtransport' },
      settings: { overlay_address: '203.0.113.5', ...settings },
    });
    assert.equal(reply.status, 200, `POST /start answered ${reply.status}: ${JSON.stringify(reply.body)}`);
    assert.equal(reply.body.data.type, 'webtransport');
    return reply.body;
  };

  // The overlay address is only for real clients; the test reaches the agent on loopback.
  const connection = ({ data }) => ({
    url: `https://127.0.0.1:${data.port}/`,
    certificateHash: data.certificate_hash,
    token: data.token,
  });

  const inPage = (method, ...args) =>
    page.evaluate(([m, a]) => window.tarnwick.client[m](...a), [method, args]);

  const sessions = async () => (await agent.api('GET', '/status')).body.sessions;

  afterEach((t) => { failed ||= t.passed === false; });

  before(async () => {
    scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-web-'));
    agent = await Agent.start();
    harness = await openHarnessPage({ netLog: path.join(scratch, 'netlog.json') });
    ({ page } = harness);
  });

  // Also after a failed before(): each step runs whatever the others did.
  after(() => runAll([
    async () => {
      await harness?.close();
      // Chromium writes its network log out as it closes.
      if (harness) printNegotiated(await readFile(path.join(scratch, 'netlog.json'), 'utf8').catch(() => ''));
    },
    async () => {
      const exit = await agent?.stop();
      if (failed || (exit && exit.code !== 0)) console.log(`agent exit ${JSON.stringify(exit)}; its log:\n${agent?.finalLog}`);
    },
    () => scratch && rm(scratch, { recursive: true, force: true }),
  ]));

  it('connects with what POST /start returned and shows in /status', async () => {
    replies.ann = await start({ username: 'ann', permissions: ['control'] });
    assert.deepEqual(replies.ann.permissions, ['control']);
    assert.equal(replies.ann.data.codec, 'avc1.4d0028');
    await inPage('open', 'ann', connection(replies.ann));
    await agent.waitForLog(/^Got ClientConnected from remote desktop server \(id: 0\)$/);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'ann' }]);
  });

  it('passes on an event the permissions allow', async () => {
    await inPage('send', 'ann', ctrlAltDel);
    const sent = await agent.waitForLog(sasSent);
    assert.equal(sent.length, 1);
  });

  it('tells a connected browser the codec when another start changes the encoder settings', async () => {
    replies.bob = await start({
      username: 'bob',
      permissions: ['clipboard'],
      encoder_settings: { codec: 'h264', color_space: 'yuv444', preset: 'high_quality', max_bitrate: 8000 },
    });
    assert.equal(replies.bob.data.codec, 'avc1.f40028');
    // The first message ann gets: nothing else is sent to a client of a build without capture.
    assert.deepEqual(await inPage('receive', 'ann'), { type: 'codec_change', codec: 'avc1.f40028' });
  });

  it('drops an event the permissions refuse', async () => {
    await inPage('open', 'bob', connection(replies.bob));
    await agent.waitForLog(/^Got ClientConnected from remote desktop server \(id: 1\)$/);
    await inPage('send', 'bob', ctrlAltDel);
    await inPage('send', 'bob', { type: 'write_clipboard', text: 'allowed' });
    // The end of the control stream ends the session; its disconnect reaches the service
    // after every event sent before it, so a forwarded Ctrl-Alt-Del would be logged by now.
    await inPage('finishControl', 'bob');
    await agent.waitForLog(/^Got ClientDisconnected from remote desktop server \(id: 1\)$/);
    // Without an error: the agent read the control stream to its end, past both events.
    assert.deepEqual(await agent.logMessages(/^Client with id 1 disconnected/), ['Client with id 1 disconnected']);
    assert.equal((await agent.logMessages(sasSent)).length, 1);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'ann' }]);
  });

  it('closes a session whose token was already used', async () => {
    // Chromium hands the page the close code and reason, or, when its own teardown wins
    // a race inside the browser, only "Connection lost." (about one time in eight, with
    // the same packets on the wire). So a few tries, each of which must end one of
    // these two ways, and the close code and reason must be seen at least once.
    const seen = [];
    for (let i = 0; i < 5 && !seen.some((o) => o.closeCode !== undefined); i++) {
      const name = `bob again ${i}`;
      await inPage('open', name, { ...connection(replies.bob), control: false });
      const outcome = await inPage('outcome', name);
      assert.ok(outcome.closeCode !== undefined || outcome.error === 'WebTransportError: Connection lost.',
        JSON.stringify(outcome));
      seen.push(outcome);
    }
    assert.deepEqual(seen.at(-1), { closeCode: 1000, reason: 'Invalid token' }, JSON.stringify(seen));
    assert.deepEqual(await sessions(), [{ id: 0, username: 'ann' }]);
  });

  it('ends the session when the page is closed', async () => {
    await page.close();
    // Chromium may say nothing when a page goes away; then the idle timeout (30 s) ends it.
    await until('ann to leave /status', async () => (await sessions()).length === 0, { timeoutMs: 45000, intervalMs: 250 });
    await agent.waitForLog(/^Got ClientDisconnected from remote desktop server \(id: 0\)$/);
  });
});
