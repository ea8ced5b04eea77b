// A HelperError is whole and unchanging from the moment a host can see it:
// thrown, rejected with, emitted or listed in a summary.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { HelperError, startRecorder, watchDesktopClicks } from '../dist/esm/index.js';
import { next, readyLine, standIn, started, tempDir } from './support.mjs';

test('a HelperError cannot be changed, nor its lines through the array it was given', () => {
    const lines = ['first'];
    const error = new HelperError('device_lost', 'gone', { helper: 'velko-recorder', exitCode: 1, lines });
    lines.push('added later');
    assert.deepEqual(error.lines, ['first']);
    const changes = [
        ['code', 'x'],
        ['exitCode', 0],
        ['signal', 'SIGKILL'],
        ['lines', []],
        ['summary', {}],
        ['message', 'other'],
        ['added', true],
    ];
    for (const [member, value] of changes) {
        assert.throws(
            () => {
                error[member] = value;
            },
            TypeError,
            member,
        );
    }
    assert.throws(() => error.lines.push('x'), TypeError);
    assert.deepEqual([error.code, error.exitCode, error.message], ['device_lost', 1, 'gone']);
    assert.match(error.stack, /^HelperError: gone\n/);
});

test('an error line while recording is reported complete, the same object as in the summary', async (t) => {
    const dir = tempDir(t);
    const binary = standIn(
        dir,
        'recorder',
        `await err(${JSON.stringify(readyLine)}); await out(Buffer.alloc(8));
        await err('{"event":"error","code":"device_lost","message":"the microphone went away"}\\n');
        await sleep(100); process.exit(3);`,
    );
    const recorder = await started(t, startRecorder({ binary }));
    const seen = [];
    // Read at the moment of the event: a later change would not show here.
    recorder.on('error', (error) => seen.push({ error, exitCode: error.exitCode, frozen: Object.isFrozen(error) }));
    const [summary] = await next(recorder, 'exit');
    assert.deepEqual(
        seen.map(({ error, exitCode, frozen }) => [error.code, exitCode, frozen]),
        [
            ['device_lost', 3, true],
            ['exited', 3, true],
        ],
    );
    assert.deepEqual(
        summary.errors,
        seen.map(({ error }) => error),
    );
    assert.equal(summary.errors[0], seen[0].error, 'the emitted object itself');
    assert.equal(seen[1].error.summary, summary, 'the ending error carries the summary that lists it');
});

test('a failed start and a watcher refusal reject and emit complete errors', async (t) => {
    const dir = tempDir(t);
    const errorLine = '{"event":"error","code":"monitor","message":"no monitor"}';
    const refusing = (name, before) =>
        standIn(dir, name, `await err(${JSON.stringify(`${before}${errorLine}\n`)}); process.exit(2);`);
    // The recorder keeps its standard error's other lines; to a watcher every line there is an event line.
    const start = await startRecorder({ binary: refusing('recorder', 'a library says why\n') }).catch((e) => e);
    const watcher = watchDesktopClicks({ binary: refusing('clicks', '') });
    t.after(() => watcher.stop());
    const [emitted] = await next(watcher, 'error');
    for (const [error, lines] of [
        [start, ['a library says why', errorLine]],
        [emitted, [errorLine]],
    ]) {
        assert.ok(error instanceof HelperError);
        assert.ok(Object.isFrozen(error));
        assert.deepEqual([error.code, error.exitCode, error.signal, error.lines], ['monitor', 2, null, lines]);
    }
});
