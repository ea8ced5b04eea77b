// Peak and RMS of each channel of the PCM stream, window by window, for the
// meters a host draws. Windows are counted in frames, so they fall on the
// same samples however the stream is cut into chunks.

/** The lowest level reported: an all-zero window (digital silence) reads exactly this. */
export const silenceDb = -100;

/** One channel's level over a window, in dBFS, never below `silenceDb`. */
export interface ChannelLevel {
    /** The largest sample magnitude: 0 at full scale; `silenceDb` only when every sample is 0. */
    readonly peakDb: number;
    /** The root mean square against full scale: a full-scale sine reads −3.01. */
    readonly rmsDb: number;
}

/** The "levels" event: one window of the stream. */
export interface Levels {
    /** Where the window starts: frames since the first frame of the recording. */
    readonly startFrame: number;
    /** Frames in the window: the interval's, except in a last, shorter window. */
    readonly frames: number;
    /** One per channel of the stream: 0 the microphone, 1 the system audio. */
    readonly channels: readonly ChannelLevel[];
}

/** The interval of `levelsIntervalMs`, in ms of the stream. */
export const levelsIntervalLimits = { min: 10, max: 10000 } as const;

/** @internal The option checked: undefined for no levels, else the interval. */
export function levelsIntervalOption(value: number | undefined): number | undefined {
    if (value === undefined) return undefined;
    const { min, max } = levelsIntervalLimits;
    if (typeof value === 'number' && value >= min && value <= max) return value;
    throw new RangeError(`levelsIntervalMs must be from ${min} to ${max} ms (got ${String(value)})`);
}

const fullScale = 32768;

function decibels(ratio: number, factor: number): number {
    return ratio > 0 ? Math.max(silenceDb, factor * Math.log10(ratio)) : silenceDb;
}

// The largest magnitude and the sum of squares of every `step`th sample
// from `from` up to `end`. A view reads little-endian samples at any byte
// offset (a pipe's chunks may start at an odd one) on any machine.
function measure(view: DataView, from: number, end: number, step: number): [number, number] {
    let peak = 0;
    let squares = 0;
    for (let i = from; i < end; i += step) {
        const sample = view.getInt16(2 * i, true);
        const magnitude = sample < 0 ? -sample : sample;
        if (magnitude > peak) peak = magnitude;
        squares += sample * sample;
    }
    return [peak, squares];
}

/**
 * Cuts interleaved s16le PCM into windows of `windowFrames` and hands the
 * levels of each to `emit`. Reads the chunks where they are, without copies;
 * chunks hold whole frames.
 */
export class LevelMeter {
    readonly #channels: number;
    readonly #windowFrames: number;
    readonly #emit: (levels: Levels) => void;
    readonly #peak: Int32Array;
    readonly #squares: Float64Array;
    #startFrame = 0;
    #frames = 0;

    constructor(channels: number, windowFrames: number, emit: (levels: Levels) => void) {
        if (!Number.isInteger(channels) || channels < 1)
            throw new RangeError('LevelMeter: channels must be a positive integer');
        if (!Number.isInteger(windowFrames) || windowFrames < 1) {
            throw new RangeError('LevelMeter: windowFrames must be a positive integer');
        }
        this.#channels = channels;
        this.#windowFrames = windowFrames;
        this.#emit = emit;
        this.#peak = new Int32Array(channels);
        this.#squares = new Float64Array(channels);
    }

    /** A meter of windows of `intervalMs` of a stream of `sampleRate` frames per second. */
    static forInterval(
        channels: number,
        sampleRate: number,
        intervalMs: number,
        emit: (levels: Levels) => void,
    ): LevelMeter {
        return new LevelMeter(channels, Math.max(1, Math.round((sampleRate * intervalMs) / 1000)), emit);
    }

    /** Measures a chunk of whole frames; emits each window it completes. */
    push(chunk: Uint8Array): void {
        const channels = this.#channels;
        const total = Math.floor(chunk.byteLength / (2 * channels));
        const view = new DataView(chunk.buffer, chunk.byteOffset, chunk.byteLength);
        let frame = 0;
        while (frame < total) {
            const take = Math.min(total - frame, this.#windowFrames - this.#frames);
            for (let c = 0; c < channels; c++) {
                const from = frame * channels + c;
                const end = (frame + take) * channels;
                const [peak, squares] = measure(view, from, end, channels);
                if (peak > (this.#peak[c] as number)) this.#peak[c] = peak;
                this.#squares[c] = (this.#squares[c] as number) + squares;
            }
            frame += take;
            this.#frames += take;
            if (this.#frames === this.#windowFrames) this.flush();
        }
    }

    /** Emits the window under way, if it holds any frame (the end of a recording). */
    flush(): void {
        const frames = this.#frames;
        if (frames === 0) return;
        const channels: ChannelLevel[] = [];
        for (let c = 0; c < this.#channels; c++) {
            const meanSquare = (this.#squares[c] as number) / frames;
            channels.push({
                peakDb: decibels((this.#peak[c] as number) / fullScale, 20),
                rmsDb: decibels(meanSquare / (fullScale * fullScale), 10),
            });
        }
        const levels: Levels = { startFrame: this.#startFrame, frames, channels };
        this.#startFrame += frames;
        this.#frames = 0;
        this.#peak.fill(0);
        this.#squares.fill(0);
        this.#emit(levels);
    }
}
