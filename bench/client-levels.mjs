#!/usr/bin/env node
// The cost of the client's "levels" event: a minute of 48 kHz stereo s16le
// through the level meter (100 ms windows), in the 64 KiB reads a pipe
// delivers, against a plain copy of the same bytes. Prints the median of
// several rounds; asserts nothing. Needs the client built (client/dist).
//   node bench/client-levels.mjs [rounds]
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const { LevelMeter } = await import(path.join(root, 'client', 'dist', 'esm', 'index.js'));

const rate = 48000;
const channels = 2;
const rounds = Number(process.argv[2] ?? 15);
const pcm = Buffer.alloc(60 * rate * channels * 2);
for (let i = 0; i < pcm.length / 2; i++) {
    pcm.writeInt16LE(Math.round(16000 * Math.sin(i * 0.01) + 1000 * (Math.random() - 0.5)), 2 * i);
}
const read = 65536;
const chunks = [];
for (let at = 0; at < pcm.length; at += read) chunks.push(pcm.subarray(at, Math.min(at + read, pcm.length)));
// The same bytes at an odd offset, where a pipe's chunks may start.
const odd = Buffer.alloc(pcm.length + 1);
pcm.copy(odd, 1);
const oddChunks = chunks.map((chunk) => odd.subarray(chunk.byteOffset + 1, chunk.byteOffset + 1 + chunk.length));

function median(run) {
    const times = [];
    for (let i = 0; i < rounds; i++) {
        const start = performance.now();
        run();
        times.push(performance.now() - start);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
}

let windows = 0;
const copy = median(() => {
    for (const chunk of chunks) Buffer.from(chunk);
});
const meter = (list) => () => {
    const levels = LevelMeter.forInterval(channels, rate, 100, () => windows++);
    for (const chunk of list) levels.push(chunk);
    levels.flush();
};
const aligned = median(meter(chunks));
const unaligned = median(meter(oddChunks));
console.log(`a minute of ${rate} Hz stereo s16le, ${chunks.length} reads of 64 KiB, median of ${rounds} rounds:`);
console.log(`  plain copy                 ${copy.toFixed(2)} ms`);
console.log(`  levels, 100 ms windows     ${aligned.toFixed(2)} ms (${windows / (2 * rounds)} windows a minute)`);
console.log(`  levels, odd byte offsets   ${unaligned.toFixed(2)} ms`);
