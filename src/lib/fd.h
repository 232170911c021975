#ifndef BRISEL_LIB_FD_H
#define BRISEL_LIB_FD_H

#include <dirent.h>
#include <unistd.h>

#include <utility>

/// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
	UniqueFd() = default;
	explicit UniqueFd(int fd) : fd_(fd) {}
	UniqueFd(const UniqueFd &) = delete;
	UniqueFd &operator=(const UniqueFd &) = delete;
	UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
	UniqueFd &operator=(UniqueFd &&other) noexcept
	{
		reset(other.release());
		return *this;
	}
	~UniqueFd() { reset(); }

	[[nodiscard]] int get() const { return fd_; }
	[[nodiscard]] bool valid() const { return fd_ >= 0; }
	/// Gives up ownership without closing.
	[[nodiscard]] int release() { return std::exchange(fd_, -1); }
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}

private:
	int fd_ = -1;
};

/// Owns one open directory stream and closes it when it goes out of scope.
class UniqueDir {
public:
	explicit UniqueDir(DIR *dir) : dir_(dir) {}
	UniqueDir(const UniqueDir &) = delete;
	UniqueDir &operator=(const UniqueDir &) = delete;
	~UniqueDir()
	{
		if (dir_ != nullptr)
			closedir(dir_);
	}
	[[nodiscard]] DIR *get() const { return dir_; }
	[[nodiscard]] bool valid() const { return dir_ != nullptr; }

private:
	DIR *dir_;
};

#endif
