#include "platform/android_log.h"

#include <cerrno>
#include <cstdarg>

#ifdef BRISEL_ANDROID_LOG

int android_log_print(int priority, const char *tag, const char *format, ...)
{
	// Callers log between a failing call and their report of its errno.
	const int saved_errno = errno;
	va_list arguments;
	va_start(arguments, format);
	const int result = __android_log_vprint(priority, tag, format, arguments);
	va_end(arguments);
	errno = saved_errno;
	return result;
}

#else

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fd.h"

namespace {

char priority_letter(int priority)
{
	static constexpr char letters[] = "??VDIWEF";
	if (priority < 0 || priority >= static_cast<int>(sizeof(letters) - 1))
		return '?';
	return letters[priority];
}

} // namespace

int android_log_print(int priority, const char *tag, const char *format, ...)
{
	const char *file = getenv("BRISEL_LOG_FILE");
	if (file == nullptr || file[0] == '\0')
		return 0;

	// Callers log between a failing call and their report of its errno.
	const int saved_errno = errno;

	va_list arguments;
	va_start(arguments, format);
	char *text = nullptr;
	const int text_length = vasprintf(&text, format, arguments);
	va_end(arguments);
	if (text_length < 0) {
		errno = saved_errno;
		return -ENOMEM;
	}

	// The device log is line oriented: one entry per call, without the
	// trailing newline that callers often put in their format.
	size_t length = static_cast<size_t>(text_length);
	while (length > 0 && text[length - 1] == '\n')
		length--;

	char *line = nullptr;
	const int line_length = asprintf(&line, "%c/%s(%d): %.*s\n", priority_letter(priority),
	                                 tag != nullptr ? tag : "", static_cast<int>(getpid()),
	                                 static_cast<int>(length), text);
	free(text);
	if (line_length < 0) {
		errno = saved_errno;
		return -ENOMEM;
	}

	int result;
	UniqueFd fd(open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
	if (!fd.valid()) {
		result = -errno;
	} else {
		// One write per line so that the launcher and its child never
		// interleave inside a line.
		const ssize_t written = write(fd.get(), line, static_cast<size_t>(line_length));
		result = written < 0 ? -errno : static_cast<int>(written);
	}
	free(line);
	errno = saved_errno;
	return result;
}

#endif
