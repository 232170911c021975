/*
 * bare_call: a 32-bit ARM program without a C library, for runs under
 * Android's app system-call filter (app_sandbox). A C library's start-up
 * makes calls of its own (glibc: set_robust_list, rseq), which the filter
 * refuses; this program makes only the ones it is asked to.
 *
 *   bare_call [NAME...]
 *
 * Makes each named system call (names as in <asm/unistd.h>, e.g. getpid,
 * kcmp) with all six arguments zero, prints "bare_call: NAME returned R"
 * for each, then "bare_call: done" and exits with status 0. Apart from the
 * named calls it makes only write and exit_group, which the filter allows
 * at every level. An unknown name prints a line and exits with status 2.
 */
#include "machine_syscalls.h"

static long call6(long number, long a, long b, long c, long d, long e, long f)
{
	register long r0 __asm__("r0") = a;
	register long r1 __asm__("r1") = b;
	register long r2 __asm__("r2") = c;
	register long r3 __asm__("r3") = d;
	register long r4 __asm__("r4") = e;
	register long r5 __asm__("r5") = f;
	register long r7 __asm__("r7") = number;
	__asm__ volatile("svc #0"
	                 : "+r"(r0)
	                 : "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5), "r"(r7)
	                 : "memory", "cc");
	return r0;
}

static unsigned long length(const char *text)
{
	unsigned long n = 0;
	while (text[n] != '\0')
		n++;
	return n;
}

static void put(const char *text)
{
	call6(__NR_write, 1, (long)text, (long)length(text), 0, 0, 0);
}

static int same(const char *a, const char *b)
{
	while (*a != '\0' && *a == *b) {
		a++;
		b++;
	}
	return *a == *b;
}

/* Prints `value` in decimal, with its sign. */
static void put_number(long value)
{
	char text[16];
	int at = sizeof(text) - 1;
	unsigned long magnitude = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
	text[at] = '\0';
	do {
		text[--at] = (char)('0' + magnitude % 10);
		magnitude /= 10;
	} while (magnitude != 0);
	if (value < 0)
		text[--at] = '-';
	put(text + at);
}

__attribute__((noreturn)) static void leave(int status)
{
	for (;;)
		call6(__NR_exit_group, status, 0, 0, 0, 0, 0);
}

__attribute__((noreturn, used)) void bare_call_main(long *stack)
{
	const long argc = stack[0];
	char **argv = (char **)(stack + 1);
	for (long i = 1; i < argc; i++) {
		long number = -1;
		for (unsigned long k = 0; k < MACHINE_SYSCALL_COUNT; k++)
			if (same(MACHINE_SYSCALLS[k].name, argv[i]))
				number = MACHINE_SYSCALLS[k].number;
		if (number < 0) {
			put("bare_call: unknown system call ");
			put(argv[i]);
			put("\n");
			leave(2);
		}
		const long result = call6(number, 0, 0, 0, 0, 0, 0);
		put("bare_call: ");
		put(argv[i]);
		put(" returned ");
		put_number(result);
		put("\n");
	}
	put("bare_call: done\n");
	leave(0);
}

/* The kernel's initial stack: argc, then the argument vector. */
__asm__(".text\n"
        ".global _start\n"
        ".type _start, %function\n"
        "_start:\n"
        "	mov r0, sp\n"
        "	bic sp, sp, #7\n"
        "	bl bare_call_main\n");
