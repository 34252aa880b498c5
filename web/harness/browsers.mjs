// Debian's Chromium and Firefox ESR under puppeteer-core, headless, each with a profile of
// its own: Chromium over its DevTools protocol, Firefox over WebDriver BiDi. Nothing is
// downloaded: the installed browsers run. Downloads land in `downloadDir`.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const browserNames = ['chromium', 'firefox'];

const executables = {
  chromium: process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium',
  firefox: process.env.TARNWICK_FIREFOX ?? '/usr/bin/firefox-esr',
};

/**
 * @param {'chromium' | 'firefox'} name
 * @param {{downloadDir: string, width?: number, height?: number, dark?: boolean}} options
 */
export async function launch(name, { downloadDir, width = 1280, height = 900 }) {
  const profile = await mkdtemp(path.join(tmpdir(), `tarnwick-${name}-`));
  const common = { headless: true, userDataDir: profile, timeout: 60000, handleSIGINT: false, handleSIGTERM: false,
    defaultViewport: { width, height } };
  let browser;
  try {
    if (name === 'chromium') {
      const args = ['--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--disable-popup-blocking'];
      // Chromium's sandbox cannot start as root; everyone else keeps it.
      if (process.getuid?.() === 0) args.push('--no-sandbox');
      browser = await puppeteer.launch({ ...common, browser: 'chrome', executablePath: executables.chromium, protocol: 'cdp', args });
    } else {
      browser = await puppeteer.launch({
        ...common,
        browser: 'firefox',
        executablePath: executables.firefox,
        protocol: 'webDriverBiDi',
        extraPrefsFirefox: {
          'browser.download.folderList': 2,
          'browser.download.dir': downloadDir,
          'browser.download.useDownloadDir': true,
          'browser.download.always_ask_before_handling_new_types': false,
          'browser.helperApps.neverAsk.saveToDisk': 'application/octet-stream',
          'dom.disable_open_during_load': false,
          // Clipboard reads without a prompt, as Chromium's granted permission gives.
          'dom.events.testing.asyncClipboard': true,
          'media.navigator.permission.disabled': true,
        },
      });
    }
    if (name === 'chromium') {
      const session = await browser.target().createCDPSession();
      await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloadDir });
    }
  } catch (error) {
    await browser?.close().catch(() => {});
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
  let closed = false;
  return {
    name,
    browser,
    async close() {
      if (closed) return;
      closed = true;
      try {
        await browser.close();
      } finally {
        await rm(profile, { recursive: true, force: true });
      }
    },
  };
}
