#ifndef BRISEL_PLATFORM_ANDROID_LOG_H
#define BRISEL_PLATFORM_ANDROID_LOG_H

/// Log priorities, as the device's logger numbers them.
enum AndroidLogPriority {
	ANDROID_LOG_VERBOSE = 2,
	ANDROID_LOG_DEBUG = 3,
	ANDROID_LOG_INFO = 4,
	ANDROID_LOG_WARN = 5,
	ANDROID_LOG_ERROR = 6,
	ANDROID_LOG_FATAL = 7,
};

/// Tag of every progress line of the launch and the hand-off.
inline constexpr const char *BRISEL_LOG_TAG = "brisel-preload";

/// Writes one line to the device log. On this machine it appends
/// "<P>/<tag>(<pid>): <text>" to the file named by BRISEL_LOG_FILE, and
/// writes nothing when that variable is unset. Never touches standard
/// output or standard error. Returns the number of bytes written, or a
/// negative errno.
int android_log_print(int priority, const char *tag, const char *format, ...)
	__attribute__((format(printf, 3, 4)));

#endif
