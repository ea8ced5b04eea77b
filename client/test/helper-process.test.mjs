// One helper process as the client sees it: which lines are events, which
// are protocol errors, and which timeouts a timer can hold.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { completeError, HelperProcess, maxTimerMs, timeoutOption } from '../dist/esm/helper-process.js';
import { standIn, tempDir } from './support.mjs';

test('timeouts: from 0 to what a timer holds, or Infinity; anything else is refused by name', () => {
    for (const [value, expected] of [
        [undefined, 7],
        [0, 0],
        [maxTimerMs, maxTimerMs],
        [Infinity, Infinity],
    ]) {
        assert.equal(timeoutOption('waitMs', value, 7), expected);
    }
    for (const value of [-1, maxTimerMs + 1, Number.NaN, -Infinity, '100', null]) {
        assert.throws(() => timeoutOption('waitMs', value, 7), { name: 'RangeError', message: /^waitMs must be/ });
    }
});

test('each stdout line is an event or a protocol error; a long line costs only itself', async (t) => {
    const dir = tempDir(t);
    const long = `{"event":"x","pad":"${'p'.repeat(100)}"}`;
    const lines = [
        '{"event":"tick","n":1}',
        'not json',
        '[1,2]',
        '{"event":7}',
        'null',
        long,
        '{"event":"tick","n":2}',
    ];
    const binary = standIn(dir, 'helper', `await out(${JSON.stringify(`${lines.join('\n')}\n{"event":"cut`)});`);
    const seen = [];
    const proc = new HelperProcess(
        binary,
        [],
        {
            event: (event, raw, stream) => seen.push(['event', event.n, raw, stream]),
            protocol: (error) => seen.push(['protocol', error.message.replace(/^helper: /, ''), error.raw]),
        },
        ['stdout'],
        { stdout: 64 },
    );
    assert.deepEqual(await proc.end(20000, 1000), { exitCode: 0, signal: null });
    const notEvent = (text) => ['protocol', `not an event line: ${text}`, text];
    assert.deepEqual(seen.slice(0, 5), [
        ['event', 1, lines[0], 'stdout'],
        notEvent('not json'),
        notEvent('[1,2]'),
        notEvent('{"event":7}'),
        notEvent('null'),
    ]);
    assert.deepEqual(seen[5].slice(0, 2), ['protocol', `line longer than 64 bytes: ${long.slice(0, 64)}`]);
    assert.deepEqual(seen.slice(6), [
        ['event', 2, lines[6], 'stdout'],
        ['protocol', 'line without its line feed: {"event":"cut', '{"event":"cut'],
    ]);
});

test('an error known before the exit takes the exit in, unless it describes a line', () => {
    const exit = { exitCode: null, signal: 'SIGTERM' };
    const made = (code) => completeError({ code, message: 'm', details: { helper: 'h', lines: ['l'] } }, exit);
    assert.deepEqual(
        ['device_lost', 'protocol'].map((code) => made(code)).map((e) => [e.code, e.signal, e.lines]),
        [
            ['device_lost', 'SIGTERM', ['l']],
            ['protocol', null, ['l']],
        ],
    );
});
