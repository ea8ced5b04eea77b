import type { HelperErrorCode, HelperErrorInfo, RecordingSummary } from './types.js';

export interface HelperErrorDetails {
    helper: string;
    osstatus?: number | undefined;
    exitCode?: number | null | undefined;
    signal?: NodeJS.Signals | null | undefined;
    lines?: readonly string[] | undefined;
    raw?: string | undefined;
    summary?: RecordingSummary | undefined;
    /** The system's error behind this one, if any. */
    cause?: unknown;
}

/**
 * A helper's failure, or a failure to talk to it. Frozen once made: a host
 * may keep it, compare it or pass it on, and it never changes under it.
 */
export class HelperError extends Error implements HelperErrorInfo {
    override readonly name = 'HelperError';
    readonly code: HelperErrorCode;
    /** The program that failed ("velko-recorder", ...). */
    readonly helper: string;
    /** The platform status of the failed call, when the helper gave one. */
    readonly osstatus: number | undefined;
    /** Exit status; null while the helper ran on, or when a signal ended it. */
    readonly exitCode: number | null;
    /** The signal that ended the helper, if one did. */
    readonly signal: NodeJS.Signals | null;
    /** The helper's standard-error lines up to the failure (the last 100). */
    readonly lines: readonly string[];
    /** For "protocol": the text that could not be read. */
    readonly raw: string | undefined;
    /** For a recording that ended in this failure: what was recorded. */
    readonly summary: RecordingSummary | undefined;

    constructor(code: HelperErrorCode, message: string, details: HelperErrorDetails) {
        super(message, details.cause === undefined ? undefined : { cause: details.cause });
        this.code = code;
        this.helper = details.helper;
        this.osstatus = details.osstatus;
        this.exitCode = details.exitCode ?? null;
        this.signal = details.signal ?? null;
        this.lines = Object.freeze((details.lines ?? []).slice());
        this.raw = details.raw;
        this.summary = details.summary;
        // The stack is made lazily: it is asked for now, while it may still
        // be stored.
        void this.stack;
        Object.freeze(this);
    }
}

/** The same failure with more known about it (how the run ended, what it recorded). */
export function withDetails(error: HelperErrorInfo, more: Partial<HelperErrorDetails>): HelperError {
    return new HelperError(error.code, error.message, {
        helper: error.helper,
        osstatus: error.osstatus,
        exitCode: error.exitCode,
        signal: error.signal,
        lines: error.lines,
        raw: error.raw,
        summary: error.summary,
        cause: error.cause,
        ...more,
    });
}

/** No file at any of the places where a helper may be. */
export class HelperNotFoundError extends Error {
    override readonly name = 'HelperNotFoundError';
    readonly code = 'helper_not_found';
    /** Every path looked at, in order. */
    readonly tried: readonly string[];

    constructor(file: string, tried: readonly string[], reason?: string) {
        super(
            reason !== undefined
                ? `${file} not looked for: ${reason}`
                : `${file} not found; tried ${tried.join(', ')} ` +
                      '(pass the binary or dir option, or set VELKO_HELPERS_DIR)',
        );
        this.tried = tried;
    }
}

/** What an abort rejects with, as Node's own APIs do. */
export function abortError(signal: AbortSignal): Error {
    const error = new Error('the operation was aborted', { cause: signal.reason });
    error.name = 'AbortError';
    Object.defineProperty(error, 'code', { value: 'ABORT_ERR', enumerable: true });
    return error;
}

/**
 * Runs `onAbort` once when `signal` aborts; returns what removes the
 * listener. The caller checks `signal.aborted` first: an abort that has
 * already happened fires no event.
 */
export function onAbort(signal: AbortSignal | undefined, listener: () => void): () => void {
    if (signal === undefined) return () => {};
    signal.addEventListener('abort', listener, { once: true });
    return () => signal.removeEventListener('abort', listener);
}
