/*
 * Reads the view handed over through a descriptor: view_descriptor parses its number from the
 * environment text, receive_view reads the fixed header, checks it, then reads exactly the rest it
 * declares, both reads under one deadline, and check_view parses the whole. Each failure is a
 * negative errno with a reason set.
 */
#include "layer/receive_view.h"

#include <poll.h>

#include <cerrno>

#include "layer/format.h"
#include "layer/rt.h"

namespace {

/// Reads exactly `size` bytes into `buffer` before `deadline` (monotonic
/// milliseconds). Returns 0, -EPIPE at the end of the pipe, -ETIMEDOUT, or
/// the error of a call.
int read_exactly(int fd, uint8_t *buffer, size_t size, int64_t deadline)
{
	// Polls before every read so an empty pipe cannot hold the loader past the deadline; short
	// reads loop, e.g. 100 bytes taken as 60 then 40.
	size_t done = 0;
	while (done < size) {
		const int64_t now = rt::monotonic_ms();
		if (now < 0)
			return static_cast<int>(now);
		// Checked on every pass, so repeated EINTR or empty polls still end at the deadline.
		if (now >= deadline)
			return -ETIMEDOUT;
		pollfd ready = { fd, POLLIN, 0 };
		const int polled = rt::poll(&ready, 1, static_cast<int>(deadline - now));
		if (polled == -EINTR || polled == 0)
			continue;
		if (polled < 0)
			return polled;
		const long count = rt::read(fd, buffer + done, size - done);
		if (count == -EINTR || count == -EAGAIN)
			continue;
		if (count < 0)
			return static_cast<int>(count);
		// A read of 0 bytes means the writing end is closed.
		if (count == 0)
			return -EPIPE;
		done += static_cast<size_t>(count);
	}
	return 0;
}

} // namespace

int view_descriptor(const char *text)
{
	int value = 0;
	size_t digits = 0;
	for (; text[digits] != '\0'; digits++) {
		// Refusing a tenth digit keeps the value below one billion, within an int; "42" gives 42,
		// an empty text -EINVAL.
		if (text[digits] < '0' || text[digits] > '9' || digits == 9)
			return -EINVAL;
		value = value * 10 + (text[digits] - '0');
	}
	return digits == 0 ? -EINVAL : value;
}

int receive_view(int fd, uint8_t *buffer, size_t capacity, int timeout_ms, size_t *size,
                 Reason *reason)
{
	const int64_t now = rt::monotonic_ms();
	if (now < 0) {
		set_reason(reason, "cannot read the view: %s", error_text(static_cast<int>(-now)));
		return static_cast<int>(now);
	}
	const int64_t deadline = now + timeout_ms;
	// One deadline covers both the header and the rest.
	int status = read_exactly(fd, buffer, VIEW_HEADER_SIZE, deadline);
	size_t declared = 0;
	if (status == 0) {
		ViewError error = {};
		if (check_view_header(buffer, &declared, &error) < 0) {
			set_reason(reason, "malformed view: %s at byte %zu", error.what, error.offset);
			return -EINVAL;
		}
		if (declared > capacity) {
			set_reason(reason, "view of %zu bytes is larger than %zu bytes", declared, capacity);
			return -EMSGSIZE;
		}
		// The declared size counts the header, so only the remainder is read and nothing past the
		// view is taken from the pipe.
		status = read_exactly(fd, buffer + VIEW_HEADER_SIZE, declared - VIEW_HEADER_SIZE, deadline);
	}
	// Only read failures get their reason here; header failures returned with theirs above.
	if (status == -ETIMEDOUT)
		set_reason(reason, "no whole view from the launcher within %d seconds", timeout_ms / 1000);
	else if (status == -EPIPE)
		set_reason(reason, "the view ended before its last byte");
	else if (status < 0)
		set_reason(reason, "cannot read the view: %s", error_text(-status));
	if (status < 0)
		return status;
	*size = declared;
	return 0;
}

int check_view(const uint8_t *bytes, size_t size, View *view, Reason *reason)
{
	ViewError error = {};
	if (parse_view(bytes, size, view, &error) < 0) {
		set_reason(reason, "malformed view: %s at byte %zu", error.what, error.offset);
		return -EINVAL;
	}
	return 0;
}
