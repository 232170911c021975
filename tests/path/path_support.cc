#include "path/path_support.h"

#include <fcntl.h>
#include <talloc.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "cli/note.h"
#include "path/f2fs-bug.h"
#include "path/temp.h"

namespace path_support {

CaptureStderr::CaptureStderr()
{
	fflush(stderr);
	char name[] = "/tmp/brisel-stderr-XXXXXX";
	file_fd_ = mkstemp(name);
	if (file_fd_ < 0)
		abort();
	unlink(name);
	saved_fd_ = dup(2);
	dup2(file_fd_, 2);
}

CaptureStderr::~CaptureStderr()
{
	stop();
}

void CaptureStderr::stop()
{
	if (saved_fd_ < 0)
		return;
	fflush(stderr);
	dup2(saved_fd_, 2);
	close(saved_fd_);
	saved_fd_ = -1;

	lseek(file_fd_, 0, SEEK_SET);
	char buffer[4096];
	ssize_t count;
	while ((count = read(file_fd_, buffer, sizeof(buffer))) > 0)
		text_.append(buffer, static_cast<size_t>(count));
	close(file_fd_);
	file_fd_ = -1;
}

std::string CaptureStderr::text()
{
	stop();
	return text_;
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

void make_link(const std::string &target, const std::string &path)
{
	unlink(path.c_str());
	if (symlink(target.c_str(), path.c_str()) != 0)
		abort();
}

PathTest::PathTest() : saved_tool_name_(global_tool_name)
{
	global_tool_name = "brisel";
	reset_temp_directory_for_testing();
	reset_f2fs_bug_decision_for_testing();
	ScopedEnv setting("GORVE_F2FS_WORKAROUND", "0");
	CaptureStderr quiet;
	(void)should_skip_file_access_due_to_f2fs_bug(nullptr, "/");
}

PathTest::~PathTest()
{
	talloc_free_children(exit_context());
	reset_temp_directory_for_testing();
	global_tool_name = saved_tool_name_;
}

} // namespace path_support
