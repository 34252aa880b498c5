// The browser-side files under web/, served read-only: only the folders named, nothing
// above them, and only file types a page loads.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

const types = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// The file under `webRoot` that `pathname` names, if it lies in one of `folders`
// (e.g. ['lib', 'client']); a folder's own path names its index.html.
export function staticFile(pathname, folders) {
  let decoded;
  try {
    decoded = decodeURIComponent(pathname);
  } catch {
    return undefined;
  }
  if (decoded.includes('\0')) return undefined;
  const file = path.join(webRoot, path.normalize(decoded.endsWith('/') ? `${decoded}index.html` : decoded));
  const inside = folders.some((folder) => file.startsWith(path.join(webRoot, folder) + path.sep));
  if (!inside || !(path.extname(file) in types)) return undefined;
  return file;
}

// Answers with the file (200), 404 when it is missing; `file` comes from `staticFile`.
export async function sendFile(response, file) {
  let body;
  try {
    body = await readFile(file);
  } catch {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'content-type': types[path.extname(file)], 'cache-control': 'no-cache' });
  response.end(body);
}
