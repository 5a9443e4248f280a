// Writes endpoint_urls.jsonl: for each base URL of ENDPOINTS, the parts that
// the endpoint checks of a provider connection read, as Node's URL gives
// them, and the verdict those checks reach from them:
//   "invalid"  the text does not parse as an absolute URL
//   "form"     not http(s), no host, credentials, a query or a fragment
//              (an empty "?" or "#" counts)
//   "remote"   plain http to a host other than localhost, 127.0.0.1, [::1]
//   "ok"
//
//   node brask/config/tests/data/endpoint_urls.mjs
//
// Commit the output; the C++ test reads it and checks its own verdicts.
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const ENDPOINTS = [
  '', '   ', 'not a url', '/v1', 'https://', 'http://',
  'https://api.example.com/v1', 'https://api.example.com/v1/', 'https://api.example.com/v1///',
  'https://10.0.0.8/v1/', 'https://10.0.0.8:8443/v1',
  'http://localhost:11434', 'http://localhost', 'HTTP://LOCALHOST:8080/v1', 'http://LocalHost./v1',
  'http://127.0.0.1:1234/v1', 'http://127.1:1234/v1', 'http://0x7f.0.0.1/v1', 'http://2130706433/v1',
  'http://127.0.0.2/v1', 'http://[::1]:8080/v1', 'http://[0::1]/v1', 'http://[0:0:0:0:0:0:0:1]:9/v1',
  'http://[::ffff:127.0.0.1]/v1', 'http://192.168.1.20:8080/v1', 'http://example.com/v1',
  'http://localhost.example.com/v1',
  'https://user@api.example.com/v1', 'https://:secret@api.example.com/v1', 'https://user:pw@api.example.com/v1',
  'https://@api.example.com/v1', 'https://api.example.com/v1?', 'https://api.example.com/v1?a=1',
  'https://api.example.com/v1#', 'https://api.example.com/v1#top', 'http://localhost:8080/v1?#',
  'ftp://files.example.com/v1', 'ws://localhost/v1', 'file:///tmp/socket', 'data:text/plain,x',
  'mailto:user@example.com', 'https://api.example.com:99999/v1', 'https://exa mple.com/v1',
  ' https://api.example.com/v1 ', 'https://api.example.com/v1\t', 'HTTPS://API.EXAMPLE.COM/V1',
  'https://bücher.example/v1',
];

const here = dirname(fileURLToPath(import.meta.url));
const local = new Set(['localhost', '127.0.0.1', '[::1]']);
const out = [];
for (const input of ENDPOINTS) {
  const record = { input };
  let url;
  try {
    url = new URL(input);
  } catch (e) {
    if (e.code !== 'ERR_INVALID_URL') throw e;
    out.push(JSON.stringify({ ...record, verdict: 'invalid' }));
    continue;
  }
  const beforeHash = url.href.split('#')[0];
  Object.assign(record, {
    protocol: url.protocol, hostname: url.hostname, username: url.username, password: url.password,
    query: beforeHash.includes('?'), fragment: url.href.includes('#'),
  });
  const scheme = url.protocol.slice(0, -1);
  if ((scheme !== 'http' && scheme !== 'https') || url.hostname === '' || url.username !== '' ||
      url.password !== '' || record.query || record.fragment) {
    record.verdict = 'form';
  } else if (scheme === 'http' && !local.has(url.hostname)) {
    record.verdict = 'remote';
  } else {
    record.verdict = 'ok';
  }
  out.push(JSON.stringify(record));
}
writeFileSync(join(here, 'endpoint_urls.jsonl'), out.join('\n') + '\n');
console.log(`${out.length} endpoints written (node ${process.version})`);
