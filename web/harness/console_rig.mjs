// The built agent with the console stand-in in front of it and a browser on the console
// page: viewers open the way a person opens them, by "Connect" on the console.
import { startConsole } from '../console/console.mjs';
import { Agent, controlPort } from './agent.mjs';
import { launchBrowser } from './browser.mjs';
import { runAll } from './cleanup.mjs';

const permissionNames = ['control', 'clipboard', 'upload', 'download'];

/**
 * Starts agent, console and browser (the agent captures whatever display the environment
 * names). `clipboard` lets viewers use the clipboard without asking. stop() ends all three.
 */
export async function startConsoleRig({ clipboard = false } = {}) {
  const rig = {};
  rig.stop = () => runAll([
    () => rig.browser?.close(),
    () => rig.consoleServer && new Promise((resolve) => {
      rig.consoleServer.close(resolve);
      rig.consoleServer.closeAllConnections();
    }),
    () => rig.agent?.stop(),
  ]);
  try {
    rig.agent = await Agent.start();
    rig.consoleServer = await startConsole({
      agent: new URL(`https://127.0.0.1:${controlPort}`), cert: rig.agent.cert, key: rig.agent.key,
      listen: '127.0.0.1', port: 0, address: '127.0.0.1',
    });
    rig.consoleUrl = `http://127.0.0.1:${rig.consoleServer.address().port}/`;
    rig.browser = await launchBrowser();
    if (clipboard) {
      await rig.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: rig.consoleUrl });
    }
    rig.consolePage = await rig.browser.newPage();
    await rig.consolePage.goto(rig.consoleUrl, { timeout: 10000 });
  } catch (error) {
    await rig.stop().catch(() => {});
    throw error;
  }

  // Clicks "Connect" for `username` with `permissions` over `protocol` and returns the
  // viewer it opened, once connected.
  rig.connectViewer = async (username, permissions, protocol = 'webtransport') => {
    await rig.consolePage.getByLabel('User name').fill(username);
    await rig.consolePage.getByLabel('Protocol').selectOption(protocol);
    for (const name of permissionNames) {
      await rig.consolePage.getByLabel(name, { exact: true }).setChecked(permissions.includes(name));
    }
    const opened = rig.browser.context.waitForEvent('page', { timeout: 10000 });
    await rig.consolePage.getByRole('button', { name: 'Connect' }).click();
    const viewer = await opened;
    await viewer.waitForFunction(() => document.getElementById('status')?.textContent === 'Connected', null,
      { timeout: 15000 }).catch(async (error) => {
      const status = await viewer.locator('#status').textContent().catch(() => '?');
      throw new Error(`viewer status "${status}": ${error.message}\n${await rig.agent.log()}`);
    });
    return viewer;
  };
  return rig;
}
