// The viewer's file browser against the built agent: it lists the console user's home
// directory, downloads a file the browser saves, uploads by picker and by drag and drop,
// and disables what the session may not do. The agent finds no logind session here, so
// its console user is the account it runs as; the test works in a folder of its own in
// that account's home directory and removes it afterwards.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtemp, readFile, rm, writeFile, mkdir } from 'node:fs/promises';
import { tmpdir, userInfo } from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { runAll } from '../harness/cleanup.mjs';
import { startConsoleRig } from '../harness/console_rig.mjs';
import { agentDesktopEnvironment, startXvfb } from '../harness/xvfb.mjs';
import { until } from '../lib/wait.mjs';

describe('the file browser', () => {
  let scratch, folder, xvfb, restoreEnvironment, rig;
  const contents = randomBytes(300 * 1024);

  const openViewer = async (permissions, protocol = 'webtransport') => {
    const viewer = await rig.connectViewer('ann', permissions, protocol);
    await viewer.getByRole('button', { name: 'Files' }).click();
    return viewer;
  };
  const row = (viewer, name) => viewer.locator('#files tbody tr').filter({ hasText: name });
  const message = (viewer) => viewer.locator('#files .files-message');

  before(async () => {
    scratch = await mkdtemp(path.join(tmpdir(), 'tarnwick-files-'));
    folder = await mkdtemp(path.join(userInfo().homedir, 'tarnwick-files-test-'));
    await writeFile(path.join(folder, 'report.bin'), contents);
    await mkdir(path.join(folder, 'inner'));
    await writeFile(path.join(folder, '.hidden'), 'not listed');
    xvfb = await startXvfb({ size: '320x240', colour: { r: 0x40, g: 0x40, b: 0x40 } });
    restoreEnvironment = agentDesktopEnvironment(xvfb.display, scratch);
    rig = await startConsoleRig();
  });

  after(() => runAll([
    () => rig?.stop(),
    () => xvfb?.stop(),
    () => folder && rm(folder, { recursive: true, force: true }),
    () => scratch && rm(scratch, { recursive: true, force: true }),
    () => restoreEnvironment?.(),
  ]));

  it('lists folders, downloads a file and uploads by picker and by drag and drop', async () => {
    const viewer = await openViewer(['upload', 'download']);
    const name = path.basename(folder);
    await viewer.getByRole('button', { name: `${name}/` }).click({ timeout: 10000 });
    await row(viewer, 'report.bin').waitFor({ timeout: 10000 });
    assert.equal(await viewer.locator('#files .files-path').textContent(), `/${name}`);
    assert.deepEqual(await viewer.locator('#files tbody tr td:first-child').allTextContents(), ['inner/', 'report.bin']);

    const saved = viewer.waitForEvent('download', { timeout: 15000 });
    await viewer.getByRole('button', { name: 'Download report.bin' }).click();
    const download = await saved;
    assert.equal(download.suggestedFilename(), 'report.bin');
    assert.ok((await readFile(await download.path())).equals(contents), 'the saved file holds the remote bytes');
    await until('the download message', async () => (await message(viewer).textContent()) === 'Downloaded report.bin');

    const uploaded = randomBytes(2 * 1024 * 1024 + 17);
    await viewer.locator('#files .files-picker').setInputFiles({ name: 'picked.bin', mimeType: 'application/octet-stream',
      buffer: uploaded });
    await row(viewer, 'picked.bin').waitFor({ timeout: 20000 });
    assert.equal(await message(viewer).textContent(), 'Uploaded picked.bin');
    assert.ok((await readFile(path.join(folder, 'picked.bin'))).equals(uploaded), 'the file holds the uploaded bytes');

    await viewer.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['dropped text'], 'dropped.txt'));
      const panel = /** @type {HTMLElement} */ (document.getElementById('files'));
      for (const type of ['dragover', 'drop']) {
        panel.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }
    });
    await row(viewer, 'dropped.txt').waitFor({ timeout: 10000 });
    assert.equal(await readFile(path.join(folder, 'dropped.txt'), 'utf8'), 'dropped text');

    // Up to the home directory; an escape is refused with the agent's own words.
    await viewer.getByRole('button', { name: 'Up', exact: true }).click();
    await row(viewer, name).waitFor({ timeout: 10000 });
    await viewer.evaluate(() => /** @type {any} */ (window).tarnwickViewer.files.open(['..']));
    assert.equal(await message(viewer).textContent(), 'Could not list /..: Permission denied');
  });

  it('lists, downloads and uploads over WebRTC data channels', async () => {
    const viewer = await openViewer(['upload', 'download'], 'webrtc');
    const name = path.basename(folder);
    await viewer.getByRole('button', { name: `${name}/` }).click({ timeout: 10000 });
    await row(viewer, 'report.bin').waitFor({ timeout: 10000 });

    const saved = viewer.waitForEvent('download', { timeout: 15000 });
    await viewer.getByRole('button', { name: 'Download report.bin' }).click();
    assert.ok((await readFile(await (await saved).path())).equals(contents), 'the saved file holds the remote bytes');

    // Many 8,192-byte messages and a short last one.
    const uploaded = randomBytes(256 * 1024 + 5);
    await viewer.locator('#files .files-picker').setInputFiles({ name: 'over-rtc.bin', mimeType: 'application/octet-stream',
      buffer: uploaded });
    await until('the upload message', async () => (await message(viewer).textContent()) === 'Uploaded over-rtc.bin',
      { timeoutMs: 30000 });
    // The agent said it stored the file before the viewer reported the upload.
    assert.ok((await readFile(path.join(folder, 'over-rtc.bin'))).equals(uploaded), 'the stored file holds the bytes');
    await viewer.getByRole('button', { name: 'Refresh' }).click();
    await row(viewer, 'over-rtc.bin').waitFor({ timeout: 10000 });

    // A listing far beyond one data-channel message (about 250 KB) arrives whole.
    await mkdir(path.join(folder, 'many'));
    const many = Array.from({ length: 4000 }, (_, i) => `a-rather-long-document-name-${String(i).padStart(5, '0')}.txt`);
    await Promise.all(many.map((file) => writeFile(path.join(folder, 'many', file), '')));
    await viewer.getByRole('button', { name: 'Refresh' }).click();
    await viewer.getByRole('button', { name: 'many/' }).click({ timeout: 10000 });
    await row(viewer, many[many.length - 1]).waitFor({ timeout: 20000 });
    assert.equal(await viewer.locator('#files tbody tr').count(), many.length);
  });

  it('lists but neither downloads nor uploads without the permissions', async () => {
    const viewer = await openViewer([]);
    await viewer.getByRole('button', { name: `${path.basename(folder)}/` }).click({ timeout: 10000 });
    await row(viewer, 'report.bin').waitFor({ timeout: 10000 });
    assert.equal(await viewer.getByRole('button', { name: 'Download report.bin' }).isDisabled(), true);
    assert.equal(await viewer.locator('#files .files-upload').isDisabled(), true);
  });
});
