import { createRequire } from 'node:module';
import path from 'node:path';

import { abortError, HelperError, onAbort } from './errors.js';
import { timeoutOption } from './helper-process.js';
import { helperFiles, locateHelper, type HelperLocation } from './locate.js';

export type AuthorizationStatus = 'notDetermined' | 'denied' | 'authorized' | 'provisional' | 'unknown';

export interface NotificationSettings {
    authorizationStatus: AuthorizationStatus;
}

export interface NotificationSettingsOptions {
    /** The addon's own path; nothing else is tried. */
    addon?: string;
    /** A folder holding the helpers and the addon; nothing else is tried. */
    dir?: string;
    /** How long to wait for the answer (default 10000; Infinity: no limit). */
    timeoutMs?: number;
    /** Gives up waiting: the promise rejects with an AbortError (at once when already aborted). */
    signal?: AbortSignal;
}

interface Addon {
    getNotificationSettings(): Promise<NotificationSettings>;
}

/**
 * The operating system's notification authorization for this application.
 * Loads velko-notify-prefs.node (once per process) and waits for its answer,
 * keeping the process alive meanwhile; rejects with a HelperError "timeout"
 * when the answer does not come in time.
 */
export async function getNotificationSettings(
    options: NotificationSettingsOptions = {},
): Promise<NotificationSettings> {
    const timeoutMs = timeoutOption('timeoutMs', options.timeoutMs, 10000);
    if (options.signal?.aborted) throw abortError(options.signal);
    const where: HelperLocation = { binary: options.addon, dir: options.dir };
    const file = locateHelper(helperFiles.notifyPrefs, where, false);
    // require() keeps one module per path for the whole process, whichever
    // build of this package asks: the addon refuses a second load.
    const addon = createRequire(file)(file) as Addon;
    const answer = addon.getNotificationSettings();
    // The addon's channel does not keep the process alive, so that a
    // platform that never answers cannot hold up a host that quits. This
    // timer does, while the caller waits, and for a bounded time.
    let timer: NodeJS.Timeout | undefined;
    let forget = (): void => {};
    const timeout = new Promise<never>((_, reject) => {
        const { signal } = options;
        forget = onAbort(signal, () => reject(abortError(signal as AbortSignal)));
        const fail = (): void =>
            reject(
                new HelperError('timeout', `${path.basename(file)} gave no answer within ${timeoutMs} ms`, {
                    helper: path.basename(file),
                }),
            );
        timer = timeoutMs === Infinity ? setInterval(() => {}, 2 ** 30) : setTimeout(fail, timeoutMs);
    });
    try {
        return await Promise.race([answer, timeout]);
    } finally {
        forget();
        clearTimeout(timer);
        clearInterval(timer);
    }
}
