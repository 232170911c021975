#ifndef BRISEL_TESTS_PATH_PATH_SUPPORT_H
#define BRISEL_TESTS_PATH_PATH_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/support.h"

struct Tracee;

namespace path_support {

/// Sets (or, with nullptr, unsets) an environment variable for the life of
/// the object, restoring the previous state afterwards.
using testing_support::ScopedEnv;

/// Collects everything written to standard error (file descriptor 2) while
/// the object lives; text() ends the capture and returns it.
class CaptureStderr {
public:
	CaptureStderr();
	CaptureStderr(const CaptureStderr &) = delete;
	CaptureStderr &operator=(const CaptureStderr &) = delete;
	~CaptureStderr();

	std::string text();

private:
	void stop();

	int saved_fd_ = -1;
	int file_fd_ = -1;
	std::string text_;
};

/// Changes the working directory for the life of the object.
class ScopedCwd {
public:
	explicit ScopedCwd(const std::string &path);
	ScopedCwd(const ScopedCwd &) = delete;
	ScopedCwd &operator=(const ScopedCwd &) = delete;
	~ScopedCwd();

private:
	std::string previous_;
};

/// A bare tracee record for this process (pid, tool name "brisel",
/// verbosity), freed with the object. It is not put in the tracee list.
class TestTracee {
public:
	explicit TestTracee(int verbose = 0);
	TestTracee(const TestTracee &) = delete;
	TestTracee &operator=(const TestTracee &) = delete;
	~TestTracee();

	Tracee *get() const { return tracee_; }
	Tracee *operator->() const { return tracee_; }
	operator Tracee *() const { return tracee_; }

	/// Binds `root` at "/", then each {host, guest} pair (guest may be
	/// empty: same as host), and initializes the bindings. Returns the
	/// result of initialize_bindings, or -1 when a binding was refused.
	int bind(const std::string &root,
	         const std::vector<std::pair<std::string, std::string>> &bindings = {});

	/// Sets the guest working directory.
	void set_cwd(const char *cwd);

private:
	Tracee *tracee_;
};

/// Creates a symbolic link `path` with the text `target`.
void make_link(const std::string &target, const std::string &path);

/// The guest list as "host:guest" texts, in list order.
std::vector<std::string> guest_list(const Tracee *tracee);
/// The host list as "host:guest" texts, in list order.
std::vector<std::string> host_list(const Tracee *tracee);

/// Common ground of the path tests: diagnostics named "brisel", the f2fs
/// workaround decided (inactive) without any output, a private temporary
/// base (for the glue) and a guest root directory `root_`. Whatever the
/// test left in the process-exit context (glue, placeholders) is released
/// at the end.
class PathTest : public testing::Test {
protected:
	PathTest();
	~PathTest() override;

	/// root_ / relative.
	std::string in_root(const std::string &relative) const { return root_ / relative; }

	const char *saved_tool_name_;
	testing_support::TempDir temp_base_{ "brisel-base" };
	testing_support::TempDir root_{ "brisel-root" };
	ScopedEnv temp_setting_{ "BRISEL_TMP_DIR", temp_base_.path().c_str() };
};

} // namespace path_support

#endif
