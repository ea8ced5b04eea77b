// Types that several modules share. This module imports nothing, so that any
// module may use them without an import circle.

/** Codes the helpers write in their "error" lines. */
export type HelperFailureCode =
    | 'bad_args'
    | 'no_input_device'
    | 'tap_denied'
    | 'aggregate_failed'
    | 'unexpected_layout'
    | 'io_proc_failed'
    | 'start_failed'
    | 'device_lost'
    | 'output_failed'
    | 'monitor'
    | 'monitor_lost';

/**
 * Codes the client adds: "protocol" for a line it cannot read, "exited" for
 * a helper that ended without saying why, "spawn_failed" when the program
 * could not be started at all, "start_timeout" for a recorder that did not
 * become ready in time, "helper_not_found" (a `HelperNotFoundError`) when no
 * program file was found, "audio_lost" for a recorder the client had to end
 * before it had handed over all its audio, "write_failed" for a WAV file
 * that could not be written, "timeout" for an answer that did not come.
 */
export type ClientFailureCode =
    | 'protocol'
    | 'exited'
    | 'spawn_failed'
    | 'start_timeout'
    | 'helper_not_found'
    | 'audio_lost'
    | 'write_failed'
    | 'timeout';

/** Known codes are typed; a helper newer than this client may send others. */
export type HelperErrorCode = HelperFailureCode | ClientFailureCode | (string & {});

/** How a helper ended. */
export interface HelperExit {
    /** Exit status, or null when a signal ended it (or it never started). */
    exitCode: number | null;
    /** The signal that ended it, if any. */
    signal: NodeJS.Signals | null;
}

/** The signal the client had to send because the helper did not end in time. */
export type ForcedSignal = 'SIGTERM' | 'SIGKILL' | null;

/**
 * What a `HelperError` tells, member for member: the summary below lists
 * errors by this shape, which keeps this module free of the class.
 */
export interface HelperErrorInfo extends Error {
    readonly name: 'HelperError';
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
}

export type KnownNoticeCode =
    | 'default_input_changed'
    | 'microphone_silent'
    | 'system_audio_silent'
    | 'microphone_resumed'
    | 'system_audio_resumed'
    | 'device_rate_changed'
    | 'capture_gap'
    | 'echo_detected';

/** Known codes are typed; a newer recorder may send others, which pass through. */
export type NoticeCode = KnownNoticeCode | (string & {});

/** A "notice" line: something the host may want to know; recording goes on. */
export interface Notice {
    readonly event: 'notice';
    readonly code: NoticeCode;
    readonly message: string;
    /** With "system_audio_silent": whether any output stream is playing. */
    readonly outputActive?: boolean;
    /** With "device_rate_changed": the device's new rate in Hz. */
    readonly deviceRate?: number;
    /** How many notices of this code the line stands for, when more than one came within a second. */
    readonly count?: number;
    /** With "capture_gap": the source whose stream was padded or cut, "microphone" or "system_audio". */
    readonly source?: string;
    /** With "capture_gap": frames of silence put in where the source delivered nothing in time. */
    readonly paddedFrames?: number;
    /** With "capture_gap": frames left out that the source delivered too late. */
    readonly droppedFrames?: number;
    /** With "capture_gap": where the first of the gaps is in the stream, in seconds. */
    readonly streamTime?: number;
    /** With "echo_detected": how much later the microphone hears the system audio, in ms. */
    readonly delayMs?: number;
    readonly [member: string]: unknown;
}

/** The stream announced by the recorder's "ready" line. */
export interface RecorderFormat {
    /** Frames per second of the PCM stream. */
    readonly sampleRate: number;
    /** 2: channel 0 the microphone, channel 1 the system audio. */
    readonly channels: number;
    readonly format: 's16le';
    readonly chunkMs: number;
    /** Channels of each input buffer of the device; the last is the system audio's. */
    readonly inputBufferChannels: readonly number[];
    /** The microphone channel comes without the echo of the system audio. */
    readonly echoCancel: boolean;
}

export interface RecordingSummary {
    /** Whole frames written by the recorder (by recordToWav: into the file). */
    frames: number;
    seconds: number;
    exitCode: number | null;
    signal: NodeJS.Signals | null;
    /** The "stopped" line arrived: every PCM byte reached the client. */
    stopped: boolean;
    /** The signal the client had to send because the recorder did not stop in time. */
    forced: ForcedSignal;
    /**
     * Frames the recorder captured that never reached the client, estimated
     * from the recording's length: 0 when "stopped" came.
     */
    lostFrames: number;
    notices: Notice[];
    /** Errors of the run: a lost device, unreadable lines, an unexpected end. */
    errors: HelperErrorInfo[];
    /** Unreadable lines past the first 100 kept in `errors`: counted only, never emitted. */
    droppedErrors: number;
    /** Bytes of an incomplete last frame, dropped (only after a kill). */
    discardedBytes: number;
}
