// The client against stand-in helpers that the tests write: the line
// protocol spoken badly on purpose, in ways the real helpers never do.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { getEventListeners } from 'node:events';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import {
    getNotificationSettings,
    HelperError,
    recordToWav,
    startRecorder,
    watchDesktopClicks,
    watchMicrophoneUse,
} from '../dist/esm/index.js';
import { clientDir, helpers, next, readyLine, standIn, started, tempDir, until, watched } from './support.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Stops like the recorder: "stopped" once standard input has ended.
const stopsOnEof = `await stdinEnded; await err('{"event":"stopped"}\\n'); process.exit(0);`;

describe('recorder lines and frames', () => {
    test('lines split across reads are put together, and PCM comes in whole frames', async (t) => {
        const dir = tempDir(t);
        // 25 frames whose bytes count up, written in pieces that cut frames.
        const binary = standIn(
            dir,
            'recorder',
            `
            for (const piece of [
                '{"event":"rea',
                'dy","sampleRate":16000,"chann',
                'els":2,"format":"s16le","chunkMs":50,"inputBufferChannels":[1,1]}\\n{"event":"notice","code":"micro',
            ]) {
                await err(piece); await sleep(30);
            }
            await err('phone_silent","message":"the microphone is silent"}\\n{"event":"notice","code":"wholly_new","message":"m","extra":[1]}\\n');
            const bytes = Buffer.from(Array.from({ length: 100 }, (_, i) => i));
            for (const [from, to] of [[0, 3], [3, 4], [4, 11], [11, 61], [61, 99], [99, 100]]) {
                await out(bytes.subarray(from, to)); await sleep(20);
            }
            ${stopsOnEof}`,
        );
        const recorder = await started(t, startRecorder({ binary, sampleRate: 16000 }));
        assert.deepEqual(
            {
                sampleRate: recorder.sampleRate,
                channels: recorder.channels,
                format: recorder.format,
                chunkMs: recorder.chunkMs,
                inputBufferChannels: recorder.inputBufferChannels,
            },
            { sampleRate: 16000, channels: 2, format: 's16le', chunkMs: 50, inputBufferChannels: [1, 1] },
        );
        const notices = [];
        recorder.on('notice', (notice) => notices.push(notice));
        const chunks = [];
        const reading = (async () => {
            for await (const chunk of recorder.pcm) chunks.push(chunk);
        })();
        await until(() => chunks.reduce((n, c) => n + c.length, 0) === 100, 20000, 'all PCM');
        const summary = await recorder.stop();
        await reading;

        for (const chunk of chunks) assert.equal(chunk.length % 4, 0, 'whole frames only');
        assert.deepEqual(
            [...Buffer.concat(chunks)],
            Array.from({ length: 100 }, (_, i) => i),
        );
        assert.deepEqual(
            notices.map((n) => [n.code, n.message]),
            [
                ['microphone_silent', 'the microphone is silent'],
                ['wholly_new', 'm'],
            ],
            'notices of any code pass through',
        );
        assert.deepEqual(notices[1].extra, [1]);
        assert.equal(summary.frames, 25);
        assert.equal(summary.seconds, 25 / 16000);
        assert.equal(summary.stopped, true);
        assert.equal(summary.exitCode, 0);
        assert.equal(summary.forced, null);
        assert.equal(summary.notices.length, 2);
        assert.deepEqual(summary.errors, []);
    });

    test('echoCancel becomes --echo-cancel, and "ready" says whether the recorder cancels', async (t) => {
        const dir = tempDir(t);
        // Echoes its arguments in the notice and announces what they asked for.
        const binary = standIn(
            dir,
            'recorder',
            `const on = process.argv.includes('on');
            const ready = ${JSON.stringify(JSON.parse(readyLine))};
            if (process.argv.length > 2) ready.echoCancel = on;
            await err(JSON.stringify(ready) + '\\n');
            await err(JSON.stringify({ event: 'notice', code: 'echo_detected', message: process.argv.slice(2).join(' '), delayMs: 42 }) + '\\n');
            ${stopsOnEof}`,
        );
        for (const [options, args, echoCancel] of [
            [{ echoCancel: true }, '--echo-cancel on', true],
            [{ echoCancel: false }, '--echo-cancel off', false],
            // An older recorder's "ready" has no such member.
            [{}, '', false],
        ]) {
            const recorder = await started(t, startRecorder({ binary, ...options }));
            const [notice] = await next(recorder, 'notice');
            assert.deepEqual([notice.message, notice.delayMs, recorder.echoCancel], [args, 42, echoCancel]);
            await recorder.stop();
        }
    });

    test('unreadable lines and unknown events become "protocol" errors with the raw text, and recording goes on', async (t) => {
        const dir = tempDir(t);
        const bad = [
            'this is no JSON',
            '[1,2]',
            '{"event":17}',
            '{"event":"bogus","x":1}',
            '{"event":"notice","code":"c"}',
            '',
        ];
        const binary = standIn(
            dir,
            'recorder',
            // In the same write as "ready": listeners added once the start
            // has resolved still hear them.
            `await err(${JSON.stringify(`${readyLine}${bad.join('\n')}\n`)});
            await out(Buffer.alloc(8));
            ${stopsOnEof}`,
        );
        const recorder = await started(t, startRecorder({ binary }));
        const errors = [];
        recorder.on('error', (error) => errors.push(error));
        await until(() => errors.length === bad.length, 20000, 'all protocol errors');
        const summary = await recorder.stop();

        for (const error of errors) {
            assert.ok(error instanceof HelperError);
            assert.equal(error.code, 'protocol');
            assert.equal(error.helper, 'recorder');
        }
        assert.deepEqual(
            errors.slice(0, 3).map((e) => e.raw),
            bad.slice(0, 3),
        );
        assert.deepEqual(JSON.parse(errors[3].raw), { event: 'bogus', x: 1 });
        assert.match(errors[3].message, /unknown event "bogus"/);
        assert.match(errors[4].message, /malformed "notice"/);
        assert.equal(summary.stopped, true);
        assert.equal(summary.frames, 2);
        assert.equal(summary.errors.length, bad.length);
    });

    test('without an error listener a bad line is a warning, never an exception', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)}); await err('garbage\\n'); ${stopsOnEof}`,
        );
        const warnings = [];
        const onWarning = (warning) => warnings.push(warning);
        process.on('warning', onWarning);
        t.after(() => process.off('warning', onWarning));
        const recorder = await started(t, startRecorder({ binary }));
        await until(() => warnings.length === 1, 20000, 'the warning');
        assert.equal(warnings[0].code, 'protocol');
        assert.equal((await recorder.stop()).errors[0].raw, 'garbage');
    });

    test('a start-up error line rejects with its code, status and lines', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'recorder',
            `await err('chatter from a library\\n{"event":"error","code":"tap_denied","message":"no tap","osstatus":-66}\\n'); process.exit(1);`,
        );
        const error = await startRecorder({ binary }).catch((e) => e);
        assert.ok(error instanceof HelperError);
        assert.deepEqual(
            {
                code: error.code,
                message: error.message,
                osstatus: error.osstatus,
                exitCode: error.exitCode,
                signal: error.signal,
            },
            { code: 'tap_denied', message: 'no tap', osstatus: -66, exitCode: 1, signal: null },
        );
        assert.equal(error.lines.length, 2);
        assert.equal(error.lines[0], 'chatter from a library');
    });

    test('an "error" line at start-up fails the start with its code, whatever follows', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'recorder',
            `process.stdin.resume();
            await err('{"event":"error","code":"bad_args","message":"no such rate"}\\n' + ${JSON.stringify(readyLine)});
            setInterval(() => {}, 1000);`,
        );
        const error = await startRecorder({ binary, startTimeoutMs: 60000 }).catch((e) => e);
        assert.ok(error instanceof HelperError);
        assert.deepEqual([error.code, error.message, error.signal], ['bad_args', 'no such rate', 'SIGTERM']);
    });

    test('an abort of a start that hangs ends the helper at once, whatever the stop timeout', {
        timeout: 30000,
    }, async (t) => {
        const dir = tempDir(t);
        const binary = standIn(dir, 'recorder', `process.stdin.resume(); setInterval(() => {}, 1000);`);
        const controller = new AbortController();
        const starting = startRecorder({ binary, signal: controller.signal, stopTimeoutMs: 60000 });
        await sleep(100);
        controller.abort();
        const error = await starting.catch((e) => e);
        assert.equal(error.name, 'AbortError');
    });

    test('timeouts: Infinity waits without limit; what a timer cannot hold is refused', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'recorder',
            `await sleep(100); await err(${JSON.stringify(readyLine)});
            await stdinEnded; await sleep(300); await err('{"event":"stopped"}\\n'); process.exit(0);`,
        );
        const endless = { startTimeoutMs: Infinity, stopTimeoutMs: Infinity, killTimeoutMs: Infinity };
        const recorder = await started(t, startRecorder({ binary, ...endless }));
        const summary = await recorder.stop({ timeoutMs: Infinity });
        assert.deepEqual([summary.stopped, summary.forced], [true, null]);

        const refused = [2 ** 31, 1e12, -1, NaN, '5000'];
        for (const name of ['startTimeoutMs', 'stopTimeoutMs', 'killTimeoutMs']) {
            for (const value of refused) {
                await assert.rejects(startRecorder({ binary, [name]: value }), RangeError, `${name}: ${value}`);
            }
        }
        const running = await started(t, startRecorder({ binary }));
        await assert.rejects(running.stop({ timeoutMs: 2 ** 31 }), RangeError);
        await assert.rejects(running.stop({ killTimeoutMs: -5 }), RangeError);
        assert.equal(running.running, true, 'a refused stop leaves the recorder running');
        assert.throws(() => watchMicrophoneUse({ binary, closeTimeoutMs: 2 ** 31 }), RangeError);
        assert.equal((await running.stop({ timeoutMs: 2 ** 31 - 1 })).stopped, true);
    });

    test('unreadable lines past the first 100 are counted, not kept', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)}); await err('garbage\\n'.repeat(5000)); ${stopsOnEof}`,
        );
        const recorder = await started(t, startRecorder({ binary }));
        let reported = 0;
        recorder.on('error', () => reported++);
        await sleep(300);
        const summary = await recorder.stop();
        assert.deepEqual([summary.errors.length, summary.droppedErrors, reported], [100, 4900, 100]);
        assert.ok(summary.errors.every((e) => e.code === 'protocol' && e.raw === 'garbage'));
    });

    test('a helper that exits 1 without an error line: at start-up and while recording', async (t) => {
        const dir = tempDir(t);
        const early = standIn(dir, 'early', `await err('not json\\n'); process.exit(1);`);
        const error = await startRecorder({ binary: early }).catch((e) => e);
        assert.ok(error instanceof HelperError);
        assert.equal(error.code, 'exited');
        assert.equal(error.exitCode, 1);
        assert.match(error.message, /ended before it was ready \(exit status 1\)/);
        assert.deepEqual(error.lines, ['not json']);

        const late = standIn(
            dir,
            'late',
            `await err(${JSON.stringify(readyLine)}); await out(Buffer.alloc(6)); await sleep(100); process.exit(1);`,
        );
        const recorder = await started(t, startRecorder({ binary: late }));
        const [[died], [summary]] = await Promise.all([next(recorder, 'error'), next(recorder, 'exit')]);
        assert.equal(died.code, 'exited');
        assert.equal(died.exitCode, 1);
        assert.equal(summary.stopped, false);
        assert.equal(summary.frames, 1);
        assert.equal(summary.discardedBytes, 2, 'a partial frame is dropped');
        assert.equal(await recorder.stop(), summary, 'stop() after the exit resolves at once with the same summary');
        assert.equal(recorder.running, false);
    });

    // Each ignores the end of its input; how it takes SIGTERM differs.
    const hangs = [
        {
            name: 'stops in order on SIGTERM',
            body: `process.on('SIGTERM', async () => { await err('{"event":"stopped"}\\n'); process.exit(0); });`,
            forced: 'SIGTERM',
            signal: null,
            stopped: true,
        },
        { name: 'dies of SIGTERM', body: '', forced: 'SIGTERM', signal: 'SIGTERM', stopped: false },
        {
            name: 'ignores SIGTERM',
            body: `process.on('SIGTERM', () => {});`,
            forced: 'SIGKILL',
            signal: 'SIGKILL',
            stopped: false,
        },
    ];
    for (const hang of hangs) {
        test(`a recorder that hangs on stop and ${hang.name}: ${hang.forced}, an error only without "stopped"`, async (t) => {
            const dir = tempDir(t);
            const binary = standIn(
                dir,
                'recorder',
                `${hang.body} process.stdin.resume(); await err(${JSON.stringify(readyLine)}); setInterval(() => {}, 1000);`,
            );
            const recorder = await started(t, startRecorder({ binary }));
            const errors = [];
            recorder.on('error', (error) => errors.push(error));
            await sleep(200);
            const summary = await recorder.stop({ timeoutMs: 300, killTimeoutMs: 300 });
            assert.deepEqual(
                [summary.forced, summary.signal, summary.stopped],
                [hang.forced, hang.signal, hang.stopped],
            );
            if (hang.stopped) {
                assert.deepEqual([errors, summary.errors, summary.lostFrames], [[], [], 0]);
                return;
            }
            // Nothing came, and the 200 ms before the stop were recorded.
            assert.ok(
                summary.lostFrames >= 0.15 * 48000 && summary.lostFrames < 60 * 48000,
                `${summary.lostFrames} frames lost`,
            );
            assert.equal(errors.length, 1);
            assert.equal(errors[0], summary.errors[0]);
            assert.equal(errors[0].code, 'audio_lost');
            assert.equal(errors[0].summary, summary);
            assert.match(errors[0].message, new RegExp(`ended by ${hang.forced}.* about ${summary.lostFrames} frames`));
        });
    }

    // What comes after the stop counts as progress only while it can be the
    // recorder's flush: no more audio than it can have captured, and a
    // bounded number of lines.
    const endless = [
        { name: 'PCM', body: `for (;;) await out(Buffer.alloc(65536));` },
        { name: 'lines', body: `for (;;) await err('{"event":"notice","code":"c","message":"m"}\\n'.repeat(100));` },
    ];
    for (const flood of endless) {
        test(`a recorder that writes endless ${flood.name} after the stop is ended all the same`, {
            timeout: 60000,
        }, async (t) => {
            const dir = tempDir(t);
            const binary = standIn(
                dir,
                'recorder',
                `process.on('SIGTERM', () => {}); await err(${JSON.stringify(readyLine)}); await stdinEnded; ${flood.body}`,
            );
            const recorder = await started(t, startRecorder({ binary }));
            recorder.on('error', () => {});
            recorder.pcm.resume();
            const summary = await recorder.stop({ timeoutMs: 300, killTimeoutMs: 300 });
            assert.deepEqual([summary.forced, summary.stopped], ['SIGKILL', false]);
            assert.equal(summary.errors.at(-1).code, 'audio_lost');
        });
    }

    // A recorder that captures in real time at 192 kHz (768 kB/s) and keeps
    // what it cannot write yet, as the real one does; at the end of its input
    // it writes the rest, then "stopped". It records how much it captured.
    const pacedRecorder = (captured) => `
        await err(${JSON.stringify(readyLine.replace('48000.0', '192000.0'))});
        const started = Date.now();
        const queue = [];
        let captured = 0, ended = false, wake = () => {};
        const capture = setInterval(() => {
            const now = Math.floor(((Date.now() - started) / 1000) * 192000);
            queue.push(Buffer.alloc(4 * (now - captured), 7));
            captured = now;
            wake();
        }, 20);
        stdinEnded.then(() => {
            clearInterval(capture);
            fs.writeFileSync(${JSON.stringify(captured)}, String(captured));
            ended = true;
            wake();
        });
        for (;;) {
            if (queue.length > 0) await out(queue.shift());
            else if (ended) break;
            else await new Promise((resolve) => (wake = resolve));
        }
        ${stopsOnEof}`;

    const consumers = [
        // A third of real time: the stop waits as long as PCM keeps coming.
        { name: 'reads slowly', bytesPer100Ms: 25600, lost: false },
        // Reads nothing more: the stop ends it, and says what was lost.
        { name: 'stops reading', bytesPer100Ms: 0, lost: true },
    ];
    for (const consumer of consumers) {
        test(`a stop while the consumer ${consumer.name}`, async (t) => {
            const dir = tempDir(t);
            const captured = path.join(dir, 'captured');
            const binary = standIn(dir, 'recorder', pacedRecorder(captured));
            const recorder = await started(t, startRecorder({ binary }));
            const errors = [];
            recorder.on('error', (error) => errors.push(error));
            let read = 0;
            recorder.pcm.once('data', (chunk) => {
                read += chunk.length;
                recorder.pcm.pause();
            });
            const reader = setInterval(() => {
                if (consumer.bytesPer100Ms === 0) return;
                const chunk = recorder.pcm.read(consumer.bytesPer100Ms) ?? recorder.pcm.read();
                if (chunk !== null) read += chunk.length;
            }, 100);
            t.after(() => clearInterval(reader));
            await sleep(1000);
            // Half a second without PCM would end it; the slow consumer's
            // backlog takes seconds to come.
            const summary = await recorder.stop({ timeoutMs: 500, killTimeoutMs: 500 });
            const truth = Number(readFileSync(captured, 'utf8'));
            if (!consumer.lost) {
                clearInterval(reader);
                recorder.pcm.on('data', (chunk) => (read += chunk.length));
                recorder.pcm.resume();
                await until(() => recorder.pcm.readableEnded, 20000, 'the end of the PCM');
                assert.deepEqual([summary.stopped, summary.forced, summary.lostFrames, errors], [true, null, 0, []]);
                assert.deepEqual([summary.frames, read / 4], [truth, truth]);
                return;
            }
            assert.deepEqual([summary.stopped, summary.forced], [false, 'SIGTERM']);
            assert.deepEqual(
                errors.map((e) => e.code),
                ['audio_lost'],
            );
            const lost = truth - summary.frames;
            assert.ok(lost > 192000 / 4, `${lost} frames lost in truth`);
            assert.ok(
                Math.abs(summary.lostFrames - lost) < 0.05 * 192000,
                `${summary.lostFrames} frames said lost, ${lost} lost`,
            );
        });
    }

    test('an abort stops the recorder, before or after it is ready, and leaves no listener behind', async (t) => {
        const dir = tempDir(t);
        const slow = standIn(
            dir,
            'recorder',
            `await sleep(300); await err(${JSON.stringify(readyLine)}); ${stopsOnEof}`,
        );
        const controller = new AbortController();
        const starting = startRecorder({ binary: slow, signal: controller.signal });
        setTimeout(() => controller.abort(), 50);
        const error = await starting.catch((e) => e);
        assert.equal(error.name, 'AbortError');
        assert.equal(getEventListeners(controller.signal, 'abort').length, 0);

        const rejected = await startRecorder({ binary: path.join(dir, 'absent'), signal: controller.signal }).catch(
            (e) => e,
        );
        assert.equal(rejected.name, 'AbortError', 'an aborted signal is checked before anything else');

        const shared = new AbortController();
        for (let i = 0; i < 3; i++) {
            const recorder = await started(t, startRecorder({ binary: slow, signal: shared.signal }));
            await recorder.stop();
        }
        assert.equal(getEventListeners(shared.signal, 'abort').length, 0);
        const recorder = await started(t, startRecorder({ binary: slow, signal: shared.signal }));
        const exited = next(recorder, 'exit');
        shared.abort();
        const [summary] = await exited;
        assert.equal(summary.stopped, true);
        assert.equal(summary.exitCode, 0);
    });

    test("a stop's signal gives up the wait: SIGTERM at once, the stop rejects, the summary comes all the same", async (t) => {
        const dir = tempDir(t);
        // Ignores the end of its input; SIGTERM ends it.
        const deaf = standIn(dir, 'recorder', `await err(${JSON.stringify(readyLine)}); setInterval(() => {}, 1000);`);
        for (const [name, before] of [
            ['aborted during the stop', false],
            ['aborted before it', true],
        ]) {
            const recorder = await started(t, startRecorder({ binary: deaf, stopTimeoutMs: 60000 }));
            const exited = next(recorder, 'exit');
            recorder.on('error', () => {});
            const controller = new AbortController();
            const { signal } = controller;
            if (before) controller.abort();
            const stopping = recorder.stop({ signal });
            setTimeout(() => controller.abort(), 100);
            const error = await stopping.catch((e) => e);
            assert.equal(error.name, 'AbortError', name);
            const [summary] = await exited;
            assert.deepEqual([summary.forced, summary.signal], ['SIGTERM', 'SIGTERM'], name);
            assert.equal(await recorder.stop({ signal }), summary, `${name}: a stop after the end resolves`);
            assert.equal(getEventListeners(signal, 'abort').length, 0, name);
        }
    });

    test('a consumer that stops reading pauses the helper, and reading again resumes it', async (t) => {
        const dir = tempDir(t);
        const progress = path.join(dir, 'written');
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)});
            const chunk = Buffer.alloc(38400);
            let total = 0, done = false;
            stdinEnded.then(() => { done = true; });
            while (!done) {
                await out(chunk);
                total += chunk.length;
                fs.writeFileSync(${JSON.stringify(progress)}, String(total));
                await new Promise(setImmediate);
            }
            ${stopsOnEof}`,
        );
        const recorder = await started(t, startRecorder({ binary }));
        const written = () => Number(readFileSync(progress, 'utf8') || 0);
        await until(() => {
            try {
                return written() > 0;
            } catch {
                return false;
            }
        });
        // Nobody reads: what is written stalls at the pipe plus the stream's
        // buffer, and the client holds no more than that buffer and the one
        // read of the pipe (at most 64 KiB) that filled it.
        let before = -1;
        for (let now = written(); now !== before; now = written()) {
            before = now;
            await new Promise((resolve) => setTimeout(resolve, 250));
        }
        assert.ok(before < 4 * 1024 * 1024, `stalled after ${before} bytes`);
        assert.ok(recorder.pcm.readableLength <= 256 * 1024 + 65536, `${recorder.pcm.readableLength} bytes held`);
        let read = 0;
        recorder.pcm.on('data', (chunk) => (read += chunk.length));
        await until(() => written() > before + 1024 * 1024, 20000, 'the helper writing again');
        const summary = await recorder.stop();
        assert.equal(summary.stopped, true);
        await until(() => read === summary.frames * 4, 20000, 'every frame read');
    });
});

describe('recordings that end badly', () => {
    test('a lost microphone still completes the WAV file, and rejects with the error and the summary', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)});
            await out(Buffer.alloc(4 * 480, 1));
            await err('{"event":"error","code":"device_lost","message":"the microphone went away"}\\n{"event":"stopped"}\\n');
            process.exit(1);`,
        );
        const file = path.join(dir, 'lost.wav');
        const error = await recordToWav(file, { binary, seconds: 60 }).catch((e) => e);
        assert.ok(error instanceof HelperError);
        assert.deepEqual([error.code, error.exitCode, error.message], ['device_lost', 1, 'the microphone went away']);
        assert.deepEqual([error.summary.frames, error.summary.stopped, error.summary.exitCode], [480, true, 1]);
        const wav = readFileSync(file);
        assert.equal(wav.length, 44 + 4 * 480);
        assert.deepEqual([wav.readUInt32LE(4), wav.readUInt32LE(40)], [36 + 4 * 480, 4 * 480]);
    });

    // Opening the file empties it: nothing may open it before the recorder runs.
    for (const { name, body, signal, expect } of [
        {
            name: 'an aborted signal',
            body: `await err(${JSON.stringify(readyLine)}); ${stopsOnEof}`,
            signal: AbortSignal.abort(),
            expect: (error) => assert.equal(error.name, 'AbortError'),
        },
        {
            name: 'a recorder that fails to start',
            body: `await err('{"event":"error","code":"no_input_device","message":"no microphone"}\\n'); process.exit(1);`,
            expect: (error) => assert.equal(error.code, 'no_input_device'),
        },
    ]) {
        test(`${name} leaves a file already at the path as it was`, async (t) => {
            const dir = tempDir(t);
            const file = path.join(dir, 'kept.wav');
            writeFileSync(file, 'an earlier recording');
            const binary = standIn(dir, 'recorder', body);
            const error = await recordToWav(file, { binary, seconds: 1, signal }).catch((e) => e);
            expect(error);
            assert.equal(readFileSync(file, 'utf8'), 'an earlier recording');
        });
    }

    test('a file that cannot be opened stops the recorder it started', async (t) => {
        const dir = tempDir(t);
        const marker = path.join(dir, 'stopped');
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)}); await stdinEnded;
            (await import('node:fs')).writeFileSync(${JSON.stringify(marker)}, 'yes');
            await err('{"event":"stopped"}\\n'); process.exit(0);`,
        );
        const file = path.join(dir, 'no-such-folder', 'x.wav');
        const error = await recordToWav(file, { binary, seconds: 1 }).catch((e) => e);
        assert.equal(error.code, 'ENOENT');
        assert.equal(readFileSync(marker, 'utf8'), 'yes');
    });

    test('the notices and levels of a recording to a file reach the callbacks', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)});
            await err('{"event":"notice","code":"microphone_silent","message":"m"}\\n');
            await out(Buffer.alloc(4 * 4800));
            await stdinEnded; await err('{"event":"stopped"}\\n'); process.exit(0);`,
        );
        const notices = [];
        const levels = [];
        const summary = await recordToWav(path.join(dir, 'm.wav'), {
            binary,
            seconds: 0.1,
            levelsIntervalMs: 50,
            onNotice: (notice) => notices.push(notice.code),
            onLevels: (window) => levels.push(window.frames),
        });
        assert.equal(summary.frames, 4800);
        assert.deepEqual(notices, ['microphone_silent']);
        assert.deepEqual(levels, [2400, 2400]);
    });

    test('a stop with PCM that nobody reads does not wait for the kill', async (t) => {
        const dir = tempDir(t);
        // More than the pipe and the stream's buffer hold, written before "stopped".
        const binary = standIn(
            dir,
            'recorder',
            `await err(${JSON.stringify(readyLine)}); await stdinEnded;
            for (let i = 0; i < 40; i++) await out(Buffer.alloc(38400));
            await err('{"event":"stopped"}\\n'); process.exit(0);`,
        );
        const recorder = await started(t, startRecorder({ binary }));
        const summary = await recorder.stop({ timeoutMs: 10000 });
        assert.deepEqual([summary.stopped, summary.forced, summary.frames], [true, null, 40 * 9600]);
    });
});

// Whether this process may mount a tmpfs of its own (root, and mount
// namespaces allowed).
function canMountTmpfs(dir) {
    try {
        execFileSync('unshare', ['-m', 'sh', '-c', 'mount -t tmpfs -o size=64k velko-probe "$0"', dir], {
            stdio: 'ignore',
        });
        return true;
    } catch {
        return false;
    }
}

describe('a disk that fills up', () => {
    // The full disk as the system shows it: a 1 MiB tmpfs (ENOSPC), or a
    // file size limit of 1 MiB (EFBIG). Both cut a write short first.
    const disks = [
        {
            name: 'a full 1 MiB tmpfs',
            errno: 'ENOSPC',
            wrap: (dir, argv) => [
                'unshare',
                '-m',
                'sh',
                '-c',
                'mount -t tmpfs -o size=1m velko-full "$0" && exec "$@"',
                dir,
                ...argv,
            ],
        },
        {
            name: 'a file size limit of 1 MiB',
            errno: 'EFBIG',
            wrap: (_dir, argv) => ['prlimit', '--fsize=1048576', '--', ...argv],
        },
    ];
    for (const disk of disks) {
        test(`recordToWav on ${disk.name}: whole frames, a header that matches the file, and "write_failed" with the summary`, async (t) => {
            const dir = tempDir(t);
            const wavDir = path.join(dir, 'disk');
            execFileSync('mkdir', [wavDir]);
            if (disk.errno === 'ENOSPC' && !canMountTmpfs(wavDir)) {
                t.skip('no tmpfs can be mounted here');
                return;
            }
            // 2 MiB of PCM, then a stop as usual.
            const binary = standIn(
                dir,
                'recorder',
                `await err(${JSON.stringify(readyLine)});
                for (let i = 0; i < 32; i++) await out(Buffer.alloc(65536, i + 1));
                ${stopsOnEof}`,
            );
            // The child reports on the file itself: the tmpfs goes with it.
            const script = `
                import { readFileSync, writeFileSync } from 'node:fs';
                import { recordToWav } from ${JSON.stringify(path.join(clientDir, 'dist', 'esm', 'index.js'))};
                const file = ${JSON.stringify(path.join(wavDir, 'full.wav'))};
                const error = await recordToWav(file, { binary: ${JSON.stringify(binary)}, seconds: 60 }).then(() => undefined, (e) => e);
                const wav = readFileSync(file);
                console.log(JSON.stringify({
                    error: error && { name: error.name, code: error.code, message: error.message, cause: error.cause?.code, summary: error.summary },
                    size: wav.length, riff: wav.readUInt32LE(4), data: wav.readUInt32LE(40),
                    lastFrame: [...wav.subarray(wav.length - 4)],
                }));`;
            const argv = disk.wrap(wavDir, [process.execPath, '--input-type=module', '-e', script]);
            const child = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8', timeout: 60000 });
            assert.equal(child.status, 0, child.stderr);
            const { error, size, riff, data, lastFrame } = JSON.parse(child.stdout);
            assert.ok(size <= 1 << 20 && size > (1 << 20) - 65536, `${size} bytes`);
            assert.equal((size - 44) % 4, 0, 'whole frames');
            assert.deepEqual([riff, data], [size - 8, size - 44], 'the header counts what the file holds');
            assert.equal(new Set(lastFrame).size, 1, 'the last frame is whole');
            assert.deepEqual([error.name, error.code, error.cause], ['HelperError', 'write_failed', disk.errno]);
            assert.match(error.message, /full\.wav/);
            assert.equal(error.summary.frames, (size - 44) / 4);
            assert.equal(error.summary.stopped, true);
            assert.ok(error.summary.lostFrames > 0, 'what the file could not take is lost');
        });
    }
});

describe('notification settings', () => {
    // A script with nothing else to do: only the call keeps it alive.
    const bare = (configure, options) => {
        const script = `
            import { createRequire } from 'node:module';
            import { getNotificationSettings } from ${JSON.stringify(path.join(clientDir, 'dist', 'esm', 'index.js'))};
            const addon = ${JSON.stringify(helpers.notifyPrefsScripted)};
            createRequire(import.meta.url)(addon).scripted.configure(${JSON.stringify(configure)});
            const outcome = await getNotificationSettings({ addon, ...${JSON.stringify(options)} }).then(
                (settings) => ({ settings }),
                (error) => ({ error: { name: error.name, code: error.code, message: error.message } }),
            );
            console.log(JSON.stringify(outcome));`;
        const child = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
            encoding: 'utf8',
            timeout: 60000,
        });
        assert.equal(child.status, 0, `exit ${child.status}: ${child.stderr}`);
        return JSON.parse(child.stdout);
    };

    test('a bare script waits for a late answer, and a missing one ends in a "timeout" error', () => {
        const settings = { bundleId: 'com.example.notes', status: 2, raise: null };
        assert.deepEqual(bare({ ...settings, answer: 500 }, {}), { settings: { authorizationStatus: 'authorized' } });
        const { error } = bare({ ...settings, answer: 'held' }, { timeoutMs: 300 });
        assert.deepEqual([error.name, error.code], ['HelperError', 'timeout']);
        assert.match(error.message, /no answer within 300 ms/);
    });

    test('a timeout that a timer cannot hold is refused', async () => {
        await assert.rejects(
            getNotificationSettings({ addon: helpers.notifyPrefsScripted, timeoutMs: 2 ** 31 }),
            RangeError,
        );
    });
});

describe('watchers', () => {
    const user = (bundleId, pid, preexisting, deviceUID) => ({
        bundleId,
        pid,
        preexisting,
        ...(deviceUID ? { deviceUID } : {}),
    });
    const a = user('A', 1, true, 'mic');
    const b = user('B', 2, false);

    test('microphone use: change fires only when the set changes', async (t) => {
        const dir = tempDir(t);
        const input = (...processes) => `${JSON.stringify({ event: 'input', processes })}\n`;
        const lines = [
            input(),
            input(a),
            input(a),
            input(a, b),
            input(b, a),
            input(),
            input(),
            input(),
            '{"event":"odd"}\n',
            'nope\n',
        ];
        const binary = standIn(
            dir,
            'sentry',
            `if (process.argv[2] !== '--interval-ms' || process.argv[3] !== '200') process.exit(3);
            await out('{"event":"ready"}\\n');
            for (const line of ${JSON.stringify(lines)}) { await out(line.slice(0, 5)); await sleep(5); await out(line.slice(5)); await sleep(20); }
            await stdinEnded; process.exit(0);`,
        );
        const watcher = watched(t, watchMicrophoneUse({ binary, intervalMs: 200 }));
        const changes = [];
        const errors = [];
        watcher.on('change', (users, previous) => changes.push([users, previous]));
        watcher.on('error', (error) => errors.push(error));
        await until(() => errors.length === 2, 20000, 'both protocol errors');
        assert.deepEqual(changes, [
            [[a], []],
            [[a, b], [a]],
            [[], [b, a]],
        ]);
        assert.deepEqual(watcher.current, []);
        assert.deepEqual(
            errors.map((e) => [e.code, e.raw]),
            [
                ['protocol', '{"event":"odd"}'],
                ['protocol', 'nope'],
            ],
        );
        const exited = next(watcher, 'exit');
        await Promise.all([watcher.close(), watcher.close()]);
        assert.deepEqual((await exited)[0], { exitCode: 0, signal: null });
        await watcher.close();
        assert.equal(watcher.running, false);
    });

    test('microphone use: long lists are read, and a line too long costs that line only', async (t) => {
        const dir = tempDir(t);
        // 200 streams with 5.4 kB names: a list of about 1.1 MB.
        const many = Array.from({ length: 200 }, (_, i) => user(`${i}`.padEnd(5400, 'x'), 1000 + i, false));
        const binary = standIn(
            dir,
            'sentry',
            `const input = (processes) => JSON.stringify({ event: 'input', processes }) + '\\n';
            await out('{"event":"ready"}\\n' + input([${JSON.stringify(a)}]));
            const huge = input([{ bundleId: 'y'.repeat(17 << 20), pid: 9, preexisting: false }]);
            for (let at = 0; at < huge.length; at += 1 << 20) await out(huge.slice(at, at + (1 << 20)));
            await out(input(${JSON.stringify(many)}));
            await out(input([${JSON.stringify(b)}]));
            await stdinEnded; process.exit(0);`,
        );
        const watcher = watched(t, watchMicrophoneUse({ binary }));
        const changes = [];
        const errors = [];
        watcher.on('change', (users) => changes.push(users));
        watcher.on('error', (error) => errors.push(error));
        await until(() => changes.length === 3, 20000, 'three changes');
        assert.deepEqual(changes, [[a], many, [b]]);
        assert.equal(errors.length, 1);
        assert.equal(errors[0].code, 'protocol');
        assert.match(errors[0].message, /line longer than 16 MiB/);
    });

    test('desktop clicks, a refusal, and a helper that will not close', async (t) => {
        const dir = tempDir(t);
        const clicker = standIn(
            dir,
            'clicks',
            `await out('{"event":"ready"}\\n{"event":"desk'); await sleep(30); await out('topClick"}\\n{"event":"desktopClick"}\\n');
            process.on('SIGTERM', () => {}); setInterval(() => {}, 1000);`,
        );
        const watcher = watched(t, watchDesktopClicks({ binary: clicker, closeTimeoutMs: 200 }));
        let clicks = 0;
        watcher.on('click', () => clicks++);
        await next(watcher, 'ready');
        await until(() => clicks === 2, 20000, 'two clicks');
        const exited = next(watcher, 'exit');
        await watcher.close();
        assert.deepEqual((await exited)[0], { exitCode: null, signal: 'SIGKILL' });

        const refusing = standIn(
            dir,
            'refuses',
            `await err('{"event":"error","code":"monitor","message":"could not install the global mouse monitor"}\\n'); process.exit(1);`,
        );
        const refused = watched(t, watchDesktopClicks({ binary: refusing }));
        const [[error], [exit]] = await Promise.all([next(refused, 'error'), next(refused, 'exit')]);
        assert.deepEqual(
            [error.code, error.exitCode, error.message],
            ['monitor', 1, 'could not install the global mouse monitor'],
        );
        assert.deepEqual(exit, { exitCode: 1, signal: null });
        await refused.close();
    });

    test('a watcher whose helper dies reports it', async (t) => {
        const dir = tempDir(t);
        const binary = standIn(
            dir,
            'dies',
            `await out('{"event":"ready"}\\n'); await sleep(50); process.kill(process.pid, 'SIGKILL');`,
        );
        const watcher = watched(t, watchMicrophoneUse({ binary }));
        const [error] = await next(watcher, 'error');
        assert.deepEqual([error.code, error.signal, error.exitCode], ['exited', 'SIGKILL', null]);
    });
});
