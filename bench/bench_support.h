#ifndef BRISEL_BENCH_SUPPORT_H
#define BRISEL_BENCH_SUPPORT_H

#include <string>

namespace bench_support {

/// A private directory under /tmp, removed with everything below it when the
/// object goes out of scope.
class TempDir {
public:
	explicit TempDir(const char *prefix);
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	~TempDir();

	[[nodiscard]] const std::string &path() const { return path_; }
	[[nodiscard]] std::string operator/(const std::string &relative) const { return path_ + "/" + relative; }

private:
	std::string path_;
};

/// Creates every missing directory of `path`; false on failure.
bool make_dirs(const std::string &path);
/// Writes `content` to `path` with `mode`; false on failure.
bool write_file(const std::string &path, const std::string &content, unsigned mode);
/// The whole content of a file, or an empty text.
std::string read_file(const std::string &path);

} // namespace bench_support

#endif
