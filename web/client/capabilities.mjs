// What this browser can play of what the agent sends, asked before it is offered or used:
// the H.264 profile of each colour space through WebCodecs, and H.264 in a WebRTC offer.

/** The codec string the agent sends for each colour space (its profile and level). */
export const colourSpaceCodecs = Object.freeze({
  yuv420: 'avc1.4d0028',
  yuv422: 'avc1.7a0028',
  yuv444: 'avc1.f40028',
});

/** @typedef {{supported: boolean, reason: string}} Support */

/** Names a colour space for people. @param {string} colourSpace */
export function colourSpaceLabel(colourSpace) {
  const labels = { yuv420: '4:2:0', yuv422: '4:2:2', yuv444: '4:4:4' };
  return labels[colourSpace] ?? colourSpace;
}

/**
 * Whether this browser decodes `codec` with WebCodecs, and if not, why in words a person
 * can act on.
 * @param {string} codec @returns {Promise<Support>}
 */
export async function decodable(codec) {
  if (typeof VideoDecoder === 'undefined') {
    return { supported: false, reason: 'this browser has no WebCodecs video decoder' };
  }
  try {
    const { supported } = await VideoDecoder.isConfigSupported({ codec, optimizeForLatency: true });
    return supported ? { supported: true, reason: '' } : { supported: false, reason: `this browser cannot decode ${codec}` };
  } catch (error) {
    return { supported: false, reason: `this browser cannot decode ${codec} (${error instanceof Error ? error.message : error})` };
  }
}

/** Each colour space's support. @returns {Promise<Record<string, Support>>} */
export async function colourSpaceSupport() {
  const entries = await Promise.all(Object.entries(colourSpaceCodecs)
    .map(async ([space, codec]) => /** @type {const} */ ([space, await decodable(codec)])));
  return Object.fromEntries(entries);
}

/** Whether an SDP offer offers H.264 video. @param {string} sdp */
export function offerCarriesH264(sdp) {
  return /^a=rtpmap:\d+ H264\/90000/im.test(sdp);
}

/**
 * Whether this browser's WebRTC offers can carry H.264 (some browsers only have it once a
 * separately downloaded plugin is installed). Without the capability query it is left to
 * the offer itself.
 * @returns {Support}
 */
export function webRtcH264Support() {
  if (typeof RTCPeerConnection === 'undefined') return { supported: false, reason: 'this browser has no WebRTC' };
  const codecs = typeof RTCRtpReceiver !== 'undefined' ? RTCRtpReceiver.getCapabilities?.('video')?.codecs : undefined;
  if (!codecs || codecs.some((codec) => codec.mimeType.toLowerCase() === 'video/h264')) return { supported: true, reason: '' };
  return { supported: false, reason: noH264 };
}

export const noH264 = 'this browser cannot receive H.264 over WebRTC (it may need its H.264 plugin); use WebTransport';
