#!/usr/bin/env node
// A stand-in for the management console: holds a client certificate of the agent's CA,
// shows the agent's status, starts sessions and opens the viewer with the reply. Anyone
// who reaches it can start sessions, so it listens on loopback unless told otherwise.
// Node.js standard library only; runs on Node.js 18 (Debian 12's) and later.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { parseArgs } from 'node:util';
import { controlApiCall as agentCall } from './control_api.mjs';
import { sendFile, staticFile } from './static.mjs';

const usage = `usage: console.mjs --cert client.pem --key client.key [--agent https://127.0.0.1:30000]
       [--listen 127.0.0.1] [--port 8080] [--address ADDRESS] [--webtransport-port PORT]
  --address  where browsers reach the agent (the start request's overlay address);
             the agent's host by default
  --webtransport-port  the port browsers reach the agent's WebTransport on, where a NAT
             or relay forwards another (the agent's own by default)`;

const maxBody = 65536;

function readBody(request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > maxBody) {
        reject(new Error('request body too large'));
        request.destroy();
      } else {
        chunks.push(chunk);
      }
    });
    request.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    request.on('error', reject);
  });
}

function json(response, status, body) {
  response.writeHead(status, { 'content-type': 'application/json', 'cache-control': 'no-store' });
  response.end(JSON.stringify(body));
}

// The console page's form, as the agent's start request.
export function startRequest(form, overlayAddress) {
  const text = (value, name) => {
    if (typeof value !== 'string' || !value) throw new Error(`${name} is required`);
    return value;
  };
  const bitrate = Number(form.max_bitrate ?? 2500);
  if (!Number.isInteger(bitrate) || bitrate <= 0 || bitrate > 0xffffffff) throw new Error('max_bitrate must be a positive integer');
  const type = text(form.protocol ?? 'webtransport', 'protocol');
  // A WebRTC session starts from the browser's offer, which the viewer adds.
  const protocol = type === 'webrtc' ? { type, sdp: text(form.sdp, 'sdp') } : { type };
  return {
    protocol,
    settings: {
      overlay_address: overlayAddress,
      username: text(form.username, 'username'),
      encoder_settings: {
        codec: text(form.codec ?? 'h264', 'codec'),
        color_space: text(form.color_space ?? 'yuv420', 'color_space'),
        preset: text(form.preset ?? 'normal', 'preset'),
        max_bitrate: bitrate,
      },
      permissions: Array.isArray(form.permissions) ? form.permissions.map(String) : [],
    },
  };
}

// The agent's refusal of a start request, in its own words where it gave any.
export function refusal({ status, body }) {
  const reason = typeof body === 'string' ? body.trim() : JSON.stringify(body);
  return reason ? `the agent answered ${status}: ${reason}` : `the agent answered ${status} without a reason`;
}

export function startConsole(options) {
  const server = http.createServer(async (request, response) => {
    const { pathname } = new URL(request.url, 'http://x');
    try {
      if (pathname === '/api/status' && request.method === 'GET') {
        const answer = await agentCall(options, 'GET', '/status');
        json(response, answer.status === 200 ? 200 : 502, answer.body);
      } else if (pathname === '/api/start' && request.method === 'POST') {
        let body;
        try {
          body = startRequest(JSON.parse(await readBody(request)), options.address);
        } catch (error) {
          json(response, 400, { error: error.message });
          return;
        }
        const answer = await agentCall(options, 'POST', '/start', body);
        if (options.webtransportPort && answer.body?.data?.type === 'webtransport') answer.body.data.port = options.webtransportPort;
        json(response, answer.status === 200 ? 200 : 502, answer.status === 200 ? answer.body
          : { error: refusal(answer) });
      } else if (pathname === '/') {
        await sendFile(response, staticFile('/console/page/index.html', ['console/page']));
      } else {
        const file = staticFile(pathname, ['console/page', 'client', 'lib']);
        if (file) await sendFile(response, file);
        else response.writeHead(404).end();
      }
    } catch (error) {
      json(response, 502, { error: `the agent could not be reached: ${error.message}` });
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port, options.listen, () => resolve(server));
  });
}

async function main() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        agent: { type: 'string', default: 'https://127.0.0.1:30000' },
        cert: { type: 'string' },
        key: { type: 'string' },
        listen: { type: 'string', default: '127.0.0.1' },
        port: { type: 'string', default: '8080' },
        address: { type: 'string' },
        'webtransport-port': { type: 'string' },
        help: { type: 'boolean', default: false },
      },
    }));
  } catch (error) {
    console.error(`${error.message}\n${usage}`);
    process.exit(2);
  }
  if (values.help || !values.cert || !values.key) {
    console.error(usage);
    process.exit(values.help ? 0 : 2);
  }
  const agent = new URL(values.agent);
  const options = {
    agent,
    cert: readFileSync(values.cert),
    key: readFileSync(values.key),
    listen: values.listen,
    port: Number(values.port),
    address: values.address ?? agent.hostname.replace(/^\[|\]$/g, ''),
    webtransportPort: values['webtransport-port'] ? Number(values['webtransport-port']) : undefined,
  };
  const server = await startConsole(options);
  const { address, port } = server.address();
  const host = address.includes(':') ? `[${address}]` : address;
  const loopback = /^127\.|^::1$/.test(address);
  console.log(`Open http://${host}:${port}/ in Chromium, Chrome or Firefox (the console; agent ${agent.origin})`);
  console.log(loopback
    ? 'It listens on loopback only: whoever reaches it can start sessions with its client certificate.'
    : `WARNING: it listens on ${address}: anyone who reaches it can start sessions with its client certificate.`);
  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (process.argv[1] && import.meta.url === pathToFileURL(path.resolve(process.argv[1])).href) main();
