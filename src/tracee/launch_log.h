#ifndef BRISEL_TRACEE_LAUNCH_LOG_H
#define BRISEL_TRACEE_LAUNCH_LOG_H

#include "platform/android_log.h"

// Every progress line of the launch goes to the device log, whatever the
// verbosity. Its first word is the writing operation's name.
#define log_launch(...) android_log_print(ANDROID_LOG_DEBUG, BRISEL_LOG_TAG, __VA_ARGS__)

inline constexpr const char *LAUNCH_PROCESS = "launch_process";
inline constexpr const char *PASS_PROCESSINFO2LOADER = "pass_processinfo2loader";

#endif
