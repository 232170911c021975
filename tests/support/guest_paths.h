#ifndef BRISEL_TESTS_SUPPORT_GUEST_PATHS_H
#define BRISEL_TESTS_SUPPORT_GUEST_PATHS_H

// The two translations side by side, for the differential tests and the
// fuzz target: the launcher's (path/path.h, on a tracee: the shared core
// with hooks on the tracee's binding and process records) and the shared
// core (contract/guest_path.h) on the view that the launcher would send for
// that tracee, with the C library's lstat and readlink. What they hold
// against each other is the view: its bindings, root and /proc answers
// must give what the records give.

#include <cstdint>
#include <string>
#include <vector>

#include "contract/guest_path.h"
#include "contract/view.h"

struct Tracee;

namespace testing_support {

/// The view of a tracee (bindings initialised), built by the launcher's own
/// collect_view and build_view, parsed with parse_view and indexed.
class CoreView {
public:
	/// `indexed`: the binding lists get their hash tables (false: the core
	/// walks them).
	explicit CoreView(Tracee *tracee, bool indexed = true);
	CoreView(const CoreView &) = delete;
	CoreView &operator=(const CoreView &) = delete;

	/// 0 when the view was made.
	[[nodiscard]] int status() const { return status_; }
	[[nodiscard]] const GuestPaths &paths() const { return paths_; }
	[[nodiscard]] const GuestPathOps &ops() const { return ops_; }

	/// guest_path_to_host of `path` from the guest directory `cwd`: the host
	/// path, or "E" and the errno's name.
	[[nodiscard]] std::string host_path(const std::string &cwd, const std::string &path,
	                                    bool follow_final) const;
	/// guest_path_to_host_below: the relative `path` walked from the
	/// canonical guest directory `directory`.
	[[nodiscard]] std::string host_path_below(const std::string &directory, const std::string &path,
	                                          bool follow_final) const;
	/// guest_path_from_host of `path`: "<result> <path>".
	[[nodiscard]] std::string guest_path(const std::string &path, const char *referrer) const;

private:
	std::vector<uint8_t> bytes_;
	View view_ = {};
	GuestPaths paths_ = {};
	std::vector<GuestBindingSlot> slots_[2];
	GuestPathOps ops_ = {};
	int pid_ = 0;
	int status_ = -1;
};

/// translate_path of the launcher for `tracee`, its guest working directory
/// set to `cwd` first: the host path, or "E" and the errno's name.
std::string launcher_host_path(Tracee *tracee, const std::string &cwd, const std::string &path,
                               bool follow_final);

/// detranslate_path of the launcher: "<result> <path>", results above 0
/// given as 1 (the core says only whether it rewrote).
std::string launcher_guest_path(Tracee *tracee, const std::string &path, const char *referrer);

} // namespace testing_support

#endif
