#include "layer/host_stat.h"

// Only the kernel's own headers: the numbers and layouts are those of the
// machine the loader is built for.
#include <asm/stat.h>
#include <asm/unistd.h>

#include "layer/gate.h"

using namespace gate_call;

long host_stat(int dirfd, const char *host_path, long flags, rt::FileStatus *status)
{
#ifdef __NR_newfstatat
	struct stat record;
	const long result = gate(__NR_newfstatat, dirfd, word(host_path), word(&record), flags);
#else
	struct stat64 record;
	const long result = gate(__NR_fstatat64, dirfd, word(host_path), word(&record), flags);
#endif
	if (result < 0)
		return result;
	*status = rt::file_status_of(record);
	return 0;
}
