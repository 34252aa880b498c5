// Chromium asks the person before a page from a public address reaches one on their own
// network (local-network) or machine (loopback-network), and refuses without a word to
// the page when they have said no: the viewer explains.

/** @param {number[]} a @param {number} first @param {number} [second] */
const starts = (a, first, second) => a[0] === first && (second === undefined || a[1] === second);

/**
 * The address space of a host name or address literal, as the browser ranks them.
 * @param {string} host @returns {'loopback' | 'local' | 'public'}
 */
export function addressSpace(host) {
  const name = host.replace(/^\[|\]$/g, '').toLowerCase();
  if (name === 'localhost' || name.endsWith('.localhost') || name === '::1') return 'loopback';
  if (name.endsWith('.local')) return 'local';
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(name);
  if (v4) {
    const a = v4.slice(1).map(Number);
    if (a[0] === 127) return 'loopback';
    if (a[0] === 10 || starts(a, 192, 168) || starts(a, 169, 254) || (a[0] === 172 && a[1] >= 16 && a[1] < 32)) {
      return 'local';
    }
    return 'public';
  }
  if (/^f[cd]/.test(name) || /^fe[89ab]/.test(name)) return 'local';
  return 'public';
}

const rank = { public: 0, local: 1, loopback: 2 };

/**
 * The permission a page on `pageHost` needs to reach `target`, or null when it needs none.
 * @param {string} pageHost @param {string} target
 */
export function neededPermission(pageHost, target) {
  const space = addressSpace(target);
  return rank[space] > rank[addressSpace(pageHost)] ? `${space}-network` : null;
}

/**
 * What to tell the person when connecting to `target` failed, from a page on `pageHost`;
 * empty when the local network check cannot be the cause.
 * @param {string} pageHost @param {string} target
 */
export async function localNetworkAdvice(pageHost, target) {
  const permission = neededPermission(pageHost, target);
  if (!permission) return '';
  const space = addressSpace(target);
  let state = 'unknown';
  try {
    state = (await navigator.permissions.query(/** @type {any} */ ({ name: permission }))).state;
  } catch {
    // This browser has no such permission.
  }
  const what = space === 'loopback' ? 'this computer' : 'your local network';
  if (state === 'denied') {
    return `The browser blocked this page from reaching ${what}: allow "${space === 'loopback' ? 'Loopback network' : 'Local network'}" access in the site settings and reload`;
  }
  return `The desktop is on ${what}; if the browser asked whether this page may reach it, allow it and reload`;
}
