// The trap machinery's assembly on x86-64 (trap.h, trap.cc).
//
// tslayer_gate is the system-call gate: the one place whose calls the
// loader's seccomp filter lets through untrapped. It takes its arguments as
// rt_syscall does (syscall-x86_64.cc); tslayer_gate_return is the address
// just after its syscall instruction, which the kernel reports as the
// call's instruction pointer and the filter compares. The loader is not
// position-independent, so the address is fixed in its image.
//
// tslayer_restore_signal is the restorer of the SIGSYS action: the
// handler returns into it, and it calls rt_sigreturn (15), which resumes
// the program after its trapped call. x86-64 has no restorer of the
// kernel's own.
//
// tslayer_run_on_stack(argument, function, top) calls function(argument)
// on the stack whose end is `top` (16-byte aligned) and comes back to the
// caller's stack.
#if defined(__x86_64__)
asm(R"(
	.pushsection .text
	.globl tslayer_gate
	.globl tslayer_gate_return
	.type tslayer_gate, @function
	.p2align 4
tslayer_gate:
	mov 8(%rsp), %rax
	mov %rcx, %r10
	syscall
tslayer_gate_return:
	ret
	.size tslayer_gate, .-tslayer_gate

	.globl tslayer_restore_signal
	.type tslayer_restore_signal, @function
	.p2align 4
tslayer_restore_signal:
	mov $15, %eax
	syscall
	ud2
	.size tslayer_restore_signal, .-tslayer_restore_signal

	.globl tslayer_run_on_stack
	.type tslayer_run_on_stack, @function
	.p2align 4
tslayer_run_on_stack:
	push %rbp
	mov %rsp, %rbp
	mov %rdx, %rsp
	call *%rsi
	mov %rbp, %rsp
	pop %rbp
	ret
	.size tslayer_run_on_stack, .-tslayer_run_on_stack
	.popsection
)");
#endif
