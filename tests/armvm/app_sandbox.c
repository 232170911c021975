/*
 * app_sandbox: runs a program under Android's app system-call filter for
 * 32-bit ARM, enforced by the kernel (seccomp), as the zygote puts every app
 * process under it.
 *
 *   app_sandbox --api N --list FILE [--] PROGRAM [ARG...]
 *       sets no_new_privs, installs the filter of API level N built from
 *       FILE (scripts/android-app-syscalls-arm.txt), then executes PROGRAM
 *   app_sandbox --api N --list FILE --allowed
 *       prints the allowed calls of level N, "NUMBER NAME" a line
 *   app_sandbox --name NUMBER     prints the name of ARM system call NUMBER
 *   app_sandbox --number NAME     prints the number of ARM system call NAME
 *
 * Started under any other name (as a layer directory's "tslayer", say), it
 * takes the level, the list and the program from APP_SANDBOX_API,
 * APP_SANDBOX_LIST and APP_SANDBOX_EXEC and executes the program with its
 * own argument vector, argv[0] included: the process keeps its id and its
 * parent, so a loader started that way still receives its launcher's
 * script.
 *
 * The filter: a call of another architecture than AUDIT_ARCH_ARM, or a call
 * not allowed at level N, gets SECCOMP_RET_TRAP, so the process receives
 * SIGSYS and, without a handler, is killed by it, as on a device. A call is
 * allowed at level N when the list allows it from a release of level N or
 * lower and, where the list names a last release, up to a release of level
 * N or higher. The filter is installed with SECCOMP_FILTER_FLAG_LOG: the
 * kernel logs each refusal ("type=1326 ... syscall=NUMBER"), which names
 * the call. The names map to numbers through the cross tool chain's
 * <asm/unistd.h> (arm_syscalls.h, generated at build time).
 *
 * Exit status: the program's; 127 when the filter or the program cannot be
 * set up, 2 for wrong usage.
 */
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include "arm_syscalls.h"

#define MAX_RELEASES 64
#define MAX_ALLOWED 1024

struct release {
	char name[32];
	int api;
};

static struct release releases[MAX_RELEASES];
static int release_count;
static long allowed[MAX_ALLOWED];
static const char *allowed_names[MAX_ALLOWED];
static int allowed_count;

static const struct arm_syscall *by_name(const char *name)
{
	for (size_t i = 0; i < ARM_SYSCALL_COUNT; i++)
		if (strcmp(ARM_SYSCALLS[i].name, name) == 0)
			return &ARM_SYSCALLS[i];
	return NULL;
}

static const struct arm_syscall *by_number(long number)
{
	for (size_t i = 0; i < ARM_SYSCALL_COUNT; i++)
		if (ARM_SYSCALLS[i].number == number)
			return &ARM_SYSCALLS[i];
	return NULL;
}

/* The API level of the release called `name`, or -1. */
static int api_of(const char *name)
{
	for (int i = 0; i < release_count; i++)
		if (strcmp(releases[i].name, name) == 0)
			return releases[i].api;
	return -1;
}

/* Reads the list and keeps the calls allowed at `api`; 0 on success. */
static int read_list(const char *path, int api)
{
	FILE *list = fopen(path, "r");
	if (list == NULL) {
		fprintf(stderr, "app_sandbox: cannot open %s: %s\n", path, strerror(errno));
		return -1;
	}
	char line[512];
	/* The releases come first, in the header's comments:
	 * "#   8.0      android-8.0.0_r1     <40 hex digits>  API 26". */
	char (*calls)[3][64] = calloc(MAX_ALLOWED, sizeof(*calls));
	if (calls == NULL) {
		fclose(list);
		return -1;
	}
	int call_count = 0, line_number = 0;
	while (fgets(line, sizeof(line), list) != NULL) {
		line_number++;
		if (line[0] == '#') {
			char name[32], tag[128], commit[64];
			int level;
			if (sscanf(line, "# %31s %127s %63s API %d", name, tag, commit, &level) == 4 &&
			    strncmp(tag, "android-", 8) == 0 && strlen(commit) == 40 && release_count < MAX_RELEASES) {
				strcpy(releases[release_count].name, name);
				releases[release_count].api = level;
				release_count++;
			}
			continue;
		}
		char fields[3][64] = { "", "", "" };
		const int n = sscanf(line, "%63s %63s %63s", fields[0], fields[1], fields[2]);
		if (n <= 0)
			continue;
		if (n < 2 || call_count == MAX_ALLOWED) {
			fprintf(stderr, "app_sandbox: %s:%d: not \"NAME FIRST [LAST]\"\n", path, line_number);
			fclose(list);
			free(calls);
			return -1;
		}
		memcpy(calls[call_count++], fields, sizeof(fields));
	}
	fclose(list);
	if (release_count == 0 || call_count == 0) {
		fprintf(stderr, "app_sandbox: %s holds no releases or no calls\n", path);
		free(calls);
		return -1;
	}

	for (int i = 0; i < call_count; i++) {
		const int first = api_of(calls[i][1]);
		const int last = calls[i][2][0] != '\0' ? api_of(calls[i][2]) : 1000;
		if (first < 0 || last < 0) {
			fprintf(stderr, "app_sandbox: %s: %s names a release without an API level\n", path, calls[i][0]);
			free(calls);
			return -1;
		}
		if (first > api || last < api)
			continue;
		const struct arm_syscall *call = by_name(calls[i][0]);
		if (call == NULL) {
			/* Allowed but unknown to the headers: the filter could not be
			 * the device's. */
			fprintf(stderr, "app_sandbox: %s is allowed at API %d but unknown to <asm/unistd.h>\n",
			        calls[i][0], api);
			free(calls);
			return -1;
		}
		allowed_names[allowed_count] = call->name;
		allowed[allowed_count++] = call->number;
	}
	free(calls);
	return 0;
}

/* Sets no_new_privs and installs the filter made of `allowed`. */
static int install_filter(void)
{
	/* Two instructions per allowed call keep every jump short. */
	static struct sock_filter code[6 + 2 * MAX_ALLOWED];
	size_t n = 0;
	code[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
	code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0);
	code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
	code[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
	for (int i = 0; i < allowed_count; i++) {
		code[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)allowed[i], 0, 1);
		code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
	}
	code[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
	struct sock_fprog program = { .len = (unsigned short)n, .filter = code };

	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		fprintf(stderr, "app_sandbox: PR_SET_NO_NEW_PRIVS: %s\n", strerror(errno));
		return -1;
	}
	if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_LOG, &program) != 0) {
		fprintf(stderr, "app_sandbox: seccomp: %s\n", strerror(errno));
		return -1;
	}
	return 0;
}

static int usage(void)
{
	fputs("usage: app_sandbox --api N --list FILE [--] PROGRAM [ARG...]\n"
	      "       app_sandbox --api N --list FILE --allowed\n"
	      "       app_sandbox --name NUMBER | --number NAME\n",
	      stderr);
	return 2;
}

/* Reads a positive decimal number; -1 when `text` is none. */
static long number_of(const char *text)
{
	char *end;
	errno = 0;
	const long value = text != NULL ? strtol(text, &end, 0) : -1;
	if (text == NULL || errno != 0 || *text == '\0' || *end != '\0' || value < 0)
		return -1;
	return value;
}

static int run(int api, const char *list, const char *program, char **argv)
{
	if (api < 0 || list == NULL || program == NULL)
		return usage();
	if (read_list(list, api) != 0 || install_filter() != 0)
		return 127;
	execv(program, argv);
	/* Only allowed calls from here: write and exit_group are. */
	fprintf(stderr, "app_sandbox: cannot execute %s: %s\n", program, strerror(errno));
	return 127;
}

int main(int argc, char **argv)
{
	const char *self = strrchr(argv[0], '/') != NULL ? strrchr(argv[0], '/') + 1 : argv[0];
	if (strcmp(self, "app_sandbox") != 0) {
		const char *api = getenv("APP_SANDBOX_API");
		return run((int)number_of(api), getenv("APP_SANDBOX_LIST"), getenv("APP_SANDBOX_EXEC"), argv);
	}

	int api = -1;
	const char *list = NULL;
	int i = 1;
	for (; i < argc; i++) {
		if (strcmp(argv[i], "--name") == 0 && i + 1 < argc) {
			const struct arm_syscall *call = by_number(number_of(argv[i + 1]));
			if (call == NULL) {
				printf("unknown\n");
				return 1;
			}
			printf("%s\n", call->name);
			return 0;
		} else if (strcmp(argv[i], "--number") == 0 && i + 1 < argc) {
			const struct arm_syscall *call = by_name(argv[i + 1]);
			if (call == NULL)
				return 1;
			printf("%ld\n", call->number);
			return 0;
		} else if (strcmp(argv[i], "--api") == 0 && i + 1 < argc) {
			api = (int)number_of(argv[++i]);
		} else if (strcmp(argv[i], "--list") == 0 && i + 1 < argc) {
			list = argv[++i];
		} else if (strcmp(argv[i], "--allowed") == 0) {
			if (api < 0 || list == NULL)
				return usage();
			if (read_list(list, api) != 0)
				return 127;
			for (int k = 0; k < allowed_count; k++)
				printf("%ld %s\n", allowed[k], allowed_names[k]);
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
