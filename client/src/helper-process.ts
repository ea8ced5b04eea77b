import { spawn, type ChildProcess } from 'node:child_process';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import type { Readable } from 'node:stream';

import { HelperError, type HelperErrorDetails } from './errors.js';
import { describeBytes, LineSplitter, maxLineBytes, type SplitLine } from './lines.js';
import type { ForcedSignal, HelperErrorCode, HelperExit } from './types.js';

export type StreamName = 'stdout' | 'stderr';

/** A parsed event line: a JSON object with a string "event" member. */
export type EventLine = { event: string } & Record<string, unknown>;

export interface LineHandlers {
    event(event: EventLine, raw: string, stream: StreamName): void;
    protocol(error: HelperError): void;
}

/** Standard-error lines kept for error reports. */
const keptLines = 100;
/** How long the streams may stay open once the process is gone. */
const streamGraceMs = 2000;

/** The longest delay a timer holds; Node turns anything longer into 1 ms. */
export const maxTimerMs = 2 ** 31 - 1;

/**
 * A timeout option: from 0 to maxTimerMs, or Infinity for no limit. Anything
 * else is refused rather than left to the timer, which would fire at once.
 */
export function timeoutOption(name: string, value: number | undefined, fallback: number): number {
    if (value === undefined) return fallback;
    if (value === Infinity || (typeof value === 'number' && value >= 0 && value <= maxTimerMs)) return value;
    throw new RangeError(`${name} must be from 0 to ${maxTimerMs} ms, or Infinity for no limit (got ${String(value)})`);
}

export function describeExit(exit: HelperExit): string {
    if (exit.signal !== null) return `killed by ${exit.signal}`;
    if (exit.exitCode !== null) return `exit status ${exit.exitCode}`;
    return 'no exit status';
}

function shorten(text: string): string {
    return text.length > 200 ? `${text.slice(0, 200)}...` : text;
}

/**
 * One helper child process: its event lines parsed from the line streams,
 * standard input kept for closing, and an orderly end that escalates to
 * SIGTERM and then SIGKILL when the helper does not end in time.
 */
export class HelperProcess {
    readonly helper: string;
    readonly child: ChildProcess;
    readonly stderrLines: string[] = [];
    exit: HelperExit | undefined;
    spawnError: Error | undefined;
    forced: ForcedSignal = null;
    /** The process has ended and its streams are closed. */
    readonly closed: Promise<HelperExit>;
    /** Called once the process is gone, before its streams have ended. */
    onExit: (() => void) | undefined;

    readonly #handlers: LineHandlers;
    readonly #exited: Promise<void>;
    readonly #lineLimits: Partial<Record<StreamName, number>>;
    #ending: Promise<HelperExit> | undefined;
    #hurried = false;
    #hurry: () => void = () => {};
    readonly #hurrying = new Promise<boolean>((resolve) => {
        this.#hurry = () => resolve(false);
    });
    #lastProgress = 0;

    constructor(
        file: string,
        args: readonly string[],
        handlers: LineHandlers,
        lineStreams: readonly StreamName[],
        lineLimits: Partial<Record<StreamName, number>> = {},
    ) {
        this.helper = path.basename(file);
        this.#handlers = handlers;
        this.#lineLimits = lineLimits;
        this.child = spawn(file, args, { stdio: ['pipe', 'pipe', 'pipe'], windowsHide: true });
        // A helper that is already gone makes writes and the close of its
        // standard input fail with EPIPE; nothing is ever written there.
        this.child.stdin?.on('error', () => {});
        this.child.stdout?.on('error', () => {});
        this.child.stderr?.on('error', () => {});
        for (const name of lineStreams) this.#splitLines(name);
        // The stderr lines are kept whether or not they are parsed as events.
        if (!lineStreams.includes('stderr')) this.child.stderr?.resume();

        let markExited = (): void => {};
        this.#exited = new Promise((resolve) => (markExited = resolve));
        this.closed = new Promise((resolve) => {
            const settle = (): void => resolve(this.exit ?? { exitCode: null, signal: null });
            this.child.on('error', (error) => {
                // Errors after a successful spawn are failed kills: the
                // process is already gone, and 'exit' reports it.
                if (this.child.pid !== undefined) return;
                this.spawnError = error;
                markExited();
                settle();
            });
            let grace: NodeJS.Timeout | undefined;
            this.child.on('exit', (exitCode, signal) => {
                this.exit = { exitCode, signal };
                markExited();
                this.onExit?.();
                // A stray process holding the pipes must not keep us waiting.
                grace = setTimeout(() => {
                    this.child.stdout?.destroy();
                    this.child.stderr?.destroy();
                    settle();
                }, streamGraceMs);
                grace.unref();
            });
            this.child.on('close', () => {
                clearTimeout(grace);
                settle();
            });
        });
    }

    get running(): boolean {
        return this.exit === undefined && this.spawnError === undefined;
    }

    /** The helper is still doing its work: the waits of end() start again. */
    progress(): void {
        this.#lastProgress = performance.now();
    }

    /**
     * Closes standard input and waits for the end; after timeoutMs without
     * progress sends SIGTERM, and after killAfterMs more without progress
     * SIGKILL. Infinity waits for as long as it takes. Calling it again
     * returns the same promise.
     */
    end(timeoutMs: number, killAfterMs: number): Promise<HelperExit> {
        this.#ending ??= this.#end(timeoutMs, killAfterMs);
        return this.#ending;
    }

    /** An end under way waits no longer for the helper: SIGTERM now, SIGKILL as usual after it. */
    hurry(): void {
        this.#hurried = true;
        this.#hurry();
    }

    async #end(timeoutMs: number, killAfterMs: number): Promise<HelperExit> {
        this.child.stdin?.end();
        if (!(await this.#exitsWithin(timeoutMs, true))) {
            this.forced = 'SIGTERM';
            this.child.kill('SIGTERM');
            if (!(await this.#exitsWithin(killAfterMs, false))) {
                this.forced = 'SIGKILL';
                this.child.kill('SIGKILL');
            }
        }
        return this.closed;
    }

    // Whether the process exits before `ms` pass with no progress (or, when
    // `hurryable`, before hurry()).
    async #exitsWithin(ms: number, hurryable: boolean): Promise<boolean> {
        if (!this.running) return true;
        if (hurryable && this.#hurried) return false;
        const hurried = hurryable ? [this.#hurrying] : [];
        if (ms === Infinity) return Promise.race([this.#exited.then(() => true), ...hurried]);
        const start = performance.now();
        for (;;) {
            const wait = Math.max(start, this.#lastProgress) + ms - performance.now();
            if (wait <= 0) return false;
            let timer: NodeJS.Timeout | undefined;
            const timeout = new Promise<boolean>((resolve) => (timer = setTimeout(resolve, Math.ceil(wait), false)));
            try {
                if (await Promise.race([this.#exited.then(() => true), timeout, ...hurried])) return true;
                if (hurryable && this.#hurried) return false;
            } finally {
                clearTimeout(timer);
            }
        }
    }

    protocolPending(message: string, raw: string): PendingError {
        return {
            code: 'protocol',
            message: `${this.helper}: ${message}`,
            details: { helper: this.helper, raw, lines: this.stderrLines.slice() },
        };
    }

    protocolError(message: string, raw: string): HelperError {
        const { code, message: text, details } = this.protocolPending(message, raw);
        return new HelperError(code, text, details);
    }

    #splitLines(name: StreamName): void {
        const stream = this.child[name] as Readable | null;
        if (stream === null) return;
        const splitter = new LineSplitter(this.#lineLimits[name] ?? maxLineBytes);
        stream.on('data', (chunk: Buffer) => {
            for (const line of splitter.push(chunk)) this.#line(line, name);
        });
        stream.on('end', () => {
            const rest = splitter.end();
            if (rest === undefined) return;
            this.#keep(rest.text, name);
            this.#handlers.protocol(this.protocolError(`line without its line feed: ${shorten(rest.text)}`, rest.text));
        });
    }

    #keep(text: string, name: StreamName): void {
        if (name !== 'stderr') return;
        this.stderrLines.push(text);
        if (this.stderrLines.length > keptLines) this.stderrLines.shift();
    }

    #line(line: SplitLine, name: StreamName): void {
        this.#keep(line.text, name);
        if (line.truncated) {
            const limit = describeBytes(this.#lineLimits[name] ?? maxLineBytes);
            this.#handlers.protocol(this.protocolError(`line longer than ${limit}: ${shorten(line.text)}`, line.text));
            return;
        }
        let parsed: unknown;
        try {
            parsed = JSON.parse(line.text);
        } catch {
            parsed = undefined;
        }
        if (
            typeof parsed !== 'object' ||
            parsed === null ||
            Array.isArray(parsed) ||
            typeof (parsed as { event?: unknown }).event !== 'string'
        ) {
            this.#handlers.protocol(this.protocolError(`not an event line: ${shorten(line.text)}`, line.text));
            return;
        }
        this.#handlers.event(parsed as EventLine, line.text, name);
    }
}

/**
 * A failure known before the helper has ended: the error is made once the
 * exit is known, so that it is complete when a host first sees it.
 */
export interface PendingError {
    code: HelperErrorCode;
    message: string;
    details: HelperErrorDetails;
}

/** The pending error with how the helper ended (a "protocol" error describes a line, not the run). */
export function completeError(pending: PendingError, exit: HelperExit): HelperError {
    const ending = pending.code === 'protocol' ? {} : { exitCode: exit.exitCode, signal: exit.signal };
    return new HelperError(pending.code, pending.message, { ...pending.details, ...ending });
}

/** The "error" line's members, or undefined when they are malformed. */
export function errorFromLine(proc: HelperProcess, line: EventLine): PendingError | undefined {
    const { code, message, osstatus } = line;
    if (typeof code !== 'string' || typeof message !== 'string') return undefined;
    if (osstatus !== undefined && !Number.isInteger(osstatus)) return undefined;
    return {
        code,
        message,
        details: { helper: proc.helper, osstatus: osstatus as number | undefined, lines: proc.stderrLines.slice() },
    };
}

/** Emits an error where someone listens; otherwise warns instead of throwing. */
export function reportError(
    emitter: { listenerCount(event: 'error'): number; emit(event: 'error', error: HelperError): boolean },
    error: HelperError,
): void {
    if (emitter.listenerCount('error') > 0) emitter.emit('error', error);
    else process.emitWarning(error);
}
