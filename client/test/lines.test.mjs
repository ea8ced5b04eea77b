// Cutting helper output into lines: across reads, inside characters, and
// past the length limit.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { describeBytes, LineSplitter } from '../dist/esm/lines.js';

const bytes = (text) => Buffer.from(text, 'utf8');
const euro = bytes('€'); // three bytes

test('lines come out whole, however the reads cut them', () => {
    const cases = [
        { name: 'one read, many lines', chunks: ['a\nbb\n\nc\n'], lines: ['a', 'bb', '', 'c'], rest: undefined },
        { name: 'a line over three reads', chunks: ['ab', 'c', 'd\ne'], lines: ['abcd'], rest: 'e' },
        {
            name: 'a character cut between reads',
            chunks: [euro.subarray(0, 1), Buffer.concat([euro.subarray(1), bytes('\n')])],
            lines: ['€'],
            rest: undefined,
        },
        { name: 'a read that is only a line feed', chunks: ['x', '\n', '\n'], lines: ['x', ''], rest: undefined },
    ];
    for (const { name, chunks, lines, rest } of cases) {
        const splitter = new LineSplitter();
        const out = chunks.flatMap((chunk) => splitter.push(typeof chunk === 'string' ? bytes(chunk) : chunk));
        assert.deepEqual(
            out.map((line) => line.text),
            lines,
            name,
        );
        assert.ok(
            out.every((line) => !line.truncated),
            name,
        );
        assert.equal(splitter.end()?.text, rest, name);
    }
});

test('a line past the limit keeps its start, is marked, and costs no other line', () => {
    const cases = [
        {
            chunks: ['abcdefg\nxy\n'],
            lines: [
                ['abcd', true],
                ['xy', false],
            ],
        },
        {
            chunks: ['abc', 'defg', 'h\nxy\n'],
            lines: [
                ['abcd', true],
                ['xy', false],
            ],
        },
        { chunks: ['abcd\n'], lines: [['abcd', false]] },
    ];
    for (const { chunks, lines } of cases) {
        const splitter = new LineSplitter(4);
        const out = chunks.flatMap((chunk) => splitter.push(bytes(chunk)));
        assert.deepEqual(
            out.map((line) => [line.text, line.truncated]),
            lines,
            chunks.join('|'),
        );
        assert.equal(splitter.end(), undefined);
    }
    const unfinished = new LineSplitter(4);
    unfinished.push(bytes('abcdef'));
    assert.deepEqual(unfinished.end(), { text: 'abcd', truncated: true });
    assert.equal(unfinished.end(), undefined, 'what end() returned is gone');
});

test('sizes read as people write them', () => {
    for (const [size, text] of [
        [1 << 20, '1 MiB'],
        [16 << 20, '16 MiB'],
        [1000, '1000 bytes'],
    ]) {
        assert.equal(describeBytes(size), text);
    }
});
