// Ending a watch: stop(), its former name close(), the time it allows, and
// an AbortSignal.
import assert from 'node:assert/strict';
import { getEventListeners } from 'node:events';
import path from 'node:path';
import { test } from 'node:test';

import { watchDesktopClicks, watchMicrophoneUse } from '../dist/esm/index.js';
import { next, standIn, tempDir } from './support.mjs';

const watches = [
    ['microphone use', watchMicrophoneUse],
    ['desktop clicks', watchDesktopClicks],
];

// Reports ready, then ends when its standard input does.
const orderly = `await out('{"event":"ready"}\\n'); await stdinEnded; process.exit(0);`;

test('an abort ends the watch as stop() does; an aborted signal starts nothing', async (t) => {
    const dir = tempDir(t);
    const binary = standIn(dir, 'sentry', orderly);
    for (const [name, watch] of watches) {
        const controller = new AbortController();
        const watcher = watch({ binary, signal: controller.signal });
        const errors = [];
        watcher.on('error', (error) => errors.push(error));
        await next(watcher, 'ready');
        const exited = next(watcher, 'exit');
        controller.abort();
        assert.deepEqual(await exited, [{ exitCode: 0, signal: null }], name);
        assert.deepEqual(errors, [], `${name}: an asked-for end is no error`);
        assert.equal(watcher.running, false);
        assert.equal(getEventListeners(controller.signal, 'abort').length, 0, `${name}: no listener left`);

        // Checked before the helper is even looked for.
        const absent = path.join(dir, 'absent');
        assert.throws(() => watch({ binary: absent, signal: AbortSignal.abort() }), { name: 'AbortError' }, name);
    }
});

test('a watch that ends by itself leaves no listener on the signal', async (t) => {
    const binary = standIn(tempDir(t), 'sentry', `await out('{"event":"ready"}\\n'); process.exit(0);`);
    const controller = new AbortController();
    const watcher = watchMicrophoneUse({ binary, signal: controller.signal });
    watcher.on('error', () => {});
    await next(watcher, 'exit');
    assert.equal(getEventListeners(controller.signal, 'abort').length, 0);
});

test('stop() and close() are one stop, bounded by stopTimeoutMs or the former closeTimeoutMs', async (t) => {
    const dir = tempDir(t);
    // Ignores the end of its input; SIGTERM ends it.
    const stubborn = standIn(dir, 'stubborn', `await out('{"event":"ready"}\\n'); setInterval(() => {}, 1000);`);
    for (const options of [
        { stopTimeoutMs: 100 },
        { closeTimeoutMs: 100 },
        { stopTimeoutMs: 100, closeTimeoutMs: 1e9 },
    ]) {
        const watcher = watchDesktopClicks({ binary: stubborn, ...options });
        await next(watcher, 'ready');
        const exited = next(watcher, 'exit');
        const stopping = watcher.stop();
        assert.equal(watcher.close(), stopping, JSON.stringify(options));
        await stopping;
        assert.deepEqual(await exited, [{ exitCode: null, signal: 'SIGTERM' }], JSON.stringify(options));
    }
    assert.throws(() => watchDesktopClicks({ binary: stubborn, closeTimeoutMs: -1 }), {
        name: 'RangeError',
        message: /^closeTimeoutMs/,
    });
});
