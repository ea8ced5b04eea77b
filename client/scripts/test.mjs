// The client's own test run (npm test): builds the package, compiles the
// type checks, then runs the node tests that need no sound server. With
// --e2e, also those that use the real helpers on private sound servers and
// pack the package (what ctest runs as client_e2e).
//   VELKO_BUILD_DIR  the CMake build with the helpers (default ../build/release)
import { spawnSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const tsc = createRequire(import.meta.url).resolve('typescript/bin/tsc');
const endToEnd = new Set(['real-helpers.test.mjs', 'pack.test.mjs']);
const args = process.argv.slice(2);
const unknown = args.filter((arg) => arg !== '--e2e');
if (unknown.length > 0) {
    console.error(`test: unknown argument ${unknown[0]} (the only one is --e2e)`);
    process.exit(2);
}
const withEndToEnd = args.includes('--e2e');

function run(what, command) {
    console.error(`test: ${what}`);
    const result = spawnSync(process.execPath, command, { cwd: root, stdio: 'inherit' });
    if (result.status !== 0) process.exit(result.status ?? 1);
}

const files = readdirSync(path.join(root, 'test'))
    .filter((name) => name.endsWith('.test.mjs') && (withEndToEnd || !endToEnd.has(name)))
    .sort()
    .map((name) => path.join('test', name));
run('build', ['scripts/build.mjs']);
run('types', [tsc, '-p', 'test/types/tsconfig.json']);
run(`node --test (${files.length} files)`, ['--test', ...files]);
