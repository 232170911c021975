// Compares how fast builds of the layer loader get ready for the hand-off:
// the time from fork to the moment the loader's address is bound (a datagram
// to it is accepted), and to its acknowledgement of a script header; and
// the processor time that the loader's process used in all, from the fork
// to its refusal of the script's missing statements, which a busy machine
// does not blur as it blurs the first two. Not
// part of the build; compile and run it by hand, for instance to compare the
// loader of two builds:
//
//   g++ -O2 -std=c++20 -I src -o /tmp/loader_start_compare bench/loader_start_compare.cc
//   /tmp/loader_start_compare 500 build/old/layer/tslayer build/native/layer/tslayer
//
// The loaders are run in turn, one start each, so that a change in the
// machine's load weighs on all of them alike. Each attempt pauses 10
// microseconds, as the launcher does. Prints the median, the 10th and the
// 90th percentile, in microseconds.
//
// Only the loader's hand-off is measured; bench/launch_bench compares whole
// launches.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "contract/handoff.h"
#include "contract/integers.h"
#include "contract/load_script.h"

namespace {

double now_us()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

void pause_10us()
{
	timeval pause = { 0, 10 };
	select(0, nullptr, nullptr, nullptr, &pause);
}

struct Start {
	double bound;
	double acknowledged;
	double processor; ///< User and system time of the loader's process.
};

// Starts `loader` once and times it; false when it never answered.
bool time_start(const char *loader, int own_socket, const sockaddr_un &loader_address, Start *start)
{
	// A header that the loader acknowledges; it then finds no statements
	// and ends.
	uint8_t script[LOAD_SCRIPT_STATEMENTS] = {};
	store_le32(script + LOAD_SCRIPT_MAGIC_OFFSET, LOAD_SCRIPT_MAGIC);
	store_le32(script + LOAD_SCRIPT_SIZE_OFFSET, sizeof(script));

	const double begin = now_us();
	const pid_t child = fork();
	if (child < 0)
		return false;
	if (child == 0) {
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, 2);
		char *const argv[] = { const_cast<char *>("tslayer"), nullptr };
		execv(loader, argv);
		_exit(126);
	}
	bool bound = false;
	bool acknowledged = false;
	for (int attempt = 0; attempt < 100000 && !acknowledged; attempt++) {
		pause_10us();
		const ssize_t sent = sendto(own_socket, script, sizeof(script), 0,
		                            reinterpret_cast<const sockaddr *>(&loader_address),
		                            HANDOFF_ADDRESS_LENGTH);
		if (sent >= 0 && !bound) {
			bound = true;
			start->bound = now_us() - begin;
		}
		uint8_t answer[4] = {};
		if (recv(own_socket, answer, sizeof(answer), 0) == 4 &&
		    load_le32(answer) == HANDOFF_ACK_WORD) {
			acknowledged = true;
			start->acknowledged = now_us() - begin;
		}
	}
	if (!acknowledged)
		kill(child, SIGKILL);
	int status = 0;
	rusage usage = {};
	wait4(child, &status, 0, &usage);
	start->processor = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
	                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
	// Late copies of the script are not answered: nothing is left to read.
	return acknowledged && WIFEXITED(status) && WEXITSTATUS(status) == 127;
}

double percentile(std::vector<double> values, double fraction)
{
	std::sort(values.begin(), values.end());
	return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: %s STARTS LOADER...\n", argv[0]);
		return 2;
	}
	const int starts = atoi(argv[1]);
	const int loaders = argc - 2;
	// The pauses as short as asked, not rounded up by the timer slack.
	prctl(PR_SET_TIMERSLACK, 1);

	const int own_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	sockaddr_un own;
	make_handoff_address(&own, HANDOFF_LAUNCHER_NAME, getpid());
	if (own_socket < 0 ||
	    bind(own_socket, reinterpret_cast<const sockaddr *>(&own), HANDOFF_ADDRESS_LENGTH) != 0) {
		perror("launcher socket");
		return 1;
	}
	sockaddr_un loader_address;
	make_handoff_address(&loader_address, HANDOFF_LOADER_NAME, getpid());

	std::vector<std::vector<double>> bound(loaders);
	std::vector<std::vector<double>> acknowledged(loaders);
	std::vector<std::vector<double>> processor(loaders);
	for (int i = 0; i < starts; i++) {
		for (int l = 0; l < loaders; l++) {
			Start start = {};
			if (!time_start(argv[2 + l], own_socket, loader_address, &start)) {
				fprintf(stderr, "%s did not answer and refuse the script\n", argv[2 + l]);
				return 1;
			}
			bound[l].push_back(start.bound);
			acknowledged[l].push_back(start.acknowledged);
			processor[l].push_back(start.processor);
		}
	}
	printf("microseconds: median [10th, 90th percentile]\n");
	printf("%-40s %24s %24s %24s\n", "loader", "fork to bound", "fork to acknowledgement",
	       "processor time");
	for (int l = 0; l < loaders; l++) {
		printf("%-40s", argv[2 + l]);
		for (const auto *figures : { &bound[l], &acknowledged[l], &processor[l] })
			printf(" %8.0f [%6.0f, %6.0f]", percentile(*figures, 0.5), percentile(*figures, 0.1),
			       percentile(*figures, 0.9));
		printf("\n");
	}
	return 0;
}
