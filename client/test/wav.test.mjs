// recordToWav in a host that is killed mid-recording: what is left on disk
// must be a WAV file that a real parser reads, short of at most a second.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { clientDir, readyLine, standIn, tempDir, until } from './support.mjs';

const rate = 48000;

test('a host killed while recording leaves a playable file that lacks at most the last second', async (t) => {
    const dir = tempDir(t);
    const produced = path.join(dir, 'produced');
    // Real-time PCM in 100 ms chunks; each frame holds its own index (low
    // half left, high half right), and the count written so far goes to a
    // file once the pipe has taken it.
    const binary = standIn(
        dir,
        'recorder',
        `await err(${JSON.stringify(readyLine)});
        let done = false;
        stdinEnded.then(() => (done = true));
        const start = Date.now();
        let frames = 0;
        while (!done) {
            const due = Math.floor(((Date.now() - start) / 1000) * ${rate});
            if (due > frames) {
                const chunk = Buffer.alloc(4 * (due - frames));
                for (let i = 0; i < due - frames; i++) chunk.writeUInt32LE(frames + i, 4 * i);
                await out(chunk);
                frames = due;
                fs.writeFileSync(${JSON.stringify(produced)}, String(frames));
            }
            await sleep(100);
        }
        process.exit(0);`,
    );
    const file = path.join(dir, 'meeting.wav');
    const host = spawn(
        process.execPath,
        [
            '--input-type=module',
            '-e',
            `import { recordToWav } from ${JSON.stringify(path.join(clientDir, 'dist', 'esm', 'index.js'))};
            await recordToWav(${JSON.stringify(file)}, { binary: ${JSON.stringify(binary)}, signal: new AbortController().signal });`,
        ],
        { stdio: ['ignore', 'ignore', 'inherit'] },
    );
    const exited = new Promise((resolve) => host.on('exit', (code, signal) => resolve(signal ?? code)));
    t.after(() => host.kill('SIGKILL'));
    const producedFrames = () => (existsSync(produced) ? Number(readFileSync(produced, 'utf8')) : 0);
    await until(() => producedFrames() >= 3 * rate, 30000, 'three seconds of PCM');
    const before = producedFrames();
    host.kill('SIGKILL');
    assert.equal(await exited, 'SIGKILL');

    const wav = readFileSync(file);
    const riff = wav.readUInt32LE(4);
    const data = wav.readUInt32LE(40);
    assert.equal(riff, data + 36, 'RIFF size and data size agree');
    assert.equal(data % 4, 0, 'whole frames');
    assert.ok(44 + data <= wav.length, `the header counts ${data} bytes, the file holds ${wav.length - 44}`);
    const frames = data / 4;
    assert.ok(before - frames <= rate, `${before} frames produced, ${frames} in the header`);
    for (let i = 0; i < frames; i++) {
        if (wav.readUInt32LE(44 + 4 * i) !== i) assert.fail(`frame ${i} is not the stand-in's frame ${i}`);
    }
    const info = (flag) => execFileSync('soxi', [flag, file], { encoding: 'utf8' }).trim();
    assert.deepEqual([info('-s'), info('-r'), info('-c'), info('-b')], [String(frames), String(rate), '2', '16']);
});
