/*
 * app_sandbox: runs a program under Android's app system-call filter for
 * 32-bit ARM, enforced by the kernel (seccomp), as the zygote puts every app
 * process under it. Built for every machine: on 32-bit ARM it is the
 * device's filter (the ARM kernel's runs, scripts/armvm); elsewhere it
 * mimics it, each ARM name of the list mapped to this machine's call
 * (tests/support/app_policy.h, ARM_EQUIVALENTS), for the native tests.
 *
 *   app_sandbox --api N --list FILE [--] PROGRAM [ARG...]
 *       sets no_new_privs, installs the filter of API level N built from
 *       FILE (scripts/android-app-syscalls-arm.txt), then executes PROGRAM
 *   app_sandbox --api N --list FILE --allowed
 *       prints the allowed calls of level N, "NUMBER NAME" a line
 *   app_sandbox --name NUMBER     prints the name of this machine's call NUMBER
 *   app_sandbox --number NAME     prints the number of this machine's call NAME
 *
 * Started under any other name (as a layer directory's "tslayer", say), it
 * takes the level, the list and the program from APP_SANDBOX_API,
 * APP_SANDBOX_LIST and APP_SANDBOX_EXEC and executes the program with its
 * own argument vector, argv[0] included: the process keeps its id and its
 * parent, so a loader started that way still receives its launcher's
 * script.
 *
 * The filter: a call of another architecture than this machine's, or a call
 * not allowed at level N, gets SECCOMP_RET_TRAP, so the process receives
 * SIGSYS and, without a handler, is killed by it, as on a device. A call is
 * allowed at level N when the list allows it from a release of level N or
 * lower and, where the list names a last release, up to a release of level
 * N or higher. The filter is installed with SECCOMP_FILTER_FLAG_LOG: the
 * kernel logs each refusal ("type=1326 ... syscall=NUMBER"), which names
 * the call. The names map to numbers through the build's <asm/unistd.h>
 * (machine_syscalls.h, generated at build time).
 *
 * Exit status: the program's; 127 when the filter or the program cannot be
 * set up, 2 for wrong usage.
 */
#include <linux/seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/app_policy.h"
#include "support/seccomp.h"

using testing_support::AllowedCall;
using testing_support::AppPolicy;

namespace {

/// The calls allowed at `api` by the list at `path`; false after saying why.
bool read_allowed(const char *path, int api, std::vector<AllowedCall> *allowed)
{
	AppPolicy policy;
	std::string error;
	if (!testing_support::read_app_policy(path, &policy, &error) ||
	    !testing_support::allowed_calls(policy, api, allowed, &error)) {
		fprintf(stderr, "app_sandbox: %s\n", error.c_str());
		return false;
	}
	return true;
}

int usage()
{
	fputs("usage: app_sandbox --api N --list FILE [--] PROGRAM [ARG...]\n"
	      "       app_sandbox --api N --list FILE --allowed\n"
	      "       app_sandbox --name NUMBER | --number NAME\n",
	      stderr);
	return 2;
}

/// A positive decimal number; -1 when `text` is none.
long number_of(const char *text)
{
	char *end;
	errno = 0;
	const long value = text != nullptr ? strtol(text, &end, 0) : -1;
	if (text == nullptr || errno != 0 || *text == '\0' || *end != '\0' || value < 0)
		return -1;
	return value;
}

int run(int api, const char *list, const char *program, char **argv)
{
	if (api < 0 || list == nullptr || program == nullptr)
		return usage();
	std::vector<AllowedCall> allowed;
	if (!read_allowed(list, api, &allowed))
		return 127;
	const int refusal = testing_support::install_seccomp_filter(testing_support::app_filter_program(
																	allowed),
	                                                            SECCOMP_FILTER_FLAG_LOG);
	if (refusal != 0) {
		fprintf(stderr, "app_sandbox: seccomp: %s\n", strerror(refusal));
		return 127;
	}
	execv(program, argv);
	/* Only allowed calls from here: write and exit_group are. */
	fprintf(stderr, "app_sandbox: cannot execute %s: %s\n", program, strerror(errno));
	return 127;
}

} // namespace

int main(int argc, char **argv)
{
	const char *self = strrchr(argv[0], '/') != nullptr ? strrchr(argv[0], '/') + 1 : argv[0];
	if (strcmp(self, "app_sandbox") != 0) {
		const char *api = getenv("APP_SANDBOX_API");
		return run(static_cast<int>(number_of(api)), getenv("APP_SANDBOX_LIST"),
		           getenv("APP_SANDBOX_EXEC"), argv);
	}

	int api = -1;
	const char *list = nullptr;
	int i = 1;
	for (; i < argc; i++) {
		if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
			const long number = number_of(argv[i + 1]);
			const char *name = number < 0 ? nullptr : testing_support::machine_call_name(number);
			if (name == nullptr) {
				printf("unknown\n");
				return 1;
			}
			printf("%s\n", name);
			return 0;
		} else if (strcmp(argv[i], "--number") == 0 && i + 1 < argc) {
			const long number = testing_support::machine_call_number(argv[i + 1]);
			if (number < 0)
				return 1;
			printf("%ld\n", number);
			return 0;
		} else if (strcmp(argv[i], "--api") == 0 && i + 1 < argc) {
			api = static_cast<int>(number_of(argv[++i]));
		} else if (strcmp(argv[i], "--list") == 0 && i + 1 < argc) {
			list = argv[++i];
		} else if (strcmp(argv[i], "--allowed") == 0) {
			if (api < 0 || list == nullptr)
				return usage();
			std::vector<AllowedCall> allowed;
			if (!read_allowed(list, api, &allowed))
				return 127;
			for (const AllowedCall &call : allowed)
				printf("%ld %s\n", call.number, call.name.c_str());
			return 0;
		} else if (strcmp(argv[i], "--") == 0) {
			i++;
			break;
		} else if (argv[i][0] == '-') {
			return usage();
		} else {
			break;
		}
	}
	if (i >= argc)
		return usage();
	return run(api, list, argv[i], argv + i);
}
