#ifndef BRISEL_TESTS_EXECVE_GUEST_ROOT_H
#define BRISEL_TESTS_EXECVE_GUEST_ROOT_H

#include <sys/stat.h>

#include <string>

#include "path/path_support.h"
#include "support/support.h"
#include "tracee/tracee.h"

namespace execve_support {

/// A tracee record for this process whose guest root is a fresh temporary
/// directory (or `root`), guest working directory "/".
class GuestRoot {
public:
	GuestRoot() : GuestRoot(std::string()) {}
	explicit GuestRoot(const std::string &root) : root_path_(root.empty() ? dir_.path() : root)
	{
		tracee_.set_cwd("/");
		status_ = tracee_.bind(root_path_);
	}

	/// 0 when the bindings were set up.
	[[nodiscard]] int status() const { return status_; }
	[[nodiscard]] Tracee *tracee() const { return tracee_.get(); }
	/// The host path of the guest path `guest` (absolute).
	[[nodiscard]] std::string host(const std::string &guest) const { return root_path_ + guest; }

	/// Writes a file at the guest path `guest`.
	void write(const std::string &guest, const std::string &content, unsigned mode = 0755) const
	{
		testing_support::write_file(host(guest), content, mode);
	}
	void make_dir(const std::string &guest) const { testing_support::make_dirs(host(guest)); }

private:
	testing_support::TempDir dir_;
	std::string root_path_;
	path_support::TestTracee tracee_;
	int status_ = -1;
};

} // namespace execve_support

#endif
