#ifndef BRISEL_PLATFORM_ANDROID_LOG_H
#define BRISEL_PLATFORM_ANDROID_LOG_H

#ifdef BRISEL_ANDROID_LOG
// The device's own log: its priorities and __android_log_vprint.
#include <android/log.h>
#else
/// Log priorities, with the names and numbers of the device's <android/log.h>,
/// which this system lacks.
enum android_LogPriority {
	ANDROID_LOG_VERBOSE = 2,
	ANDROID_LOG_DEBUG = 3,
	ANDROID_LOG_INFO = 4,
	ANDROID_LOG_WARN = 5,
	ANDROID_LOG_ERROR = 6,
	ANDROID_LOG_FATAL = 7,
};
#endif

/// Tag of every progress line of the launch and the hand-off.
inline constexpr const char *BRISEL_LOG_TAG = "brisel-preload";

/// Writes one line to the device log and leaves errno as it was. Built with
/// BRISEL_ANDROID_LOG (the default on Android), the line goes to the
/// device's log through __android_log_vprint, and the result is that
/// function's. Elsewhere a stand-in appends "<P>/<tag>(<pid>): <text>" to
/// the file named by BRISEL_LOG_FILE and writes nothing when that variable
/// is unset or empty; it returns the number of bytes written, or a negative
/// errno. Never touches standard output or standard error.
int android_log_print(int priority, const char *tag, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

#endif
