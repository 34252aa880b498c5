// The harness page (window.tarnwick) open in headless Chromium, served on loopback: where
// tests and benchmarks hold their sessions. A failed start leaves nothing behind.
import { launchBrowser } from './browser.mjs';
import { runAll } from './cleanup.mjs';
import { startPageServer } from './page_server.mjs';

export async function openHarnessPage(browserOptions = {}) {
  const rig = {};
  rig.close = () => runAll([() => rig.browser?.close(), () => rig.pageServer?.close()]);
  try {
    rig.pageServer = await startPageServer();
    rig.browser = await launchBrowser(browserOptions);
    rig.page = await rig.browser.newPage();
    await rig.page.goto(rig.pageServer.url, { timeout: 10000 });
    await rig.page.waitForFunction(() => window.tarnwick !== undefined, null, { timeout: 10000 });
  } catch (error) {
    await rig.close().catch(() => {});
    throw error;
  }
  return rig;
}
