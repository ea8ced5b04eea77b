// Compiled with tsc --noEmit against the package's own declarations: what a
// host's TypeScript sees. Each @ts-expect-error line must fail to compile,
// or the check fails.
import {
    type HelperError,
    getNotificationSettings,
    recordToWav,
    startRecorder,
    watchDesktopClicks,
    watchMicrophoneUse,
    type AuthorizationStatus,
    type MicrophoneUser,
    type Levels,
    type Notice,
    type RecordingSummary,
    type WavSummary,
} from 'velko-helpers';

export async function example(signal: AbortSignal): Promise<void> {
    const recorder = await startRecorder({ sampleRate: 48000, chunkMs: 100, signal });
    const rate: number = recorder.sampleRate;
    const layout: readonly number[] = recorder.inputBufferChannels;
    const cancelling: boolean = recorder.echoCancel;
    recorder.on('notice', (notice: Notice) => {
        if (notice.code === 'system_audio_silent') console.log(notice.outputActive === true, rate, layout);
        if (notice.code === 'device_rate_changed') console.log(notice.deviceRate);
        if (notice.code === 'echo_detected') console.log(notice.delayMs, cancelling);
        if (notice.code === 'a_code_from_a_newer_recorder') console.log(notice.message);
    });
    recorder.on('error', (error: HelperError) => console.log(error.code, error.osstatus, error.exitCode, error.lines));
    recorder.once('exit', (summary: RecordingSummary) => console.log(summary.forced, summary.frames));
    for await (const chunk of recorder.pcm) console.log((chunk as Buffer).length);
    const summary: RecordingSummary = await recorder.stop({ timeoutMs: 1000, killTimeoutMs: Infinity, signal });
    console.log(summary.seconds, summary.signal, summary.notices.length, summary.lostFrames, summary.droppedErrors);
    const lost = summary.errors.find((error) => error.code === 'audio_lost');
    if (lost !== undefined) console.log(lost.summary?.lostFrames);
    const first: HelperError | undefined = summary.errors[0];
    // @ts-expect-error: a HelperError does not change once made
    if (first !== undefined) first.exitCode = 0;

    // @ts-expect-error: the announced format is read-only
    recorder.sampleRate = 16000;
    // @ts-expect-error: the recorder has no "data" event; PCM is recorder.pcm
    recorder.on('data', () => {});
    // @ts-expect-error: a notice listener gets a Notice, not a number
    recorder.on('notice', (n: number) => console.log(n));
    await recordToWav('meeting.wav', { seconds: 5, echoCancel: true });
    // @ts-expect-error: echoCancel is a boolean, not the flag's text
    await startRecorder({ echoCancel: 'on' });
    // @ts-expect-error: sampleRate is a number
    await startRecorder({ sampleRate: '48000' });
    // @ts-expect-error: unknown option
    await startRecorder({ rate: 48000 });

    const wav: WavSummary = await recordToWav('out.wav', { seconds: 10, chunkMs: 50 });
    console.log(wav.sizeLimitReached, wav.frames);
    const metered = await startRecorder({ levelsIntervalMs: 100 });
    metered.on('levels', (levels: Levels) => {
        for (const { peakDb, rmsDb } of levels.channels) console.log(levels.startFrame, levels.frames, peakDb, rmsDb);
    });
    // @ts-expect-error: the levels are read-only
    metered.on('levels', (levels) => (levels.frames = 0));
    // @ts-expect-error: the interval is a number of ms
    await startRecorder({ levelsIntervalMs: true });
    // @ts-expect-error: seconds is a number
    await recordToWav('out.wav', { seconds: '10' });
    await recordToWav('out.wav', {
        seconds: 10,
        levelsIntervalMs: 100,
        onNotice: (notice) => console.log(notice.code),
        onLevels: (levels) => console.log(levels.channels[0]?.peakDb),
    });
    // @ts-expect-error: a notice's code is a string
    await recordToWav('out.wav', { seconds: 10, onNotice: (notice: { code: number }) => notice });

    const watcher = watchMicrophoneUse({ intervalMs: 500, signal, stopTimeoutMs: 1000 });
    watcher.on('change', (users: readonly MicrophoneUser[], previous: readonly MicrophoneUser[]) => {
        for (const user of users) console.log(user.bundleId, user.pid, user.deviceUID ?? '-', user.preexisting);
        console.log(previous.length);
    });
    // @ts-expect-error: the watcher has no "click" event
    watcher.on('click', () => {});
    // @ts-expect-error: intervalMs is a number
    watchMicrophoneUse({ intervalMs: true });
    // @ts-expect-error: the watcher has no "change" listener taking a number
    watcher.on('change', (count: number) => console.log(count));
    await watcher.stop();

    const clicks = watchDesktopClicks({ signal });
    // @ts-expect-error: signal is an AbortSignal
    watchDesktopClicks({ signal: true });
    clicks.on('click', () => console.log('desktop'));
    // @ts-expect-error: wrong event name
    clicks.on('clik', () => {});
    // The former name of stop(), still there for hosts that call it.
    await clicks.close();

    const status: AuthorizationStatus = (await getNotificationSettings({ signal })).authorizationStatus;
    // @ts-expect-error: signal is an AbortSignal
    await getNotificationSettings({ signal: 'abort' });
    // @ts-expect-error: not one of the statuses
    const wrong: AuthorizationStatus = 'granted';
    console.log(status, wrong);
}
