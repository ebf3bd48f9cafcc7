// Node's built-in URL as a second oracle: a few thousand generated inputs (fixed seed) go through
// our parser (url-oracle-cli) and through `new URL`, and every part the URL API shows is compared.
//
// usage: node oracle.mjs <url-oracle-cli> [urltestdata.json]
//
// Differences are allowed only when one of the documented explanations below matches; anything
// else fails the test and is printed. URL_ORACLE_VERBOSE=1 prints the explained ones too.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';

const [cli, dataPath] = process.argv.slice(2);
if (!cli) {
  console.error('usage: node oracle.mjs <url-oracle-cli> [urltestdata.json]');
  process.exit(2);
}

const COUNT = 4000;
const SEED = 0x7015a4e;
const FIELDS = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port',
  'pathname', 'search', 'hash'];

// mulberry32: small, deterministic, good enough to spread the cases.
function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = mulberry32(SEED);
const pick = (list) => list[Math.floor(rand() * list.length)];
const chance = (p) => rand() < p;
const between = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));

const SCHEMES = ['http', 'https', 'HTTPS', 'ws', 'wss', 'ftp', 'file', 'FILE', 'blob', 'mailto',
  'sc', 'data', 'javascript', 'web+demo', 'a1.b-c+d', 'h%74tp', '1http', ''];
const AFTER_SCHEME = ['', '/', '//', '///', '\\\\', '/\\', '////'];
const USERINFO = ['', '', '', 'user@', 'user:pass@', ':@', '@', 'u%40:p@', 'us er:pa ss@',
  'a:b:c@', 'ü:é@', '@@', 'user:@'];
const HOSTS = ['example.com', 'EXAMPLE.COM', 'example.com.', 'a.b.c', 'localhost', 'LOCALHOST',
  '127.0.0.1', '0x7f.1', '0177.0.0.1', '4294967295', '4294967296', '1.2.3.4.5', '256.1',
  '0x100000000', '1.0x', '09', '1.2.3.09', '[::1]', '[::]', '[1:2:3:4:5:6:7:8]', '[1::2:0:0:3]',
  '[::ffff:192.168.0.1]', '[1:2:3:4:5:6:1.2.3.4]', '[::1', '[:1]', '[1:2::3::4]', '[0:0::1]',
  'xn--zca.com', 'XN--ZCA.com', 'bücher.de', 'ＥＸＡＭＰＬＥ.com', 'a b', 'a%20b', '%41.com',
  'ex%2eample', 'a^b', 'a|b', 'a<b', 'a_b', 'a$b', '', 'C:', 'c|', '%zz', 'exa%23mple', 'faß.de',
  '日本.jp', 'a..b', '.', '..', 'a.0x', 'a.09', 'x.1.2', '☃.com', 'a†--.com', 'ש.a', '1.ש',
  'نامه\u200cای.com'];
const PORTS = ['', '', '', ':', ':80', ':443', ':0', ':65535', ':65536', ':08', ':1a', ':21',
  ':99999999999'];
const SEGMENTS = ['', 'a', 'b c', '.', '..', '%2e', '%2E%2e', '.%2e', 'C:', 'c|', 'ä', '%zz', '%41',
  '"', '<>', '^', '`', '{}', '|', "'", 'x y', '\t', '\n', '\u0000', '\u007f', '😀', '\ufffd', '%00',
  '@', ':', ';', '=', '[]'];
const QUERIES = ['', '', '?', '?a=b', "?a'b", '?a b', '?ä', '?%zz', '?#', '?"<>`', '??', '?a\\b'];
const FRAGMENTS = ['', '', '#', '#a', '#a b', '#ä', '#<>`"', '##', '#%zz', '#?'];
const RELATIVE = ['', '?x', '#y', 'a', '../a', './/b', '/x', '//host/x', '\\\\host\\x', 'c:/x',
  '/c:/x', '..\\..', '%2e%2e/x', 'http:foo', 'https:\\\\x', 'file:x', 'sc:x', '///x', ':x', 'a:b',
  '.', '..', '/..//x', 'c|', '?', '#'];
const BASES = ['http://example.org/foo/bar', 'https://example.com/a/b?q#f', 'file:///C:/dir/file',
  'file://host/share/x', 'file:///', 'sc://h/p/q', 'sc:opaque', 'sc:/p/q', 'about:blank',
  'blob:https://a/b', 'https://user:pw@h:8080/x/y/z'];
const ALPHABET = [...Array.from({ length: 95 }, (_, i) => String.fromCharCode(32 + i)),
  '\t', '\n', '\r', '\u0000', '\u001f', '\u007f', '\u00a0', 'é', 'ß', '\u00ad', '\u200d', '☃',
  '\ufffd', '𝔘', 'ｅ', '．', '。', '/', '/', '\\', ':', '@', '%', '.', '?', '#', '[', ']'];

const seedInputs = [];
const seedBases = [...BASES];
if (dataPath && existsSync(dataPath)) {
  for (const c of JSON.parse(readFileSync(dataPath, 'utf8'))) {
    if (typeof c !== 'object') continue;
    seedInputs.push(c.input);
    if (c.base) seedBases.push(c.base);
  }
}

function composeAbsolute() {
  let path = '';
  for (let i = between(0, 4); i > 0; --i) path += (chance(0.85) ? '/' : '\\') + pick(SEGMENTS);
  const scheme = pick(SCHEMES);
  return (chance(0.05) ? pick([' ', '\u0001', '\t', '\u0000 ']) : '') + scheme +
    (scheme || chance(0.5) ? ':' : '') + pick(AFTER_SCHEME) + pick(USERINFO) + pick(HOSTS) +
    pick(PORTS) + path + pick(QUERIES) + pick(FRAGMENTS) + (chance(0.05) ? pick([' ', '\n']) : '');
}

function mutate(s) {
  const chars = Array.from(s);
  for (let n = between(1, 3); n > 0; --n) {
    const at = between(0, chars.length);
    switch (between(0, 4)) {
      case 0: chars.splice(at, 0, pick(ALPHABET)); break;
      case 1: chars.splice(at, 1); break;
      case 2: chars.splice(at, 1, pick(ALPHABET)); break;
      case 3: chars.splice(at, 0, ...chars.slice(at, at + between(1, 6))); break;
      default: {
        const end = at + between(1, 8);
        for (let i = at; i < end && i < chars.length; ++i) {
          chars[i] = chance(0.5) ? chars[i].toUpperCase() : chars[i].toLowerCase();
        }
      }
    }
  }
  return chars.join('');
}

function generate() {
  const seen = new Set();
  const cases = [];
  while (cases.length < COUNT) {
    let input;
    let base = null;
    const r = rand();
    if (r < 0.35) {
      input = composeAbsolute();
    } else if (r < 0.6) {
      input = seedInputs.length ? mutate(pick(seedInputs)) : mutate(composeAbsolute());
    } else if (r < 0.75) {
      input = mutate(composeAbsolute());
    } else {
      input = chance(0.5) ? pick(RELATIVE) + pick(SEGMENTS) + pick(QUERIES) : mutate(pick(RELATIVE));
      base = chance(0.3) && seedBases.length > BASES.length ? pick(seedBases) : pick(BASES);
    }
    input = input.toWellFormed();  // the URL API sees scalar values only
    const key = JSON.stringify([input, base]);
    if (seen.has(key)) continue;
    seen.add(key);
    cases.push([input, base]);
  }
  return cases;
}

function parseWithNode(input, base) {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    const out = { ok: true };
    for (const f of FIELDS) out[f] = url[f];
    return out;
  } catch {
    return { ok: false };
  }
}

const nonAscii = (s) => /[^\x00-\x7f]/.test(s);
const decodedNonAscii = (s) => nonAscii(s) || /%[89a-fA-F][0-9a-fA-F]/i.test(s);
const punycodeLabel = (host) => /(^|\.)xn--/.test(host);
const sameExcept = (ours, node, fields) => FIELDS.every((f) => fields.includes(f) || ours[f] === node[f]);
const hasOpaquePath = (href) => {
  try {
    const url = new URL(href);
    return url.host === '' && !url.pathname.startsWith('/') && !href.startsWith(`${url.protocol}//`);
  } catch {
    return false;
  }
};

// Explanations for differences, each checked against the case; the first that matches wins. Node
// 20 carries ada 2.9, which predates some recent changes to the URL Standard that our parser and
// the web-platform-tests data follow; and Node's IDNA is not ICU.
const EXPLANATIONS = [
  {
    name: 'idna-library',
    why: 'a host with non-ASCII code points: we convert it with ICU and the UTS #46 mappings of ' +
      "Unicode 17; Node 20's ada has its own UTS #46 code with tables before 15.1 (\u1E9E still " +
      'becomes "ss") and applies the bidi rule only to labels with right-to-left text ("1.\u05E9" ' +
      'parses). Only the host may differ, or whether it parses at all.',
    test: (input, base, ours, node) => {
      if (!decodedNonAscii(input)) return false;
      if (!ours.ok) return node.ok && punycodeLabel(node.hostname);
      if (!node.ok) return punycodeLabel(ours.hostname);
      return sameExcept(ours, node, ['href', 'origin', 'host', 'hostname']) &&
        (punycodeLabel(ours.hostname) || punycodeLabel(node.hostname));
    },
  },
  {
    name: 'ascii-domain-lowercased',
    why: 'an ASCII domain with a label starting "xn--" that is not valid Punycode: the URL ' +
      'Standard now only lower-cases an ASCII domain (toascii.json: "xn--a" stays "xn--a"); ada ' +
      '2.9 still runs it through ToASCII and fails',
    test: (input, base, ours, node) => ours.ok && !node.ok && !nonAscii(ours.hostname) &&
      punycodeLabel(ours.hostname),
  },
  {
    name: 'path-caret-encoded',
    why: 'U+005E (^) joined the path percent-encode set; ada 2.9 leaves it as it is',
    test: (input, base, ours, node) => ours.ok && node.ok && ours.pathname.includes('%5E') &&
      sameExcept(ours, node, ['href', 'pathname']) &&
      ours.href.replaceAll('%5E', '^') === node.href.replaceAll('%5E', '^') &&
      ours.pathname.replaceAll('%5E', '^') === node.pathname.replaceAll('%5E', '^'),
  },
  {
    name: 'opaque-path-space',
    why: 'a space that ends an opaque path before a query or fragment is now encoded as %20, so ' +
      'the path can never end in a space; ada 2.9 keeps the space',
    test: (input, base, ours, node) => ours.ok && node.ok && ours.pathname.endsWith('%20') &&
      sameExcept(ours, node, ['href', 'pathname']) &&
      node.pathname === `${ours.pathname.slice(0, -3)} ` &&
      node.href === ours.href.replace(`${ours.pathname}`, node.pathname),
  },
  {
    name: 'non-special-trailing-dot-dot',
    why: 'a path that ends in a double-dot segment keeps an empty last segment ("/usr/.." gives ' +
      '"/"); ada 2.9 sometimes drops it in a non-special URL and leaves an empty path',
    test: (input, base, ours, node) => ours.ok && node.ok &&
      !['http:', 'https:', 'ws:', 'wss:', 'ftp:', 'file:'].includes(ours.protocol) &&
      /(^|[/\\])(\.|%2e)(\.|%2e)$/i.test(input.split(/[?#]/)[0].replace(/[\t\n\r]/g, '').trim()) &&
      ours.pathname === `${node.pathname}/` && ours.href.length === node.href.length + 1 &&
      sameExcept(ours, node, ['href', 'pathname']),
  },
  {
    name: 'opaque-base-relative',
    why: 'a relative reference that is not a bare fragment cannot resolve against a base with an ' +
      'opaque path; ada 2.9 resolves it when it contains "#" ("x#y" against "about:blank")',
    test: (input, base, ours, node) => !ours.ok && node.ok && base !== null && hasOpaquePath(base) &&
      input.includes('#') && !input.replace(/^[\x00-\x20]+/, '').startsWith('#'),
  },
];

const cases = generate();
const run = spawnSync(cli, [], {
  input: cases.map((c) => JSON.stringify(c)).join('\n') + '\n',
  maxBuffer: 256 * 1024 * 1024,
  encoding: 'utf8',
});
if (run.status !== 0) {
  console.error(`url-oracle-cli failed (status ${run.status}): ${run.stderr}`);
  process.exit(1);
}
const replies = run.stdout.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
if (replies.length !== cases.length) {
  console.error(`url-oracle-cli answered ${replies.length} of ${cases.length} cases`);
  process.exit(1);
}

const explained = new Map();
const unexplained = [];
let same = 0;
cases.forEach(([input, base], i) => {
  const ours = replies[i];
  const node = parseWithNode(input, base);
  const differs = ours.ok !== node.ok || (ours.ok && FIELDS.some((f) => ours[f] !== node[f]));
  if (!differs) {
    ++same;
    return;
  }
  const explanation = EXPLANATIONS.find((e) => e.test(input, base, ours, node));
  if (explanation) {
    explained.set(explanation.name, (explained.get(explanation.name) ?? 0) + 1);
    if (process.env.URL_ORACLE_VERBOSE) {
      console.log(JSON.stringify({ explanation: explanation.name, input, base, ours, node }));
    }
  } else {
    unexplained.push({ input, base, ours, node });
  }
});

const summary = [...explained].map(([name, n]) => `${name} ${n}`).join(', ') || 'none';
console.log(`url oracle: ${cases.length} inputs, ${same} same as Node, explained differences: ` +
  `${summary}, unexplained: ${unexplained.length}`);
for (const d of unexplained.slice(0, 25)) {
  console.log(JSON.stringify(d));
}
process.exit(unexplained.length === 0 ? 0 : 1);
