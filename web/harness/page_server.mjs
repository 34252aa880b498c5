// Serves the browser-side files on loopback over plain HTTP: 127.0.0.1 is a secure
// context, which WebTransport requires. `url` is the harness page; the viewer is at
// `origin` + '/client/'.
import http from 'node:http';
import { sendFile, staticFile } from '../console/static.mjs';

export async function startPageServer() {
  const server = http.createServer((request, response) => {
    const file = staticFile(new URL(request.url, 'http://x').pathname, ['lib', 'client', 'harness/page']);
    if (!file) response.writeHead(404).end();
    else sendFile(response, file);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  const origin = `http://127.0.0.1:${port}`;
  return {
    origin,
    url: `${origin}/harness/page/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
