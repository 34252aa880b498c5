// A UDP relay on loopback between browsers and the agent's QUIC port, which a test can
// block for a moment: blocked, its port is closed, so that what browsers send there is
// refused, and every flow through it is forgotten; unblocked, the same port opens again.
import dgram from 'node:dgram';

/** @param {number} targetPort the agent's port on 127.0.0.1 */
export async function startUdpRelay(targetPort) {
  /** @type {dgram.Socket | null} */
  let front = null;
  /** Per browser address, the socket that talks to the agent for it. @type {Map<string, {socket: dgram.Socket, ready: Promise<unknown>}>} */
  const flows = new Map();
  let port = 0;

  const open = () => new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.on('message', (message, from) => {
      const key = `${from.address}:${from.port}`;
      let flow = flows.get(key);
      if (!flow) {
        const back = dgram.createSocket('udp4');
        back.on('message', (reply) => front?.send(reply, from.port, from.address));
        back.on('error', () => {});
        const ready = new Promise((resolve) => back.connect(targetPort, '127.0.0.1', () => resolve(undefined)));
        flow = { socket: back, ready };
        flows.set(key, flow);
      }
      const { socket: back, ready } = flow;
      // In order, once the flow's socket is connected.
      ready.then(() => {
        try {
          back.send(message, () => {});
        } catch {
          // Blocked meanwhile.
        }
      });
    });
    socket.bind(port, '127.0.0.1', () => {
      socket.off('error', reject);
      socket.on('error', () => {});
      front = socket;
      port = socket.address().port;
      resolve(undefined);
    });
  });
  const shut = async () => {
    const closing = [...[...flows.values()].map((flow) => flow.socket), ...(front ? [front] : [])]
      .map((socket) => new Promise((resolve) => socket.close(() => resolve(undefined))));
    flows.clear();
    front = null;
    await Promise.all(closing);
  };
  await open();
  return {
    get port() { return port; },
    block: shut,
    unblock: open,
    close: shut,
  };
}
