// Node's built-in URL on the same work as bench_url: every input of urltestdata.json, each with
// its base string. Prints URLs per second.  usage: node bench_node.mjs <urltestdata.json> [seconds]
import { readFileSync } from 'node:fs';

const [dataPath, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg ?? 3);
const cases = JSON.parse(readFileSync(dataPath, 'utf8')).filter((c) => typeof c === 'object');

function pass() {
  let parsed = 0;
  for (const c of cases) {
    try {
      const url = c.base === null ? new URL(c.input) : new URL(c.input, c.base);
      parsed += url.href.length > 0 ? 1 : 0;
    } catch {
      // a failure is a parse too
    }
  }
  return parsed;
}

for (let i = 0; i < 200; ++i) pass();  // warm up the JIT
let passes = 0;
const start = process.hrtime.bigint();
const end = start + BigInt(seconds * 1e9);
let now = start;
while (now < end) {
  pass();
  ++passes;
  now = process.hrtime.bigint();
}
const elapsed = Number(now - start) / 1e9;
const perSecond = (passes * cases.length) / elapsed;
console.log(`node ${process.versions.node} (ada ${process.versions.ada}): ` +
  `${cases.length} inputs x ${passes} passes in ${elapsed.toFixed(2)} s = ` +
  `${(perSecond / 1e6).toFixed(3)} M URLs/s`);
