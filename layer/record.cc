/*
 * Writes the hand-over into `directory` as the files script, view (when given), argv and env, in
 * that order, stopping at the first failure. write_file takes a list of Piece spans pointing at
 * the bytes where they already lie and writes them one after another into a freshly truncated
 * file.
 */
#include "layer/record.h"

#include <fcntl.h>
#include <linux/limits.h>

#include <cerrno>
#include <cstring>

#include "layer/format.h"
#include "layer/rt.h"

// The files are written piece by piece from where the bytes lie: nothing is
// assembled in a buffer first.

namespace {

// The env file lists the variables in this order.
constexpr const char *RECORDED_VARIABLES[] = { "LD_LIBRARY_PATH", "ANDROID_TESSAR_PATH", "PWD" };

// A borrowed span of bytes; the Piece does not own them.
struct Piece {
	const void *data;
	size_t size;
};

// Creates `directory`/`name` and writes the pieces into it.
int write_file(const char *directory, const char *name, const Piece *pieces, size_t count,
               Reason *reason)
{
	char path[PATH_MAX];
	// A result of at least sizeof(path) means the path did not fit.
	if (format_text(path, sizeof(path), "%s/%s", directory, name) >= sizeof(path)) {
		set_reason(reason, "cannot record %s/%s: %s", directory, name, error_text(ENAMETOOLONG));
		return -ENAMETOOLONG;
	}
	rt::Fd fd(rt::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	int status = fd.valid() ? 0 : fd.get();
	// The first failing write stops the loop and its errno stays in status.
	for (size_t i = 0; status == 0 && i < count; i++)
		status = static_cast<int>(rt::write_all(fd.get(), pieces[i].data, pieces[i].size));
	if (status == 0)
		status = rt::close(fd.release());
	if (status < 0)
		set_reason(reason, "cannot record %s: %s", path, error_text(-status));
	return status;
}

} // namespace

int record_handoff(const char *directory, const uint8_t *script, size_t script_size, int argc,
                   char *const *argv, const uint8_t *view, size_t view_size, Reason *reason)
{
	const Piece whole_script = { script, script_size };
	int status = write_file(directory, "script", &whole_script, 1, reason);
	if (status < 0)
		return status;
	if (view != nullptr) {
		const Piece whole_view = { view, view_size };
		status = write_file(directory, "view", &whole_view, 1, reason);
		if (status < 0)
			return status;
	}

	// Each argument with its NUL, as they lie in memory.
	constexpr size_t MAX_PIECES = 4096;
	// Static, keeping 4096 spans off the stack; reused for env, which needs at most 12.
	static Piece pieces[MAX_PIECES];
	size_t count = 0;
	for (int i = 0; i < argc && count < MAX_PIECES; i++)
		pieces[count++] = Piece{ argv[i], strlen(argv[i]) + 1 };
	// A list longer than MAX_PIECES is refused rather than written cut short.
	if (argc > 0 && static_cast<size_t>(argc) > MAX_PIECES) {
		set_reason(reason, "cannot record %d arguments", argc);
		return -E2BIG;
	}
	status = write_file(directory, "argv", pieces, count, reason);
	if (status < 0)
		return status;

	count = 0;
	for (const char *name : RECORDED_VARIABLES) {
		const char *value = rt::variable(name);
		if (value == nullptr)
			continue;
		// Each set variable takes four pieces: PWD=/tmp gives "PWD", "=", "/tmp" and "\n".
		pieces[count++] = Piece{ name, strlen(name) };
		pieces[count++] = Piece{ "=", 1 };
		pieces[count++] = Piece{ value, strlen(value) };
		pieces[count++] = Piece{ "\n", 1 };
	}
	return write_file(directory, "env", pieces, count, reason);
}
