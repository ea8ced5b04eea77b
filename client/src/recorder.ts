import { EventEmitter } from 'node:events';
import { performance } from 'node:perf_hooks';
import { Readable } from 'node:stream';

import { abortError, HelperError, onAbort } from './errors.js';
import {
    completeError,
    describeExit,
    errorFromLine,
    HelperProcess,
    reportError,
    timeoutOption,
    type EventLine,
    type PendingError,
} from './helper-process.js';
import { LevelMeter, levelsIntervalOption, type Levels } from './levels.js';
import { helperFiles, locateHelper, type HelperLocation } from './locate.js';
import type { Notice, RecorderFormat, RecordingSummary } from './types.js';

export interface RecorderOptions extends HelperLocation {
    /** Rate asked of the device, in Hz (the recorder's default: 48000). */
    sampleRate?: number;
    /** Length of the recorder's output chunks, 10 to 5000 ms (default 200). */
    chunkMs?: number;
    /**
     * Removes from the microphone channel the echo of what the computer
     * plays (users on speakers rather than headphones). Default off. A
     * recorder built without a canceller refuses it with "bad_args".
     */
    echoCancel?: boolean;
    /** Stops the recorder, or abandons a start that is under way. */
    signal?: AbortSignal;
    /** How long start-up may take before the helper is ended (default 15000; Infinity: no limit). */
    startTimeoutMs?: number;
    /** How long stop() waits without PCM or a line before sending SIGTERM (default 5000; Infinity: no limit). */
    stopTimeoutMs?: number;
    /** How long it then waits without PCM or a line before sending SIGKILL (default 2000; Infinity: no limit). */
    killTimeoutMs?: number;
    /** Emits "levels" for each such interval of the stream, 10 to 10000 ms (default: none). */
    levelsIntervalMs?: number;
}

export interface StopOptions {
    /** As stopTimeoutMs, for this stop. */
    timeoutMs?: number;
    /** As killTimeoutMs, for this stop. */
    killTimeoutMs?: number;
    /**
     * Gives up waiting: the recorder gets SIGTERM at once (SIGKILL after
     * killTimeoutMs), and this stop rejects with an AbortError; the summary
     * still comes with `exit`, and from any other stop().
     */
    signal?: AbortSignal;
}

export interface RecorderEvents {
    notice: [notice: Notice];
    error: [error: HelperError];
    exit: [summary: RecordingSummary];
    levels: [levels: Levels];
}

const pcmHighWaterMark = 256 * 1024;
/** Unreadable lines kept, each with its copy of the last lines. */
const keptProtocolErrors = 100;
/** After an "error" line at start-up, how long the helper has to exit by itself. */
const startErrorGraceMs = 250;
/** Lines after the stop that still count as progress: a flood of them does not hold the stop up. */
const stopProgressLines = 1000;
/**
 * PCM after the stop counts as progress up to what the recorder can have
 * captured, plus this much: a helper that writes more is not flushing.
 */
const stopProgressMarginSeconds = 5;
const noBytes = Buffer.alloc(0);
const create: unique symbol = Symbol('create');

function formatFromReady(line: EventLine): RecorderFormat | undefined {
    const { sampleRate, channels, format, chunkMs, inputBufferChannels, echoCancel = false } = line;
    if (typeof sampleRate !== 'number' || !Number.isFinite(sampleRate) || sampleRate <= 0) return undefined;
    if (!Number.isInteger(channels) || (channels as number) < 1) return undefined;
    if (format !== 's16le' || !Number.isInteger(chunkMs)) return undefined;
    if (!Array.isArray(inputBufferChannels) || !inputBufferChannels.every((n) => Number.isInteger(n))) {
        return undefined;
    }
    // A recorder older than the option has no such member: it never cancels.
    if (typeof echoCancel !== 'boolean') return undefined;
    return {
        sampleRate,
        channels: channels as number,
        format,
        chunkMs: chunkMs as number,
        inputBufferChannels: inputBufferChannels as number[],
        echoCancel,
    };
}

/**
 * A running velko-recorder. Made by startRecorder(), which resolves once the
 * recorder is ready.
 */
export class Recorder extends EventEmitter<RecorderEvents> implements RecorderFormat {
    /** Whole frames, interleaved s16le; ends when the recorder has stopped. */
    readonly pcm: Readable;
    readonly pid: number | undefined;

    #format: RecorderFormat = {
        sampleRate: 0,
        channels: 2,
        format: 's16le',
        chunkMs: 0,
        inputBufferChannels: [],
        echoCancel: false,
    };
    readonly #proc: HelperProcess;
    readonly #options: RecorderOptions;
    #state: 'starting' | 'running' | 'ended' = 'starting';
    #frameBytes = 4;
    #bytes = 0;
    #rest: Buffer = noBytes;
    #meter: LevelMeter | undefined;
    #outputStarted = false;
    #discard = false;
    #notices: Notice[] = [];
    #errors: HelperError[] = [];
    /** "error" lines while recording: reported with the exit that follows them. */
    #runErrors: PendingError[] = [];
    #protocolErrors = 0;
    #droppedErrors = 0;
    #stoppedLine = false;
    #readyAt = 0;
    #stopAt: number | undefined;
    #exitAt: number | undefined;
    #stopLines = 0;
    #progressBytes = 0;
    #startError: PendingError | undefined;
    #aborted = false;
    #summary: RecordingSummary | undefined;
    #stopping: Promise<RecordingSummary> | undefined;
    readonly #ended: Promise<RecordingSummary>;
    readonly #started: Promise<Recorder>;
    #resolveStart: (recorder: Recorder) => void = () => {};
    #rejectStart: (error: Error) => void = () => {};
    #startTimer: NodeJS.Timeout | undefined;
    #held: (() => void)[] | undefined;
    readonly #forgetAbort: () => void;
    readonly #onAbort = (): void => {
        if (this.#state === 'starting') {
            // Nothing has been recorded yet: ended as quickly as a start timeout.
            this.#aborted = true;
            void this.#proc.end(0, this.#killTimeout());
        } else {
            void this.stop();
        }
    };

    private constructor(file: string, args: string[], options: RecorderOptions) {
        super();
        this.#options = options;
        this.#started = new Promise((resolve, reject) => {
            this.#resolveStart = resolve;
            this.#rejectStart = reject;
        });
        this.pcm = new Readable({ highWaterMark: pcmHighWaterMark, read: () => this.#resumeOutput() });
        // A consumer that destroys the stream no longer wants the rest:
        // it is read and dropped, so that the recorder never blocks on it.
        this.pcm.on('close', () => {
            this.#discard = true;
            this.#resumeOutput();
        });
        this.#proc = new HelperProcess(
            file,
            args,
            {
                event: (line) => this.#onLine(line),
                protocol: (error) => {
                    this.#lineProgress();
                    this.#report(error);
                },
            },
            ['stderr'],
        );
        this.pid = this.#proc.child.pid;
        this.#proc.onExit = () => {
            this.#exitAt = performance.now();
            // Nothing more can come: what is left in the pipe is bounded, so
            // it is read now whatever the consumer does.
            this.#startOutput();
            this.#proc.child.stdout?.resume();
        };
        this.#ended = this.#proc.closed.then(() => this.#finish());
        this.#forgetAbort = onAbort(options.signal, this.#onAbort);
        const startTimeoutMs = timeoutOption('startTimeoutMs', options.startTimeoutMs, 15000);
        if (startTimeoutMs === Infinity) return;
        this.#startTimer = setTimeout(() => {
            this.#startError ??= {
                code: 'start_timeout',
                message: `${this.#proc.helper} did not become ready in time`,
                details: { helper: this.#proc.helper },
            };
            void this.#proc.end(0, this.#killTimeout());
        }, startTimeoutMs);
    }

    /** @internal */
    static [create](options: RecorderOptions): Promise<Recorder> {
        if (options.signal?.aborted) return Promise.reject(abortError(options.signal));
        let file: string;
        try {
            for (const name of ['startTimeoutMs', 'stopTimeoutMs', 'killTimeoutMs'] as const) {
                timeoutOption(name, options[name], 0);
            }
            levelsIntervalOption(options.levelsIntervalMs);
            file = locateHelper(helperFiles.recorder, options);
        } catch (error) {
            return Promise.reject(error);
        }
        const args: string[] = [];
        if (options.sampleRate !== undefined) args.push('--sample-rate', String(options.sampleRate));
        if (options.chunkMs !== undefined) args.push('--chunk-ms', String(options.chunkMs));
        if (options.echoCancel !== undefined) args.push('--echo-cancel', options.echoCancel ? 'on' : 'off');
        return new Recorder(file, args, options).#started;
    }

    get sampleRate(): number {
        return this.#format.sampleRate;
    }

    get channels(): number {
        return this.#format.channels;
    }

    get format(): 's16le' {
        return this.#format.format;
    }

    get chunkMs(): number {
        return this.#format.chunkMs;
    }

    get inputBufferChannels(): readonly number[] {
        return this.#format.inputBufferChannels;
    }

    get echoCancel(): boolean {
        return this.#format.echoCancel;
    }

    /** True until the recorder process has ended. */
    get running(): boolean {
        return this.#state !== 'ended';
    }

    /**
     * Closes the recorder's standard input and waits for "stopped" and the
     * exit; sends SIGTERM, then SIGKILL, when PCM and lines stop coming for
     * too long. The stop waits for the consumer of `pcm` to read what is
     * still coming, unless nothing has ever read it. Resolves at once when
     * the recorder has already ended, whatever `signal` says.
     */
    stop(options: StopOptions = {}): Promise<RecordingSummary> {
        if (this.#summary !== undefined) return Promise.resolve(this.#summary);
        let timeoutMs: number;
        let killTimeoutMs: number;
        try {
            timeoutMs = this.#stopTimeout(options.timeoutMs);
            killTimeoutMs = this.#killTimeout(options.killTimeoutMs);
        } catch (error) {
            return Promise.reject(error);
        }
        if (this.#stopAt === undefined && this.#state === 'running') {
            this.#stopAt = performance.now();
            const seconds = (this.#stopAt - this.#readyAt) / 1000 + stopProgressMarginSeconds;
            this.#progressBytes = this.#bytes + seconds * this.sampleRate * this.#frameBytes;
        }
        // PCM that nobody has ever asked for would hold the stop up until the
        // kill: the recorder writes everything before "stopped". It is
        // dropped (and still counted); what the stream holds stays readable.
        // A consumer that calls read() leaves the stream's mode unset, but
        // has read.
        if (this.pcm.readableFlowing === null && !this.pcm.readableDidRead && !this.#discard) {
            this.#discard = true;
            this.#resumeOutput();
        }
        this.#stopping ??= this.#proc.end(timeoutMs, killTimeoutMs).then(() => this.#ended);
        const stopping = this.#stopping;
        const { signal } = options;
        if (signal === undefined) return stopping;
        if (signal.aborted) {
            this.#proc.hurry();
            return Promise.reject(abortError(signal));
        }
        return new Promise((resolve, reject) => {
            const forget = onAbort(signal, () => {
                this.#proc.hurry();
                reject(abortError(signal));
            });
            void stopping.then(resolve, reject).finally(forget);
        });
    }

    #stopTimeout(value?: number): number {
        return timeoutOption('timeoutMs', value ?? this.#options.stopTimeoutMs, 5000);
    }

    #killTimeout(value?: number): number {
        return timeoutOption('killTimeoutMs', value ?? this.#options.killTimeoutMs, 2000);
    }

    // Progress counts only for a stop (the ends of a start do not wait on
    // it), and a flood of lines after the stop does not hold it up.
    #lineProgress(): void {
        if (this.#stopAt === undefined || ++this.#stopLines > stopProgressLines) return;
        this.#proc.progress();
    }

    #report(error: HelperError): void {
        if (error.code === 'protocol' && ++this.#protocolErrors > keptProtocolErrors) {
            this.#droppedErrors++;
            return;
        }
        this.#errors.push(error);
        if (this.#state === 'running') this.#deliver(() => reportError(this, error));
    }

    // Lines that came in the same read as "ready" are handed out only once
    // the code awaiting startRecorder() has had its turn to add listeners.
    #deliver(event: () => void): void {
        if (this.#held === undefined) event();
        else this.#held.push(event);
    }

    #onLine(line: EventLine): void {
        this.#lineProgress();
        switch (line.event) {
            case 'ready':
                this.#onReady(line);
                return;
            case 'notice': {
                if (typeof line.code !== 'string' || typeof line.message !== 'string') break;
                const notice = line as unknown as Notice;
                this.#notices.push(notice);
                if (this.#state === 'running') this.#deliver(() => this.emit('notice', notice));
                return;
            }
            case 'error': {
                const pending = errorFromLine(this.#proc, line);
                if (pending === undefined) break;
                if (this.#state === 'starting') {
                    // The start has failed, whatever follows: the helper
                    // exits after its error line, or is ended.
                    this.#startError ??= pending;
                    void this.#proc.end(startErrorGraceMs, this.#killTimeout());
                } else {
                    this.#runErrors.push(pending);
                }
                return;
            }
            case 'stopped':
                this.#stoppedLine = true;
                return;
            default:
                this.#report(this.#proc.protocolError(`unknown event "${line.event}"`, JSON.stringify(line)));
                return;
        }
        this.#report(this.#proc.protocolError(`malformed "${line.event}" line`, JSON.stringify(line)));
    }

    #onReady(line: EventLine): void {
        if (this.#state !== 'starting' || this.#aborted || this.#startError !== undefined) {
            if (this.#state !== 'starting')
                this.#report(this.#proc.protocolError('a second "ready" line', JSON.stringify(line)));
            return;
        }
        const format = formatFromReady(line);
        if (format === undefined) {
            this.#startError = this.#proc.protocolPending(
                'a "ready" line without a usable format',
                JSON.stringify(line),
            );
            void this.#proc.end(0, this.#killTimeout());
            return;
        }
        clearTimeout(this.#startTimer);
        this.#readyAt = performance.now();
        this.#format = format;
        this.#frameBytes = 2 * format.channels;
        const intervalMs = levelsIntervalOption(this.#options.levelsIntervalMs);
        if (intervalMs !== undefined) {
            this.#meter = LevelMeter.forInterval(format.channels, format.sampleRate, intervalMs, (levels) =>
                this.#deliver(() => this.emit('levels', levels)),
            );
        }
        this.#state = 'running';
        this.#held = [];
        setImmediate(() => {
            const held = this.#held ?? [];
            this.#held = undefined;
            for (const event of held) event();
        });
        this.#startOutput();
        this.#resolveStart(this);
    }

    #startOutput(): void {
        if (this.#outputStarted) return;
        this.#outputStarted = true;
        const stdout = this.#proc.child.stdout;
        if (stdout === null) return;
        // Bytes before a usable "ready" line cannot be framed: dropped.
        if (this.#state !== 'running') this.#discard = true;
        stdout.on('data', (chunk: Buffer) => this.#onData(chunk));
        stdout.on('end', () => this.#endOutput());
    }

    #resumeOutput(): void {
        if (this.#outputStarted) this.#proc.child.stdout?.resume();
    }

    #onData(chunk: Buffer): void {
        this.#bytes += chunk.length;
        if (this.#stopAt !== undefined && this.#bytes <= this.#progressBytes) this.#proc.progress();
        if (this.#discard) return;
        const data = this.#rest.length > 0 ? Buffer.concat([this.#rest, chunk]) : chunk;
        const whole = data.length - (data.length % this.#frameBytes);
        this.#rest = whole < data.length ? Buffer.from(data.subarray(whole)) : noBytes;
        if (whole === 0) return;
        const frames = data.subarray(0, whole);
        this.#meter?.push(frames);
        if (!this.pcm.push(frames) && this.#proc.running) this.#proc.child.stdout?.pause();
    }

    #endOutput(): void {
        if (this.#state === 'running' && this.#bytes % this.#frameBytes !== 0 && this.#stoppedLine) {
            this.#report(this.#proc.protocolError('PCM ended inside a frame', ''));
        }
        this.#meter?.flush();
        if (!this.pcm.destroyed) this.pcm.push(null);
    }

    #finish(): RecordingSummary {
        if (this.#summary !== undefined) return this.#summary;
        clearTimeout(this.#startTimer);
        this.#forgetAbort();
        const proc = this.#proc;
        const exit = proc.exit ?? { exitCode: null, signal: null };
        const wasStarting = this.#state === 'starting';
        if (wasStarting) {
            const failure: PendingError =
                proc.spawnError !== undefined
                    ? {
                          code: 'spawn_failed',
                          message: `${proc.helper} could not be started: ${proc.spawnError.message}`,
                          details: { helper: proc.helper },
                      }
                    : (this.#startError ?? {
                          code: 'exited',
                          message: `${proc.helper} ended before it was ready (${describeExit(exit)})`,
                          details: { helper: proc.helper },
                      });
            // The lines up to the end tell most about a failed start.
            const details = { ...failure.details, lines: proc.stderrLines.slice() };
            this.#rejectStart(
                this.#aborted
                    ? abortError(this.#options.signal as AbortSignal)
                    : completeError({ ...failure, details }, exit),
            );
        }
        const frames = Math.floor(this.#bytes / this.#frameBytes);
        // Without "stopped", whatever the recorder captured up to the stop
        // (or its end) and did not hand over is gone.
        let lostFrames = 0;
        let lost: string | undefined;
        if (!wasStarting && !this.#stoppedLine) {
            const until = Math.min(this.#stopAt ?? Infinity, this.#exitAt ?? performance.now());
            lostFrames = Math.max(0, Math.round(((until - this.#readyAt) / 1000) * this.sampleRate) - frames);
            lost = `about ${lostFrames} frames (${(lostFrames / this.sampleRate).toFixed(2)} s) never arrived`;
        }
        const runErrors = this.#runErrors.map((pending) => completeError(pending, exit));
        const summary: RecordingSummary = {
            frames,
            seconds: this.sampleRate > 0 ? frames / this.sampleRate : 0,
            exitCode: exit.exitCode,
            signal: exit.signal,
            stopped: this.#stoppedLine,
            forced: proc.forced,
            lostFrames,
            notices: this.#notices.slice(),
            errors: [...this.#errors, ...runErrors],
            droppedErrors: this.#droppedErrors,
            discardedBytes: this.#state === 'running' ? this.#bytes % this.#frameBytes : 0,
        };
        // The error that ended the recording carries the summary, which lists it
        // last: both are complete before anyone sees either.
        let ending: HelperError | undefined;
        if (lost !== undefined) {
            const details = { helper: proc.helper, lines: proc.stderrLines.slice(), ...exit, summary };
            ending =
                proc.forced === null
                    ? new HelperError(
                          'exited',
                          `${proc.helper} ended without "stopped" (${describeExit(exit)}); ${lost}`,
                          details,
                      )
                    : new HelperError(
                          'audio_lost',
                          `${proc.helper} was ended by ${proc.forced} before it had handed over all its audio; ${lost}`,
                          details,
                      );
            summary.errors.push(ending);
        }
        this.#summary = summary;
        this.#state = 'ended';
        if (!wasStarting) {
            this.#deliver(() => {
                for (const error of runErrors) reportError(this, error);
                if (ending !== undefined) reportError(this, ending);
                this.emit('exit', summary);
            });
        }
        return this.#summary;
    }
}

/** Starts velko-recorder; resolves once it is ready and recording. */
export function startRecorder(options: RecorderOptions = {}): Promise<Recorder> {
    return Recorder[create](options);
}
