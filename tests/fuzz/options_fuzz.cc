// The command line: the input is an argument vector (arguments separated by
// NUL bytes) parsed against the real option table. The working directory is
// a scratch directory holding a few entries, so that relative paths in
// option values name something; -V and -h change the process-wide failure
// flag and the layer directory is process-wide too: both are put back after
// every input.

#include <talloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/gorve.h"
#include "cli/note.h"
#include "fuzz/fuzz_support.h"
#include "tracee/tracee.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz_support::quiet_streams();
	const std::string &scratch = fuzz_support::scratch_dir();
	testing_support::make_dirs(scratch + "/rootfs/bin");
	testing_support::make_dirs(scratch + "/layer/system/bin");
	testing_support::make_link("rootfs", scratch + "/link");
	if (chdir(scratch.c_str()) != 0)
		abort();
	// Hard-link emulation would keep its chains here.
	setenv("GORVE_L2S_DIR", (scratch + "/l2s").c_str(), 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	std::vector<std::string> arguments{ "brisel" };
	std::string current;
	for (size_t i = 0; i < size; i++) {
		if (data[i] == '\0') {
			arguments.push_back(current);
			current.clear();
		} else {
			current += static_cast<char>(data[i]);
		}
	}
	if (!current.empty())
		arguments.push_back(current);
	std::vector<char *> argv;
	for (std::string &argument : arguments)
		argv.push_back(argument.data());
	argv.push_back(nullptr);

	global_tool_name = "brisel";
	{
		testing_support::TestTracee tracee;
		const int status = parse_config(tracee, arguments.size(), argv.data());
		// Success names the index of the command, at most one past the end.
		if (status > static_cast<int>(arguments.size()))
			abort();
	}
	exit_failure = true;
	memset(g_tessarfs, 0, sizeof(g_tessarfs));
	return 0;
}
