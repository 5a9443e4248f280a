// The peer of bench_url: Node's built-in URL over the same urls.txt, for a
// ratio taken in one run (see compare.sh). Prints URLs per second.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const urls = readFileSync(join(here, 'urls.txt'), 'utf8').split('\n').filter(l => l !== '');
let sink = 0;
const round = () => {
  for (const u of urls) {
    try { sink += new URL(u).href.length; } catch { sink += 1; }
  }
};
for (let i = 0; i < 2000; ++i) round();  // warm up the JIT
const start = process.hrtime.bigint();
let rounds = 0;
while (process.hrtime.bigint() - start < 2_000_000_000n) { round(); ++rounds; }
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
console.log(JSON.stringify({ urls_per_second: (rounds * urls.length) / seconds, sink }));
