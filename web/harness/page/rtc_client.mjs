// The test page's WebRTC sessions, kept by name: the page offers (receive-only video,
// the "input" and "file_transfer" channels), the agent's answer comes from POST /start.
import * as cbor from '../../lib/cbor.mjs';
import { within } from '../../lib/wait.mjs';

/** @type {Map<string, {pc: RTCPeerConnection, input: RTCDataChannel, files: RTCDataChannel, video: HTMLVideoElement,
 *   messages: any[], waiters: Function[], closed: boolean}>} */
const sessions = new Map();

function get(name) {
  const session = sessions.get(name);
  if (!session) throw new Error(`no WebRTC session named ${name}`);
  return session;
}

// Creates the peer connection and returns its offer with every candidate (the agent
// takes none later).
export async function offer(name, timeoutMs = 10000) {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', { direction: 'recvonly' });
  const input = pc.createDataChannel('input');
  input.binaryType = 'arraybuffer';
  const files = pc.createDataChannel('file_transfer');
  const video = document.createElement('video');
  video.muted = true;
  video.autoplay = true;
  video.playsInline = true;
  document.body.append(video);
  pc.ontrack = (event) => { video.srcObject = new MediaStream([event.track]); };
  const session = { pc, input, files, video, messages: [], waiters: [], closed: false };
  input.onmessage = (event) => {
    session.messages.push(cbor.decode(new Uint8Array(event.data)));
    session.waiters.splice(0).forEach((wake) => wake());
  };
  input.onclose = () => {
    session.closed = true;
    session.waiters.splice(0).forEach((wake) => wake());
  };
  sessions.set(name, session);
  await pc.setLocalDescription(await pc.createOffer());
  await within(timeoutMs, new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') resolve();
    pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve());
  }), 'ICE gathering');
  return pc.localDescription.sdp;
}

// Applies the agent's answer; resolves once the connection and the input channel are open.
export async function answer(name, sdp, timeoutMs = 15000) {
  const { pc, input } = get(name);
  await pc.setRemoteDescription({ type: 'answer', sdp });
  await within(timeoutMs, new Promise((resolve, reject) => {
    const check = () => {
      if (pc.connectionState === 'connected' && input.readyState === 'open') resolve();
      if (pc.connectionState === 'failed') reject(new Error('connection failed'));
    };
    pc.addEventListener('connectionstatechange', check);
    input.addEventListener('open', check);
    check();
  }), 'the WebRTC connection');
}

export function send(name, event) {
  get(name).input.send(cbor.encode(event));
}

export function sendRaw(name, bytes) {
  get(name).input.send(new Uint8Array(bytes));
}

// The next desktop message of type `type` (skipping others), or null once the channel closed.
export async function receive(name, type, timeoutMs = 10000) {
  const session = get(name);
  return within(timeoutMs, (async () => {
    for (;;) {
      const index = session.messages.findIndex((m) => !type || m.type === type);
      if (index >= 0) return session.messages.splice(index, 1)[0];
      if (session.closed) return null;
      await new Promise((resolve) => session.waiters.push(resolve));
    }
  })(), `a ${type ?? 'desktop'} message`);
}

// Sends `text` as a text message on the file transfer channel.
export function sendFileText(name, text) {
  get(name).files.send(text);
}

// One file operation on a "file_transfer" channel of its own: `request` as one binary CBOR
// message, then a message of each of `pieceSizes` bytes (filled with `fill`), sent once
// the agent's reply has arrived. Resolves with the agent's messages once it closes the
// channel: decoded, except a download's bytes, given as {bytes: length}.
export async function fileOperation(name, request, pieceSizes = [], fill = 0x61, timeoutMs = 15000) {
  const channel = get(name).pc.createDataChannel('file_transfer');
  channel.binaryType = 'arraybuffer';
  const received = [];
  return within(timeoutMs, new Promise((resolve, reject) => {
    channel.onopen = () => channel.send(cbor.encode(request));
    channel.onerror = (event) => reject(new Error(`the channel failed: ${event.error?.message}`));
    channel.onclose = () => resolve(received);
    channel.onmessage = ({ data }) => {
      const bytes = new Uint8Array(data);
      const fileBytes = request.type === 'file_download' && received.length > 0;
      received.push(fileBytes ? { bytes: bytes.length } : cbor.decode(bytes));
      if (received.length === 1) for (const size of pieceSizes) channel.send(new Uint8Array(size).fill(fill));
    };
  }), 'the file operation');
}

export function state(name) {
  const { pc, input, files } = get(name);
  return { connection: pc.connectionState, input: input.readyState, files: files.readyState };
}

// What the video receiver did, from getStats.
export async function videoStats(name) {
  const stats = await get(name).pc.getStats();
  for (const report of stats.values()) {
    if (report.type === 'inbound-rtp' && report.kind === 'video') {
      return {
        framesDecoded: report.framesDecoded ?? 0,
        keyFramesDecoded: report.keyFramesDecoded ?? 0,
        frameWidth: report.frameWidth,
        frameHeight: report.frameHeight,
        pliCount: report.pliCount ?? 0,
        firCount: report.firCount ?? 0,
        payloadType: stats.get(report.codecId)?.payloadType,
      };
    }
  }
  return { framesDecoded: 0 };
}

// The colour of the <video> at a quarter of its size, drawn to a canvas.
export function pixel(name) {
  const { video } = get(name);
  if (!video.videoWidth) return null;
  const canvas = document.createElement('canvas');
  canvas.width = video.videoWidth;
  canvas.height = video.videoHeight;
  const context = canvas.getContext('2d');
  context.drawImage(video, 0, 0);
  const [r, g, b] = context.getImageData(video.videoWidth >> 2, video.videoHeight >> 2, 1, 1).data;
  return { r, g, b, width: canvas.width, height: canvas.height };
}

export function close(name) {
  const session = sessions.get(name);
  if (!session) return;
  session.pc.close();
  session.video.remove();
  sessions.delete(name);
}
