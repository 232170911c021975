// rt_syscall on x86-64 (declared in rt.cc): the six arguments arrive in
// %rdi, %rsi, %rdx, %rcx, %r8 and %r9, the call's number on the stack. The
// kernel takes the number in %rax and the fourth argument in %r10, as %rcx
// is lost to the syscall instruction (with %r11, both free for a callee).
#if defined(__x86_64__)
asm(R"(
	.pushsection .text
	.globl rt_syscall
	.type rt_syscall, @function
	.p2align 4
rt_syscall:
	mov 8(%rsp), %rax
	mov %rcx, %r10
	syscall
	ret
	.size rt_syscall, .-rt_syscall
	.popsection
)");
#endif
