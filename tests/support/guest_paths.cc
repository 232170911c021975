/*
 * Builds, for one tracee, the shared core's path view as the launcher would send it, and answers
 * path questions through both the core and the launcher so that tests can compare plain strings.
 * The CoreView constructor collects, builds and parses the view bytes, can size hash slot arrays
 * for the two binding lists, and then initialises the core's path state. Its three queries run the
 * core's translators with host lstat and readlink hooks. The two launcher functions run
 * translate_path and detranslate_path on the tracee itself. Each answer becomes a string: a host
 * path, "E" and the errno's name, or "<result> <path>".
 */
#include "support/guest_paths.h"

#include <sys/stat.h>
#include <talloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "path/path.h"
#include "tracee/tracee.h"
#include "tracee/view.h"

namespace testing_support {

namespace {

// Uses lstat, so a final symbolic link is reported as a link and not followed. Returns only the
// S_IFMT bits of the mode, or the negative errno.
long host_file_type(void *, const char *host_path)
{
	struct stat status;
	if (lstat(host_path, &status) < 0)
		return -errno;
	return static_cast<long>(status.st_mode & S_IFMT);
}

// readlink does not add a terminating NUL, so the caller must rely on the returned length.
long host_read_link(void *, const char *host_path, char *buffer, size_t size)
{
	const ssize_t length = readlink(host_path, buffer, size);
	return length < 0 ? -errno : static_cast<long>(length);
}

// The context is the address of pid_, which is set as the first field of ops_.
int tracee_pid(void *context)
{
	return *static_cast<const int *>(context);
}

// `status` is a negative errno. If the C library knows no name for it, the number is used instead,
// so -9999 gives "E9999".
std::string errno_text(int status)
{
	const char *name = strerrorname_np(-status);
	return std::string("E") + (name != nullptr ? name : std::to_string(-status).c_str());
}

} // namespace

// status_ keeps the result of the first step that fails. In that case the object stops there and
// paths_ stays uninitialised, so callers check status() first.
CoreView::CoreView(Tracee *tracee, bool indexed)
{
	void *context = talloc_new(nullptr);
	ViewSource source = {};
	uint8_t *bytes = nullptr;
	size_t size = 0;
	status_ = collect_view(tracee, context, "", &source);
	if (status_ == 0)
		status_ = build_view(context, source, &bytes, &size);
	// The built bytes are copied into bytes_ before the talloc context is freed, so parse_view
	// works on memory that this object owns.
	if (status_ == 0)
		bytes_.assign(bytes, bytes + size);
	talloc_free(context);
	if (status_ != 0)
		return;
	ViewError error = {};
	status_ = parse_view(bytes_.data(), bytes_.size(), &view_, &error);
	if (status_ != 0)
		return;
	// When `indexed` is false, the slots stay null and the counts stay 0, so guest_paths_init
	// receives no tables. Sides 0 and 1 are the two binding lists of view_.bindings.
	GuestBindingSlot *slots[2] = { nullptr, nullptr };
	size_t counts[2] = { 0, 0 };
	for (int side = 0; indexed && side < 2; side++) {
		counts[side] = guest_binding_slots_for(view_.bindings[side].count);
		slots_[side].resize(counts[side]);
		slots[side] = slots_[side].data();
	}
	guest_paths_init(&paths_, &view_, slots, counts);
	// The pid is copied into the object because ops_ keeps its address. Copying is deleted, which
	// keeps that pointer and the slot arrays valid.
	pid_ = tracee->pid;
	// Only the context and the first three hooks are set. The remaining hooks are null.
	ops_ = GuestPathOps{ &pid_,   host_file_type, host_read_link, tracee_pid, nullptr,
		                 nullptr, nullptr,        nullptr,        nullptr,    nullptr };
}

std::string CoreView::host_path(const std::string &cwd, const std::string &path,
                                bool follow_final) const
{
	char host[GUEST_PATH_MAX];
	const int status = guest_path_to_host(paths_, ops_, cwd.c_str(), path.c_str(), follow_final,
	                                      host);
	return status < 0 ? errno_text(status) : std::string(host);
}

std::string CoreView::host_path_below(const std::string &directory, const std::string &path,
                                      bool follow_final) const
{
	char host[GUEST_PATH_MAX];
	const int status = guest_path_to_host_below(paths_, ops_, directory.c_str(), path.c_str(),
	                                            follow_final, host);
	return status < 0 ? errno_text(status) : std::string(host);
}

std::string CoreView::guest_path(const std::string &path, const char *referrer) const
{
	char buffer[GUEST_PATH_MAX];
	// The path must fit with its terminator: GUEST_PATH_MAX - 1 characters fit, GUEST_PATH_MAX do
	// not. guest_path_from_host rewrites the buffer in place.
	if (path.size() >= sizeof(buffer))
		return "too long";
	strcpy(buffer, path.c_str());
	const int status = guest_path_from_host(paths_, ops_, buffer, referrer);
	return std::to_string(status) + " " + buffer;
}

std::string launcher_host_path(Tracee *tracee, const std::string &cwd, const std::string &path,
                               bool follow_final)
{
	// The new working directory is copied into the tracee's fs talloc tree before the old one is
	// freed, so fs->cwd is replaced only once the copy exists.
	char *copy = talloc_strdup(tracee->fs, cwd.c_str());
	if (copy == nullptr)
		abort();
	talloc_set_name_const(copy, "$cwd");
	talloc_free(tracee->fs->cwd);
	tracee->fs->cwd = copy;
	char host[PATH_MAX];
	const int status = translate_path(tracee, host, path.c_str(), follow_final);
	return status < 0 ? errno_text(status) : std::string(host);
}

std::string launcher_guest_path(Tracee *tracee, const std::string &path, const char *referrer)
{
	char buffer[PATH_MAX];
	if (path.size() >= sizeof(buffer))
		return "too long";
	strcpy(buffer, path.c_str());
	const int status = detranslate_path(tracee, buffer, referrer);
	// Positive results are collapsed to 1 so that the output can be compared with
	// CoreView::guest_path.
	return std::to_string(status > 0 ? 1 : status) + " " + buffer;
}

} // namespace testing_support
