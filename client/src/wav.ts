import { open, unlink, type FileHandle } from 'node:fs/promises';

import { HelperError, withDetails } from './errors.js';
import { helperFiles } from './locate.js';
import type { Levels } from './levels.js';
import { startRecorder, type RecorderOptions } from './recorder.js';
import type { Notice, RecordingSummary } from './types.js';

export interface RecordToWavOptions extends RecorderOptions {
    /** Length of the recording; without it, the recording lasts until `signal` aborts. */
    seconds?: number;
    /** Called with each "notice" of the recorder while it records. */
    onNotice?: (notice: Notice) => void;
    /** Called with each "levels" event (with `levelsIntervalMs`), for a meter. */
    onLevels?: (levels: Levels) => void;
}

/** What recordToWav resolves with: the summary of what the file holds. */
export interface WavSummary extends RecordingSummary {
    /**
     * The file reached the largest size its header can count (4 GiB, about
     * 6.2 hours at 48 kHz): the recording ended there, before its `seconds`
     * or its `signal`.
     */
    sizeLimitReached: boolean;
}

const headerBytes = 44;
// The RIFF sizes are 32-bit: a longer recording ends at this size.
const maxDataBytes = 0xffffffff - (headerBytes - 8);
// How much audio the header's sizes may lag behind the data in the file.
// Brought up to date this often, a host that dies leaves a file that every
// player reads, short of at most this much.
const headerLagSeconds = 0.5;

/** A canonical 44-byte header of 16-bit PCM. */
export function wavHeader(sampleRate: number, channels: number, dataBytes: number): Buffer {
    const header = Buffer.alloc(headerBytes);
    const blockAlign = channels * 2;
    const rate = Math.round(sampleRate);
    header.write('RIFF', 0, 'ascii');
    header.writeUInt32LE(headerBytes - 8 + dataBytes, 4);
    header.write('WAVE', 8, 'ascii');
    header.write('fmt ', 12, 'ascii');
    header.writeUInt32LE(16, 16);
    header.writeUInt16LE(1, 20); // PCM
    header.writeUInt16LE(channels, 22);
    header.writeUInt32LE(rate, 24);
    header.writeUInt32LE(rate * blockAlign, 28);
    header.writeUInt16LE(blockAlign, 32);
    header.writeUInt16LE(16, 34);
    header.write('data', 36, 'ascii');
    header.writeUInt32LE(dataBytes, 40);
    return header;
}

// Writes `length` bytes of `data` at `position`, short writes continued;
// returns how many bytes are in the file, and the error that stopped it.
async function writeAll(
    file: FileHandle,
    data: Buffer,
    length: number,
    position: number,
): Promise<{ written: number; error?: unknown }> {
    let written = 0;
    try {
        while (written < length) {
            const { bytesWritten } = await file.write(data, written, length - written, position + written);
            if (bytesWritten <= 0) throw new Error('the system wrote nothing');
            written += bytesWritten;
        }
    } catch (error) {
        return { written, error };
    }
    return { written };
}

function writeFailure(path: string, error: unknown, summary: RecordingSummary): HelperError {
    const text = error instanceof Error ? error.message : String(error);
    return new HelperError('write_failed', `could not write ${path}: ${text}`, {
        helper: helperFiles.recorder,
        summary,
        cause: error,
    });
}

/**
 * Records to a WAV file and resolves with the summary, whose frames and
 * seconds are those of the file. The header's sizes follow the data as the
 * file grows, half a second behind at most: a host that is killed leaves a
 * valid file without its last second. The header is completed when the
 * recording ends, also when it ends in a failure: then the promise rejects
 * with a HelperError whose `summary` tells what the file holds. A file that
 * cannot be written (a full disk) keeps the whole frames that were written,
 * with a header that says so, and rejects with "write_failed".
 */
export async function recordToWav(path: string, options: RecordToWavOptions = {}): Promise<WavSummary> {
    const { seconds, onNotice, onLevels, ...recorderOptions } = options;
    if (seconds !== undefined && !(Number.isFinite(seconds) && seconds > 0)) {
        throw new TypeError('recordToWav: seconds must be a positive number');
    }
    if (seconds === undefined && options.signal === undefined) {
        throw new TypeError('recordToWav: give seconds or an AbortSignal to end the recording');
    }
    // The file is opened once the recorder runs: opening empties a file
    // already at the path, which a failed start must leave as it was.
    const recorder = await startRecorder(recorderOptions);
    // Before anything is awaited, so that the first notices reach them too.
    if (onNotice !== undefined) recorder.on('notice', onNotice);
    if (onLevels !== undefined) recorder.on('levels', onLevels);
    // The summary carries the errors: no warning for a run nobody listens to.
    recorder.on('error', () => {});
    let file: FileHandle;
    try {
        file = await open(path, 'w');
    } catch (error) {
        await recorder.stop();
        throw error;
    }
    const frameBytes = recorder.channels * 2;
    const wantedFrames = seconds === undefined ? Infinity : Math.round(seconds * recorder.sampleRate);
    const sizeLimit = maxDataBytes - (maxDataBytes % frameBytes);
    const limit = Math.min(sizeLimit, wantedFrames * frameBytes);
    const lagBytes = Math.max(1, Math.round(headerLagSeconds * recorder.sampleRate)) * frameBytes;
    let dataBytes = 0;
    let sizedBytes = 0;
    let writeError: unknown;
    let headerWritten = false;
    // Leaving the loop early destroys the stream: the rest is dropped while
    // the recorder stops.
    try {
        const header = await writeAll(file, wavHeader(recorder.sampleRate, recorder.channels, 0), headerBytes, 0);
        headerWritten = header.written === headerBytes;
        writeError = header.error;
        if (writeError === undefined) {
            for await (const chunk of recorder.pcm as AsyncIterable<Buffer>) {
                const take = Math.min(chunk.length, limit - dataBytes);
                const { written, error } = await writeAll(file, chunk, take, headerBytes + dataBytes);
                dataBytes += written;
                if (error !== undefined) {
                    writeError = error;
                    break;
                }
                if (dataBytes >= limit) break;
                if (dataBytes - sizedBytes < lagBytes) continue;
                // The sizes go in after the data they count: the header never
                // claims more than the file holds.
                const sizes = wavHeader(recorder.sampleRate, recorder.channels, dataBytes);
                const update = await writeAll(file, sizes, headerBytes, 0);
                if (update.error !== undefined) {
                    writeError = update.error;
                    break;
                }
                sizedBytes = dataBytes;
            }
        }
    } catch (error) {
        writeError = error;
    }
    const summary = await recorder.stop();
    // A short write can end inside a frame: the file keeps whole frames only,
    // and the header counts exactly those. Neither needs more room on disk.
    dataBytes -= dataBytes % frameBytes;
    let kept = headerWritten;
    try {
        if (kept) {
            if (writeError !== undefined) await file.truncate(headerBytes + dataBytes);
            const header = wavHeader(recorder.sampleRate, recorder.channels, dataBytes);
            const { error } = await writeAll(file, header, headerBytes, 0);
            if (error !== undefined) {
                writeError ??= error;
                kept = false;
            }
        }
    } catch (error) {
        writeError ??= error;
        kept = false;
    } finally {
        await file.close();
    }
    // Without its header the file is no WAV file at all.
    if (!kept) await unlink(path).catch(() => {});
    const frames = kept ? dataBytes / frameBytes : 0;
    const result: WavSummary = {
        ...summary,
        frames,
        seconds: frames / recorder.sampleRate,
        sizeLimitReached: dataBytes >= sizeLimit,
    };
    if (writeError !== undefined) {
        // What reached the client but not the file is lost as well.
        result.lostFrames += summary.frames - frames;
        throw writeFailure(path, writeError, result);
    }
    // Unreadable lines alone do not spoil a recording; a failure that ended it does.
    // The recorder's error, with the file's summary in place of the recorder's.
    const failure = summary.errors.find((error) => error.code !== 'protocol');
    if (failure !== undefined) throw withDetails(failure, { summary: result });
    return result;
}
