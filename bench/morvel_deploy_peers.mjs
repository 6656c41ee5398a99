// The npm peers of the deployment benchmarks, printing one JSON object of rates:
// "eventstream" decodes the Bedrock body in RUDIVIR_BENCH_INPUT with @smithy/eventstream-codec
// (then the payload JSON, the base64 "bytes" member and its UTF-8 text), bodies per second;
// "urls" judges every URL of the list in RUDIVIR_BENCH_INPUT as the endpoint address policy
// does, with whatwg-url and ipaddr.js, URLs per second.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(process.env.RUDIVIR_TESTS_DIR + '/package.json');
const mode = process.argv[2];
const input = readFileSync(process.env.RUDIVIR_BENCH_INPUT);

function timed(work) {
  let n = 0;
  const start = performance.now();
  while (performance.now() - start < 2000) {
    work();
    n += 1;
  }
  return n / ((performance.now() - start) / 1000);
}

if (mode === 'eventstream') {
  const { EventStreamCodec } = require('@smithy/eventstream-codec');
  const { toUtf8, fromUtf8 } = require('@smithy/util-utf8');
  const body = new Uint8Array(input);
  const decoder = new TextDecoder('utf-8', { fatal: true });
  const view = new DataView(body.buffer, body.byteOffset, body.byteLength);
  const rate = timed(() => {
    // The codec decodes one whole message at a time: frames are split by their length
    // prefix, as the SDK's chunked stream does before it.
    const codec = new EventStreamCodec(toUtf8, fromUtf8);
    const texts = [];
    for (let offset = 0; offset < body.byteLength;) {
      const total = view.getUint32(offset);
      const message = codec.decode(body.subarray(offset, offset + total));
      const payload = JSON.parse(toUtf8(message.body));
      texts.push(decoder.decode(Buffer.from(payload.bytes, 'base64')));
      offset += total;
    }
    if (texts.length === 0) throw new Error('no frames');
  });
  process.stdout.write(JSON.stringify({ eventstream: rate }));
} else if (mode === 'urls') {
  const { URL } = require('whatwg-url');
  const ipaddr = require('ipaddr.js');
  const urls = input.toString('utf8').split('\n').filter((line) => line.length > 0);
  const markers = ['metadata.google.', '100.100.100.200', 'metadata.internal', '[::ffff:a9fe'];
  const blocked4 = [['0.0.0.0', 8], ['10.0.0.0', 8], ['100.64.0.0', 10], ['127.0.0.0', 8], ['169.254.0.0', 16],
    ['172.16.0.0', 12], ['192.0.0.0', 24], ['192.168.0.0', 16], ['198.18.0.0', 15], ['224.0.0.0', 4],
    ['255.255.255.255', 32]].map(([a, bits]) => [ipaddr.parse(a), bits]);
  const blocked6 = [['::1', 128], ['::', 128], ['fc00::', 7], ['fe80::', 10], ['fec0::', 10], ['ff00::', 8]]
    .map(([a, bits]) => [ipaddr.parse(a), bits]);
  const privateHost = (host) => {
    const bare = host.startsWith('[') ? host.slice(1, -1) : host;
    if (ipaddr.isValid(bare)) {
      let address = ipaddr.parse(bare);
      if (address.kind() === 'ipv6' && address.isIPv4MappedAddress()) address = address.toIPv4Address();
      const table = address.kind() === 'ipv4' ? blocked4 : blocked6;
      return table.some(([range, bits]) => address.match(range, bits));
    }
    const name = host.toLowerCase().replace(/\.$/, '');
    return name === 'localhost' || name.endsWith('.localhost');
  };
  const judge = (text) => {
    const lower = text.toLowerCase();
    for (const marker of markers) if (lower.includes(marker)) return 'metadata';
    let url;
    try {
      url = new URL(text);
    } catch {
      return 'invalid';
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') return 'scheme';
    if (url.hostname === '') return 'nohost';
    if (privateHost(url.hostname)) return 'private';
    return url.href;
  };
  let accepted = 0;
  const rate = timed(() => {
    accepted = 0;
    for (const text of urls) if (judge(text).includes('://')) accepted += 1;
  });
  process.stdout.write(JSON.stringify({ urls: rate * urls.length, accepted_fraction: accepted / urls.length }));
}
