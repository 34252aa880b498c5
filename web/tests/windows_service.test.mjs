// Debian's Chromium against the Windows build's agent running as a service under Wine's
// service control manager: WebTransport sessions by certificate hash and token, and the
// console user's files with the Windows path rules. There is no capture process on
// Windows yet, so a session is admitted and the launch of capture fails.
//
// TARNWICK_WINDOWS_AGENT names tarnwick.exe (./test sets it); without it the suite uses
// build-windows/tarnwick.exe, and is skipped when that was never built. It binds TCP and
// UDP port 30000, so nothing else may run an agent meanwhile.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, stat, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { runAll } from '../harness/cleanup.mjs';
import { openHarnessPage } from '../harness/harness_page.mjs';
import { WineService, windowsAgentUnderTest, windowsPath } from '../harness/wine_service.mjs';
import { until } from '../lib/wait.mjs';

const agentUnderTest = windowsAgentUnderTest();
const skip = !process.env.TARNWICK_WINDOWS_AGENT && !existsSync(agentUnderTest.executable) &&
  `no ${agentUnderTest.executable} (scripts/build-windows)`;

// Making the Wine prefix takes 20-30 s of it on a loaded machine.
describe('the Windows service under Wine, from Chromium', { skip, timeout: 300000 }, () => {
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

  it('admits a browser with the token and certificate hash of POST /start', async () => {
    const ann = await start('ann', ['control']);
    await inPage('open', 'ann', connection(ann));
    await service.waitForLog(/^Got ClientConnected from remote desktop server \(id: 0\)$/);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'ann' }]);
    // Without a display Wine's desktop is a null one; what the capture process makes of it
    // is the capture test's business (windows_capture.test.mjs). The session stays open.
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

  // The console user's profile (a scratch folder; under Wine the console user is the Unix
  // user in session 1) and a folder beside it that no path may reach.
  describe('file transfer in the console user\'s profile', () => {
    const report = randomBytes(200 * 1024);
    const secret = 'outside the profile';
    let outside;
    const hash = (bytes) => createHash('sha256').update(bytes).digest('hex');
    const leftovers = async () =>
      (await readdir(path.join(service.profile, 'docs'))).filter((file) => file.startsWith('.tarnwick-upload-'));

    before(async () => {
      const { profile } = service;
      outside = path.join(service.scratch, 'outside');
      await mkdir(outside);
      await writeFile(path.join(outside, 'secret.txt'), secret);
      await mkdir(path.join(profile, 'docs', 'sub'), { recursive: true });
      await writeFile(path.join(profile, 'docs', 'report.bin'), report);
      // Wine 8.0 makes no junctions (FSCTL_SET_REPARSE_POINT fails with 50) and its
      // CreateSymbolicLinkW creates nothing, but it shows a Unix link to a directory as a
      // directory reparse point and resolves it in GetFinalPathNameByHandleW as Windows
      // resolves a junction.
      await symlink(outside, path.join(profile, 'out-link'));
      await symlink(path.join(outside, 'secret.txt'), path.join(profile, 'out-file'));
      await symlink('docs', path.join(profile, 'in-link'));
      await inPage('open', 'files', connection(await start('files', ['upload', 'download'])));
    });

    it('lists the profile and downloads a file', async () => {
      const entries = await inPage('list', 'files', '');
      assert.deepEqual(entries.map((e) => [e.name, e.is_directory]).sort(),
        [['docs', true], ['in-link', true], ['out-file', false], ['out-link', true]]);
      const docs = await inPage('list', 'files', 'docs');
      assert.deepEqual(docs.map((e) => [e.name, e.is_directory, e.size]).sort(),
        [['report.bin', false, report.length], ['sub', true, 0]]);
      assert.deepEqual(await inPage('fetchFile', 'files', 'docs/report.bin'), { size: report.length, sha256: hash(report) });
    });

    it('applies the Windows path rules', async () => {
      const wanted = { size: report.length, sha256: hash(report) };
      const refused = { error: 'Permission denied' };
      const cases = [
        ['docs/report.bin', wanted],
        ['docs\\report.bin', wanted],
        ['\\docs\\report.bin', refused],
        ['/docs\\sub/..\\report.bin', wanted],
        ['DOCS/Report.BIN', wanted],
        ['in-link/report.bin', wanted],
        ['..', refused],
        ['docs/../../outside/secret.txt', refused],
        ['..\\outside\\secret.txt', refused],
        ['C:\\windows\\win.ini', refused],
        ['c:/windows/win.ini', refused],
        ['c:win.ini', refused],
        [`${windowsPath(outside)}\\secret.txt`, refused],
        ['\\\\server\\share\\secret.txt', refused],
        ['//server/share/secret.txt', refused],
        [`\\\\?\\${windowsPath(outside)}\\secret.txt`, refused],
        ['out-link/secret.txt', refused],
        ['out-link\\secret.txt', refused],
        ['out-file', refused],
      ];
      const got = [];
      for (const [where] of cases) got.push([where, await inPage('fetchFile', 'files', where)]);
      assert.deepEqual(got, cases);
      assert.deepEqual(await inPage('list', 'files', 'out-link'), refused);
      for (const where of ['out-link/new.txt', `${windowsPath(outside)}\\new.txt`, '../outside/new.txt']) {
        assert.deepEqual(await inPage('store', 'files', where, 10, 0x61), refused, where);
      }
      assert.deepEqual(await readdir(outside), ['secret.txt']);
      assert.equal(await readFile(path.join(outside, 'secret.txt'), 'utf8'), secret);
    });

    it('replaces a file by an upload, and keeps it when an upload is cut', async () => {
      const target = path.join(service.profile, 'docs', 'report.bin');
      const stored = await inPage('store', 'files', 'docs/report.bin', 300 * 1024 + 3, 0x62);
      assert.deepEqual(stored, { sha256: hash(Buffer.alloc(300 * 1024 + 3, 0x62)) });
      assert.equal(hash(await readFile(target)), stored.sha256);
      assert.deepEqual(await leftovers(), []);

      await inPage('open', 'cut', connection(await start('cut', ['upload'])));
      await inPage('startUpload', 'cut', 'docs/report.bin', 1024 * 1024, 256 * 1024);
      // Cut once part of it is on the disk.
      const partial = await until('a part of the upload in a temporary file', async () => {
        const [temp] = await leftovers();
        return temp && (await stat(path.join(service.profile, 'docs', temp))).size > 0 ? temp : undefined;
      });
      await inPage('close', 'cut');
      await until(`the cut upload's ${partial} to go`, async () => (await leftovers()).length === 0);
      assert.equal(hash(await readFile(target)), stored.sha256);
    });
  });

  it('serves a new certificate after a restart, and the hash POST /start hands out is the one served', async () => {
    const before = await start('carol');
    await service.stopService();
    await service.startService();
    const after = await start('carol');
    assert.notEqual(after.certificate_hash, before.certificate_hash);
    await inPage('open', 'carol', connection(after));
    // The log holds the first run's lines too: the session table tells.
    await until('carol in /status', async () => (await sessions()).length > 0);
    assert.deepEqual(await sessions(), [{ id: 0, username: 'carol' }]);
    // Last: Chromium may drop its other connections to the address after a refused pin.
    await assert.rejects(inPage('open', 'carol old', { ...connection(after), certificateHash: before.certificate_hash }),
      /Opening handshake failed/);
  });
});
