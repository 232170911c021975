#include "layer/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/fd.h"

namespace {

constexpr const char *RECORDED_VARIABLES[] = { "LD_LIBRARY_PATH", "ANDROID_TESSAR_PATH", "PWD" };

int write_file(const char *directory, const char *name, const void *data, size_t size, Reason *reason)
{
	const std::string path = std::string(directory) + "/" + name;
	UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
	int error = 0;
	if (!fd.valid())
		error = errno;
	const auto *cursor = static_cast<const uint8_t *>(data);
	while (error == 0 && size > 0) {
		const ssize_t count = write(fd.get(), cursor, size);
		if (count < 0 && errno == EINTR)
			continue;
		if (count <= 0) {
			error = count < 0 ? errno : EIO;
			break;
		}
		cursor += count;
		size -= static_cast<size_t>(count);
	}
	if (error == 0 && close(fd.release()) != 0)
		error = errno;
	if (error != 0) {
		set_reason(reason, "cannot record %s: %s", path.c_str(), strerror(error));
		return -error;
	}
	return 0;
}

} // namespace

int record_handoff(const char *directory, const uint8_t *script, size_t script_size, int argc, char *const *argv,
                   Reason *reason)
{
	int status = write_file(directory, "script", script, script_size, reason);
	if (status < 0)
		return status;

	std::string arguments;
	for (int i = 0; i < argc; i++) {
		arguments += argv[i];
		arguments += '\0';
	}
	status = write_file(directory, "argv", arguments.data(), arguments.size(), reason);
	if (status < 0)
		return status;

	std::string environment;
	for (const char *name : RECORDED_VARIABLES) {
		const char *value = getenv(name);
		if (value == nullptr)
			continue;
		environment += name;
		environment += '=';
		environment += value;
		environment += '\n';
	}
	return write_file(directory, "env", environment.data(), environment.size(), reason);
}
