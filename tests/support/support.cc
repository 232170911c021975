// Process state, captured descriptors, talloc limits, where the tests run,
// and byte and name helpers.

#include "support/support.h"

#include <fcntl.h>
#include <talloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define BRISEL_HAVE_VALGRIND_H 1
#endif

namespace testing_support {

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name)
{
	const char *old = getenv(name);
	was_set_ = old != nullptr;
	if (was_set_)
		old_value_ = old;
	if (value != nullptr)
		setenv(name, value, 1);
	else
		unsetenv(name);
}

ScopedEnv::~ScopedEnv()
{
	if (was_set_)
		setenv(name_.c_str(), old_value_.c_str(), 1);
	else
		unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string &path)
{
	char buffer[PATH_MAX];
	if (getcwd(buffer, sizeof(buffer)) == nullptr || chdir(path.c_str()) != 0)
		abort();
	previous_ = buffer;
}

ScopedCwd::~ScopedCwd()
{
	if (chdir(previous_.c_str()) != 0)
		abort();
}

CapturedFd::CapturedFd(int fd) : fd_(fd)
{
	char name[] = "/tmp/brisel-capture-XXXXXX";
	file_ = mkostemp(name, O_CLOEXEC);
	if (file_ < 0)
		abort();
	unlink(name);
	fflush(stdout);
	fflush(stderr);
	saved_ = fcntl(fd_, F_DUPFD_CLOEXEC, 10);
	if (saved_ < 0 || dup2(file_, fd_) < 0)
		abort();
}

CapturedFd::~CapturedFd()
{
	finish();
}

std::string CapturedFd::finish()
{
	if (saved_ < 0)
		return text_;
	fflush(stdout);
	fflush(stderr);
	dup2(saved_, fd_);
	close(saved_);
	saved_ = -1;

	char buffer[4096];
	ssize_t count;
	off_t offset = 0;
	while ((count = pread(file_, buffer, sizeof(buffer), offset)) > 0) {
		text_.append(buffer, static_cast<size_t>(count));
		offset += count;
	}
	close(file_);
	file_ = -1;
	return text_;
}

void limit_talloc_memory(const void *context, size_t limit)
{
	// Deprecated in talloc, but the only way it offers to make its own
	// allocations fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
	if (talloc_set_memlimit(context, limit) != 0)
		abort();
#pragma GCC diagnostic pop
}

bool under_emulation()
{
	// qemu-user leaves its own name in the process's auxiliary data and
	// sets this variable for the guest only when asked; the most reliable
	// sign is the machine the binary was built for differing from the
	// kernel's.
#if defined(__arm__)
	std::ifstream cpuinfo("/proc/cpuinfo");
	std::string line;
	while (std::getline(cpuinfo, line)) {
		if (line.rfind("vendor_id", 0) == 0 || line.find("GenuineIntel") != std::string::npos ||
		    line.find("AuthenticAMD") != std::string::npos)
			return true;
	}
	return false;
#else
	return false;
#endif
}

bool under_valgrind()
{
	// Valgrind's client request answers 0 on a real processor and the
	// number of nested Valgrinds under one. Without the header (a cross
	// build), the program is not going to run under Valgrind either.
#ifdef BRISEL_HAVE_VALGRIND_H
	return RUNNING_ON_VALGRIND != 0;
#else
	return false;
#endif
}

std::string le_words(const std::vector<uint32_t> &words)
{
	std::string bytes;
	for (uint32_t word : words) {
		for (int shift = 0; shift < 32; shift += 8)
			bytes.push_back(static_cast<char>((word >> shift) & 0xff));
	}
	return bytes;
}

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
	for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
		text.replace(at, from.size(), to);
	return text;
}

void print_title(const char *title, std::ostream *os)
{
	for (const char *c = title; *c != '\0'; c++) {
		const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
		                   (*c >= '0' && *c <= '9') || *c == '-' || *c == '_';
		*os << (plain ? *c : '_');
	}
}

} // namespace testing_support
