export {
    HelperError,
    HelperNotFoundError,
} from './errors.js';
export { LevelMeter, levelsIntervalLimits, silenceDb, type ChannelLevel, type Levels } from './levels.js';
export { helperFiles, locateHelper, packagedHelpersDir, type HelperLocation } from './locate.js';
export {
    getNotificationSettings,
    type AuthorizationStatus,
    type NotificationSettings,
    type NotificationSettingsOptions,
} from './notify.js';
export { Recorder, startRecorder, type RecorderEvents, type RecorderOptions, type StopOptions } from './recorder.js';
export type {
    ClientFailureCode,
    ForcedSignal,
    HelperErrorCode,
    HelperErrorInfo,
    HelperExit,
    HelperFailureCode,
    KnownNoticeCode,
    Notice,
    NoticeCode,
    RecorderFormat,
    RecordingSummary,
} from './types.js';
export { recordToWav, wavHeader, type RecordToWavOptions, type WavSummary } from './wav.js';
export {
    DesktopClickWatcher,
    MicrophoneUseWatcher,
    watchDesktopClicks,
    watchMicrophoneUse,
    type DesktopClickEvents,
    type MicrophoneUseEvents,
    type MicrophoneUseOptions,
    type MicrophoneUser,
    type WatcherEvents,
    type WatcherOptions,
} from './watchers.js';
