// The level meter: dBFS values of known signals, windows that do not depend
// on how the stream is cut, and the recorder's opt-in "levels" event.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { LevelMeter, silenceDb, startRecorder } from '../dist/esm/index.js';
import { readyLine, standIn, started, tempDir, until } from './support.mjs';

// Interleaved s16le of the given channels (arrays of sample values).
function interleave(...channels) {
    const frames = channels[0].length;
    const bytes = Buffer.alloc(frames * channels.length * 2);
    for (let i = 0; i < frames; i++) {
        for (const [c, samples] of channels.entries()) bytes.writeInt16LE(samples[i], 2 * (i * channels.length + c));
    }
    return bytes;
}

function measure(pcm, channels, windowFrames, pieces = [pcm]) {
    const out = [];
    const meter = new LevelMeter(channels, windowFrames, (levels) => out.push(levels));
    for (const piece of pieces) meter.push(piece);
    meter.flush();
    return out;
}

// To 0.01 dB (and -0 as 0).
const round = (levels) => levels.map((level) => [level.peakDb, level.rmsDb].map((db) => Number(db.toFixed(2)) + 0));
const window = 4800;
const filled = (value) => new Array(window).fill(value);

describe('levels', () => {
    test('known signals read their dBFS, each channel on its own', () => {
        const sine = Array.from({ length: window }, (_, i) => Math.round(32767 * Math.sin((2 * Math.PI * i) / 48)));
        const oneBit = filled(0);
        oneBit[1234] = 1;
        const cases = [
            ['digital silence', filled(0), [silenceDb, silenceDb]],
            ['negative full scale', filled(-32768), [0, 0]],
            ['half scale', filled(16384), [-6.02, -6.02]],
            ['full-scale sine', sine, [0, -3.01]],
            // A single step of the smallest size: its peak, and an RMS below the floor.
            ['one sample of 1', oneBit, [-90.31, silenceDb]],
        ];
        for (const [name, left, expected] of cases) {
            const [levels, ...more] = measure(interleave(left, filled(0)), 2, window);
            assert.equal(more.length, 0, name);
            assert.deepEqual([levels.startFrame, levels.frames], [0, window], name);
            assert.deepEqual(round(levels.channels), [expected, [silenceDb, silenceDb]], name);
        }
    });

    test('windows fall on the same frames however the stream is cut, at odd offsets too', () => {
        // Three channels of noise at different levels, 2.4 windows long.
        const frames = Math.round(2.4 * window);
        const noise = (scale) => Array.from({ length: frames }, () => Math.round(scale * (2 * Math.random() - 1)));
        const channels = [noise(32767), noise(1000), noise(3)];
        const pcm = interleave(...channels);
        // Computed window by window from the samples themselves.
        const expected = [];
        for (let start = 0; start < frames; start += window) {
            const count = Math.min(window, frames - start);
            expected.push({
                startFrame: start,
                frames: count,
                channels: channels.map((samples) => {
                    const part = samples.slice(start, start + count);
                    const peak = Math.max(...part.map(Math.abs));
                    const meanSquare = part.reduce((sum, s) => sum + s * s, 0) / count;
                    return {
                        peakDb: Math.max(silenceDb, 20 * Math.log10(peak / 32768)),
                        rmsDb: Math.max(silenceDb, 10 * Math.log10(meanSquare / 32768 ** 2)),
                    };
                }),
            });
        }
        const cut = (sizes, odd) => {
            const pieces = [];
            for (let at = 0, i = 0; at < frames; i++) {
                const take = Math.min(sizes[i % sizes.length], frames - at);
                const piece = pcm.subarray(6 * at, 6 * (at + take));
                if (odd) {
                    const shifted = Buffer.alloc(piece.length + 1);
                    piece.copy(shifted, 1);
                    pieces.push(shifted.subarray(1));
                } else {
                    pieces.push(piece);
                }
                at += take;
            }
            return pieces;
        };
        for (const [name, pieces] of [
            ['one chunk', [pcm]],
            ['frame by frame and in odd sizes', cut([1, 7, 4799, 4801, 333], false)],
            ['at odd byte offsets', cut([1000, 1, 5000], true)],
        ]) {
            const got = measure(pcm, 3, window, pieces);
            assert.equal(got.length, expected.length, name);
            got.forEach((levels, i) => {
                assert.deepEqual(
                    [levels.startFrame, levels.frames],
                    [expected[i].startFrame, expected[i].frames],
                    name,
                );
                levels.channels.forEach((level, c) => {
                    const want = expected[i].channels[c];
                    assert.ok(Math.abs(level.peakDb - want.peakDb) < 1e-9, `${name}: window ${i} channel ${c} peak`);
                    assert.ok(Math.abs(level.rmsDb - want.rmsDb) < 1e-9, `${name}: window ${i} channel ${c} RMS`);
                });
            });
        }
    });

    test('the recorder emits "levels" only when asked, on windows of stream time', async (t) => {
        const dir = tempDir(t);
        // 0.25 s at 48 kHz, the microphone at half scale and the system
        // audio silent, written in pieces that cut frames.
        const pcm = interleave(new Array(12000).fill(16384), new Array(12000).fill(0));
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)});
            const pcm = Buffer.from(${JSON.stringify(pcm.toString('base64'))}, 'base64');
            for (const [from, to] of [[0, 3], [3, 20001], [20001, pcm.length]]) { await out(pcm.subarray(from, to)); await sleep(20); }
            await stdinEnded; await err('{"event":"stopped"}\\n'); process.exit(0);`,
        );
        for (const [options, windows] of [
            [
                { levelsIntervalMs: 100 },
                [
                    [0, 4800],
                    [4800, 4800],
                    [9600, 2400],
                ],
            ],
            [{}, []],
        ]) {
            const recorder = await started(t, startRecorder({ binary, ...options }));
            const got = [];
            recorder.on('levels', (levels) => got.push(levels));
            let bytes = 0;
            recorder.pcm.on('data', (chunk) => (bytes += chunk.length));
            await until(() => bytes === pcm.length, 20000, 'all PCM');
            await recorder.stop();
            assert.deepEqual(
                got.map((levels) => [levels.startFrame, levels.frames]),
                windows,
            );
            for (const levels of got)
                assert.deepEqual(round(levels.channels), [
                    [-6.02, -6.02],
                    [silenceDb, silenceDb],
                ]);
        }
    });

    test('an interval outside 10 to 10000 ms is refused before anything starts', async () => {
        for (const levelsIntervalMs of [0, 9.9, 10001, NaN, Infinity, '100']) {
            await assert.rejects(
                startRecorder({ binary: '/nonexistent', levelsIntervalMs }),
                RangeError,
                String(levelsIntervalMs),
            );
        }
        assert.throws(() => new LevelMeter(2, 0, () => {}), RangeError);
        assert.throws(() => new LevelMeter(0, 4800, () => {}), RangeError);
    });
});
