// bench_url against Node's built-in URL on the same work (every input of urltestdata.json), in
// rounds: the two run one after the other, the order rotating each round, and each round gives one
// ratio of our URLs per second to Node's. Prints the median and the range of the ratios.
//
// usage: node compare.mjs <bench_url> <urltestdata.json> [rounds] [seconds per run]
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [benchUrl, dataPath, roundsArg, secondsArg] = process.argv.slice(2);
if (!benchUrl || !dataPath) {
  console.error('usage: node compare.mjs <bench_url> <urltestdata.json> [rounds] [seconds per run]');
  process.exit(2);
}
const rounds = Number(roundsArg ?? 7);
const seconds = Number(secondsArg ?? 1);
const benchNode = join(dirname(fileURLToPath(import.meta.url)), 'bench_node.mjs');

function ours() {
  const out = execFileSync(benchUrl, ['--benchmark_filter=BM_UrlTestData',
    `--benchmark_min_time=${seconds}`, '--benchmark_format=json'], { encoding: 'utf8' });
  const run = JSON.parse(out).benchmarks.find((b) => b.name === 'BM_UrlTestData');
  return run.items_per_second;
}

function node() {
  const out = execFileSync(process.execPath, [benchNode, dataPath, String(seconds)],
    { encoding: 'utf8' });
  const match = / = ([0-9.]+) M URLs\/s/.exec(out);
  if (!match) throw new Error(`unexpected bench_node output: ${out}`);
  return Number(match[1]) * 1e6;
}

const ratios = [];
for (let round = 0; round < rounds; ++round) {
  const speed = {};
  for (const [name, run] of round % 2 === 0 ? [['ours', ours], ['node', node]]
    : [['node', node], ['ours', ours]]) {
    speed[name] = run();
  }
  ratios.push(speed.ours / speed.node);
  console.log(`round ${round + 1}: ours ${(speed.ours / 1e6).toFixed(3)} M URLs/s, node ` +
    `${(speed.node / 1e6).toFixed(3)} M URLs/s, ratio ${(speed.ours / speed.node).toFixed(2)}`);
}
ratios.sort((a, b) => a - b);
const median = ratios[Math.floor(ratios.length / 2)];
console.log(`url bench: ours / node = ${median.toFixed(2)} (median of ${rounds} rounds, ` +
  `min ${ratios[0].toFixed(2)}, max ${ratios[ratios.length - 1].toFixed(2)})`);
