import { EventEmitter } from 'node:events';

import { abortError, HelperError, onAbort } from './errors.js';
import {
    completeError,
    describeExit,
    errorFromLine,
    HelperProcess,
    reportError,
    timeoutOption,
    type EventLine,
} from './helper-process.js';
import { helperFiles, locateHelper, type HelperLocation } from './locate.js';
import type { HelperExit } from './types.js';

export interface WatcherOptions extends HelperLocation {
    /** How long stop() waits before sending SIGTERM (default 2000; Infinity: no limit). */
    stopTimeoutMs?: number;
    /** @deprecated The former name of `stopTimeoutMs`, still read when that is not given. */
    closeTimeoutMs?: number;
    /** Stops the watcher. Already aborted: nothing is started, the watch function throws the AbortError. */
    signal?: AbortSignal;
}

/** A process that is using a microphone. */
export interface MicrophoneUser {
    readonly bundleId: string;
    readonly pid: number;
    /** The input device it uses, when known. */
    readonly deviceUID?: string;
    /** It was using input when the watch began, and has been ever since. */
    readonly preexisting: boolean;
    /**
     * True when `pid` is only what the process said of itself: the sound
     * server could not confirm it (see the README on what a host can trust).
     */
    readonly pidDeclared?: boolean;
}

export interface MicrophoneUseOptions extends WatcherOptions {
    /** Poll period, 200 to 10000 ms (the helper's default: 1000). */
    intervalMs?: number;
}

export interface WatcherEvents {
    /** The helper is running. */
    ready: [];
    error: [error: HelperError];
    /** The helper has ended; after stop() or on its own. */
    exit: [exit: HelperExit];
}

export interface MicrophoneUseEvents extends WatcherEvents {
    /** The set of processes using a microphone changed. */
    change: [users: readonly MicrophoneUser[], previous: readonly MicrophoneUser[]];
}

export interface DesktopClickEvents extends WatcherEvents {
    /** The user clicked on the bare desktop. */
    click: [];
}

/**
 * What both watchers share: one helper whose event lines come on standard
 * output, its "error" line on standard error, and an end by closing its
 * standard input.
 */
abstract class HelperWatcher<T extends WatcherEvents & Record<keyof T, unknown[]>> extends EventEmitter<T> {
    readonly #proc: HelperProcess;
    readonly #stopTimeoutMs: number;
    #stopping: Promise<void> | undefined;
    #errorLine = false;

    protected constructor(file: string, args: string[], options: WatcherOptions, stdoutLineLimit?: number) {
        super();
        this.#stopTimeoutMs =
            options.stopTimeoutMs !== undefined || options.closeTimeoutMs === undefined
                ? timeoutOption('stopTimeoutMs', options.stopTimeoutMs, 2000)
                : timeoutOption('closeTimeoutMs', options.closeTimeoutMs, 2000);
        this.#proc = new HelperProcess(
            file,
            args,
            {
                event: (line) => this.#onLine(line),
                protocol: (error) => reportError(this.#common, error),
            },
            ['stdout', 'stderr'],
            stdoutLineLimit === undefined ? {} : { stdout: stdoutLineLimit },
        );
        const forget = onAbort(options.signal, () => void this.stop());
        void this.#proc.closed.then((exit) => {
            forget();
            this.#onClosed(exit);
        });
    }

    // The events every watcher has, whatever its own.
    get #common(): EventEmitter<WatcherEvents> {
        return this as unknown as EventEmitter<WatcherEvents>;
    }

    get pid(): number | undefined {
        return this.#proc.child.pid;
    }

    /** True until the helper has ended. */
    get running(): boolean {
        return this.#proc.running;
    }

    /** Ends the watch; resolves once the helper has ended. Harmless to repeat. */
    stop(): Promise<void> {
        this.#stopping ??= this.#proc.end(this.#stopTimeoutMs, 1000).then(() => undefined);
        return this.#stopping;
    }

    /** @deprecated The former name of stop(), kept for the hosts that call it. */
    close(): Promise<void> {
        return this.stop();
    }

    /** A helper-specific line; false when it is not one this watcher knows. */
    protected abstract onEvent(line: EventLine): boolean;

    protected protocolError(message: string, line: EventLine): HelperError {
        return this.#proc.protocolError(message, JSON.stringify(line));
    }

    #onLine(line: EventLine): void {
        if (line.event === 'error') {
            const pending = errorFromLine(this.#proc, line);
            if (pending !== undefined) {
                this.#errorLine = true;
                // The helper exits right after its error line: report both together.
                void this.#proc.closed.then((exit) => reportError(this.#common, completeError(pending, exit)));
                return;
            }
        } else if (line.event === 'ready') {
            this.#common.emit('ready');
            return;
        } else if (this.onEvent(line)) {
            return;
        }
        reportError(this.#common, this.protocolError(`unknown or malformed "${line.event}" line`, line));
    }

    #onClosed(exit: HelperExit): void {
        const proc = this.#proc;
        if (proc.spawnError !== undefined) {
            reportError(
                this.#common,
                new HelperError('spawn_failed', `${proc.helper} could not be started: ${proc.spawnError.message}`, {
                    helper: proc.helper,
                }),
            );
        } else if (this.#stopping === undefined && !this.#errorLine) {
            reportError(
                this.#common,
                new HelperError('exited', `${proc.helper} ended unexpectedly (${describeExit(exit)})`, {
                    helper: proc.helper,
                    exitCode: exit.exitCode,
                    signal: exit.signal,
                    lines: proc.stderrLines.slice(),
                }),
            );
        }
        // The error report above waits on the same promise: let it go first.
        queueMicrotask(() => this.#common.emit('exit', exit));
    }
}

// The helper's path; an already aborted watch throws before anything starts.
function helperFor(file: string, options: WatcherOptions): string {
    if (options.signal?.aborted) throw abortError(options.signal);
    return locateHelper(file, options);
}

function userFrom(entry: unknown): MicrophoneUser | undefined {
    if (typeof entry !== 'object' || entry === null) return undefined;
    const { bundleId, pid, deviceUID, preexisting, pidDeclared } = entry as Record<string, unknown>;
    if (typeof bundleId !== 'string' || !Number.isInteger(pid) || typeof preexisting !== 'boolean') return undefined;
    if (deviceUID !== undefined && typeof deviceUID !== 'string') return undefined;
    if (pidDeclared !== undefined && typeof pidDeclared !== 'boolean') return undefined;
    let user: MicrophoneUser = { bundleId, pid: pid as number, preexisting };
    if (deviceUID !== undefined) user = { ...user, deviceUID };
    return pidDeclared === true ? { ...user, pidDeclared } : user;
}

// The helper's own notion of identity: one process on one input device.
function keyOf(user: MicrophoneUser): string {
    return `${user.bundleId}:${user.pid}:${user.deviceUID ?? '-'}`;
}

function sameSet(a: readonly MicrophoneUser[], b: readonly MicrophoneUser[]): boolean {
    if (a.length !== b.length) return false;
    const left = a.map(keyOf).sort();
    const right = b.map(keyOf).sort();
    return left.every((key, i) => key === right[i]);
}

/**
 * The input sentry's list grows with the processes that record: hundreds of
 * entries make lines of megabytes. One line too long for this is reported
 * and skipped, and the next list is read as usual.
 */
const inputLineLimit = 16 << 20;

/** Reports which processes use a microphone; see watchMicrophoneUse(). */
export class MicrophoneUseWatcher extends HelperWatcher<MicrophoneUseEvents> {
    /** The processes using a microphone now; empty until the first report. */
    current: readonly MicrophoneUser[] = [];
    /** The first report has arrived. */
    reported = false;

    constructor(options: MicrophoneUseOptions = {}) {
        const args = options.intervalMs === undefined ? [] : ['--interval-ms', String(options.intervalMs)];
        super(helperFor(helperFiles.inputSentry, options), args, options, inputLineLimit);
    }

    protected onEvent(line: EventLine): boolean {
        if (line.event !== 'input' || !Array.isArray(line.processes)) return false;
        const users = line.processes.map(userFrom);
        if (!users.every((user) => user !== undefined)) return false;
        const previous = this.current;
        this.current = users;
        this.reported = true;
        // The helper repeats the list on every tick while any process uses
        // input, and empty lists for a while after: only changes are news.
        if (!sameSet(users, previous)) this.emit('change', users, previous);
        return true;
    }
}

/** Reports clicks on the bare desktop; see watchDesktopClicks(). */
export class DesktopClickWatcher extends HelperWatcher<DesktopClickEvents> {
    constructor(options: WatcherOptions = {}) {
        super(helperFor(helperFiles.pointerSentry, options), [], options);
    }

    protected onEvent(line: EventLine): boolean {
        if (line.event !== 'desktopClick') return false;
        this.emit('click');
        return true;
    }
}

/**
 * Starts velko-input-sentry. `change` fires when the set of processes that
 * use a microphone changes, the first report included when it is not empty.
 * Throws HelperNotFoundError at once when the helper cannot be found, and
 * the AbortError when `signal` is already aborted.
 */
export function watchMicrophoneUse(options: MicrophoneUseOptions = {}): MicrophoneUseWatcher {
    return new MicrophoneUseWatcher(options);
}

/** Starts velko-pointer-sentry; `click` fires for each click on the bare desktop. */
export function watchDesktopClicks(options: WatcherOptions = {}): DesktopClickWatcher {
    return new DesktopClickWatcher(options);
}
