// Giving up on the notification settings with an AbortSignal. The addon
// loads once per process, so each wait runs in a script of its own.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { getNotificationSettings } from '../dist/esm/index.js';
import { clientDir, helpers } from './support.mjs';

test('an aborted signal rejects before the addon is looked for', async () => {
    const reason = new Error('host quits');
    await assert.rejects(getNotificationSettings({ addon: '/nonexistent.node', signal: AbortSignal.abort(reason) }), {
        name: 'AbortError',
        code: 'ABORT_ERR',
        cause: reason,
    });
});

test('an abort ends a wait without limit, and nothing is left to hold the script', () => {
    const script = `
        import { createRequire } from 'node:module';
        import { getNotificationSettings } from ${JSON.stringify(path.join(clientDir, 'dist', 'esm', 'index.js'))};
        const addon = ${JSON.stringify(helpers.notifyPrefsScripted)};
        createRequire(import.meta.url)(addon).scripted.configure(
            { bundleId: 'com.example.notes', status: 2, raise: null, answer: 'held' });
        const controller = new AbortController();
        setTimeout(() => controller.abort(), 200);
        const error = await getNotificationSettings({ addon, timeoutMs: Infinity, signal: controller.signal })
            .catch((e) => e);
        console.log(JSON.stringify({ name: error.name, code: error.code }));`;
    const child = spawnSync(process.execPath, ['--input-type=module', '-e', script], {
        encoding: 'utf8',
        timeout: 30000,
    });
    assert.equal(child.status, 0, `exit ${child.status} ${child.signal}: ${child.stderr}`);
    assert.deepEqual(JSON.parse(child.stdout), { name: 'AbortError', code: 'ABORT_ERR' });
});
