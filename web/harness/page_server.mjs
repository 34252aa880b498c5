// Serves the harness's browser-side files on loopback over plain HTTP: 127.0.0.1 is a
// secure context, which WebTransport requires.
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const types = { '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8' };

// `files` maps request paths to files; the default is the harness page and its modules.
export async function startPageServer(files = {
  '/': path.join(here, 'page', 'index.html'),
  '/cbor.mjs': path.join(here, 'cbor.mjs'),
  '/wait.mjs': path.join(here, 'wait.mjs'),
  '/wt_client.mjs': path.join(here, 'page', 'wt_client.mjs'),
}) {
  const server = http.createServer(async (request, response) => {
    const file = files[new URL(request.url, 'http://x').pathname];
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
      response.end(body);
    } catch {
      response.writeHead(500).end();
    }
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
