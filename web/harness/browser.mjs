// Debian's Chromium under Playwright, headless, with a profile of its own for each launch.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const chromiumPath = process.env.TARNWICK_CHROMIUM ?? '/usr/bin/chromium';

// `netLog` names a file for Chromium's network log: the page only ever learns "Opening
// handshake failed", the log says why (and which WebTransport draft was spoken).
// `handleSignals: false` leaves SIGINT and SIGTERM to the caller: Playwright's own handler
// would end the process before the caller's cleanup has run.
export async function launchBrowser({ netLog, timeoutMs = 30000, handleSignals = true } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'tarnwick-chromium-'));
  const asRoot = process.getuid?.() === 0;
  const args = [
    '--headless',
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // Chromium's sandbox cannot start as root; everyone else keeps it.
  if (asRoot) args.push('--no-sandbox');
  if (netLog) args.push(`--log-net-log=${netLog}`, '--net-log-capture-mode=Everything');
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: !asRoot,
      args,
      timeout: timeoutMs,
      handleSIGINT: handleSignals,
      handleSIGTERM: handleSignals,
    });
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
  let closed = false;
  return {
    context,
    newPage: () => context.newPage(),
    async close() {
      if (closed) return;
      closed = true;
      try {
        await context.close();
      } finally {
        await rm(profile, { recursive: true, force: true });
      }
    },
  };
}

// The WebTransport draft and datagram format Chromium settled on, from its network log
// (written out when the browser closes); undefined when the log names none.
export function negotiatedWebTransport(netLogText) {
  const draft = /"webtransport_http3_version"\s*:\s*"([^"]+)"/.exec(netLogText);
  const datagrams = /"http_datagram_version"\s*:\s*"([^"]+)"/.exec(netLogText);
  if (!draft) return undefined;
  return { draft: draft[1], datagrams: datagrams?.[1] };
}
