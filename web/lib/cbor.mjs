// The part of CBOR the agent's messages use. Runs in the page and in Node alike.
// Objects encode as definite maps with text keys in property order, Uint8Array as a
// byte string, integers as (negative) unsigned integers. Floats and tags are refused.

function head(out, major, n) {
  const m = major << 5;
  if (n < 24) out.push(m | n);
  else if (n < 0x100) out.push(m | 24, n);
  else if (n < 0x10000) out.push(m | 25, n >> 8, n & 0xff);
  else if (n < 0x100000000) out.push(m | 26, (n >>> 24) & 0xff, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
  else {
    const big = BigInt(n);
    out.push(m | 27);
    for (let shift = 56n; shift >= 0n; shift -= 8n) out.push(Number((big >> shift) & 0xffn));
  }
}

function put(out, value) {
  if (value === null || value === undefined) out.push(0xf6);
  else if (value === false) out.push(0xf4);
  else if (value === true) out.push(0xf5);
  else if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) throw new Error(`cbor: not an integer: ${value}`);
    if (value >= 0) head(out, 0, value);
    else head(out, 1, -1 - value);
  } else if (typeof value === 'string') {
    const bytes = new TextEncoder().encode(value);
    head(out, 3, bytes.length);
    for (const b of bytes) out.push(b);
  } else if (value instanceof Uint8Array) {
    head(out, 2, value.length);
    for (const b of value) out.push(b);
  } else if (Array.isArray(value)) {
    head(out, 4, value.length);
    for (const item of value) put(out, item);
  } else if (typeof value === 'object') {
    const entries = Object.entries(value);
    head(out, 5, entries.length);
    for (const [key, item] of entries) {
      put(out, key);
      put(out, item);
    }
  } else {
    throw new Error(`cbor: cannot encode ${typeof value}`);
  }
}

export function encode(value) {
  const out = [];
  put(out, value);
  return Uint8Array.from(out);
}

class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.at = 0;
  }
  byte() {
    if (this.at >= this.bytes.length) throw new Error('cbor: truncated');
    return this.bytes[this.at++];
  }
  take(n) {
    if (this.at + n > this.bytes.length) throw new Error('cbor: truncated');
    const slice = this.bytes.slice(this.at, this.at + n);
    this.at += n;
    return slice;
  }
  // The argument of a head; null for an indefinite length.
  argument(info) {
    if (info < 24) return info;
    if (info === 31) return null;
    if (info > 27) throw new Error(`cbor: reserved additional information ${info}`);
    let n = 0n;
    for (let i = 0; i < 1 << (info - 24); i++) n = (n << 8n) | BigInt(this.byte());
    if (n > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error('cbor: integer beyond 2^53');
    return Number(n);
  }
  atBreak() {
    if (this.bytes[this.at] !== 0xff) return false;
    this.at++;
    return true;
  }
  item() {
    const initial = this.byte();
    const major = initial >> 5;
    const info = initial & 31;
    if (major === 7) {
      if (info === 20) return false;
      if (info === 21) return true;
      if (info === 22 || info === 23) return null;
      throw new Error(`cbor: unsupported simple value or float ${info}`);
    }
    const n = this.argument(info);
    switch (major) {
      case 0: return n;
      case 1: return -1 - n;
      case 2:
      case 3: {
        if (n === null) throw new Error('cbor: indefinite strings are not used');
        const bytes = this.take(n);
        return major === 2 ? bytes : new TextDecoder('utf-8', { fatal: true }).decode(bytes);
      }
      case 4: {
        const items = [];
        while (n === null ? !this.atBreak() : items.length < n) items.push(this.item());
        return items;
      }
      case 5: {
        const map = {};
        for (let i = 0; n === null ? !this.atBreak() : i < n; i++) {
          const key = this.item();
          map[key] = this.item();
        }
        return map;
      }
      default: throw new Error('cbor: tags are not used');
    }
  }
}

// One complete item; bytes after it are an error, as in the agent's decoders.
export function decode(bytes) {
  const reader = new Reader(bytes);
  const value = reader.item();
  if (reader.at !== bytes.length) throw new Error(`cbor: ${bytes.length - reader.at} bytes after the item`);
  return value;
}
