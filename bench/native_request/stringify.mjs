// The peer of bench_native_request: parses the request once, then reports
// the best time of N runs of JSON.stringify over it, in nanoseconds.
// usage: node stringify.mjs <request.json> <runs>
import fs from 'node:fs';

const [file, runs] = process.argv.slice(2);
const text = fs.readFileSync(file, 'utf8');
const request = JSON.parse(text);
let best = Infinity;
let length = 0;
for (let i = 0; i < Number(runs); i++) {
  const start = process.hrtime.bigint();
  const out = JSON.stringify(request);
  const ns = Number(process.hrtime.bigint() - start);
  length = out.length;
  if (ns < best) best = ns;
}
if (length !== text.length) {
  console.error(`stringify wrote ${length} characters, the request has ${text.length}`);
  process.exit(1);
}
console.log(best);
