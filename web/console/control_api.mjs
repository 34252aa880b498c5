// The agent's control API as a management client calls it.
import https from 'node:https';

// One call of the agent's control API with a client certificate: `options` holds `agent`
// (its base URL), `cert` and `key`. Resolves with {status, body}, body parsed when JSON.
export function controlApiCall(options, method, route, body) {
  const payload = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(route, options.agent), {
      method,
      cert: options.cert,
      key: options.key,
      // The agent's certificate is self-signed until a management system installs one.
      rejectUnauthorized: false,
      timeout: 10000,
      headers: payload ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) } : {},
    }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let parsed = text;
        if (/json/.test(res.headers['content-type'] ?? '')) {
          try {
            parsed = JSON.parse(text);
          } catch {
            // Passed on as text.
          }
        }
        resolve({ status: res.statusCode, body: parsed });
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('the agent did not answer within 10 s')));
    req.on('error', reject);
    req.end(payload);
  });
}
