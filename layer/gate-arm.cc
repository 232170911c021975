// The trap machinery's assembly on 32-bit ARM (trap.h, trap.cc), in ARM
// state so that calls from Thumb code switch the instruction set.
//
// tslayer_gate is the system-call gate: the one place whose calls the
// loader's seccomp filter lets through untrapped. It takes its arguments as
// rt_syscall does (syscall-arm.cc); tslayer_gate_return is the address just
// after its svc instruction, which the kernel reports as the call's
// instruction pointer and the filter compares. The loader is not
// position-independent, so the address is fixed in its image.
//
// tslayer_restore_signal is the restorer of the SIGSYS action: the handler
// returns into it, and it calls rt_sigreturn (173), which resumes the
// program after its trapped call.
//
// tslayer_run_on_stack(argument, function, top) calls function(argument)
// on the stack whose end is `top` (16-byte aligned) and comes back to the
// caller's stack.
#if defined(__arm__)
asm(R"(
	.pushsection .text
	.syntax unified
	.arm
	.globl tslayer_gate
	.globl tslayer_gate_return
	.type tslayer_gate, %function
	.p2align 2
tslayer_gate:
	push {r4, r5, r7, lr}
	ldr r4, [sp, #16]
	ldr r5, [sp, #20]
	ldr r7, [sp, #24]
	svc #0
tslayer_gate_return:
	pop {r4, r5, r7, pc}
	.size tslayer_gate, .-tslayer_gate

	.globl tslayer_restore_signal
	.type tslayer_restore_signal, %function
	.p2align 2
tslayer_restore_signal:
	mov r7, #173
	svc #0
	udf #0
	.size tslayer_restore_signal, .-tslayer_restore_signal

	.globl tslayer_run_on_stack
	.type tslayer_run_on_stack, %function
	.p2align 2
tslayer_run_on_stack:
	push {r4, lr}
	mov r4, sp
	mov sp, r2
	blx r1
	mov sp, r4
	pop {r4, pc}
	.size tslayer_run_on_stack, .-tslayer_run_on_stack
	.popsection
)");
#endif
