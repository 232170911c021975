// rt_syscall on 32-bit ARM, EABI (declared in rt.cc): the first four
// arguments arrive in r0-r3, the other two and the call's number on the
// stack. The kernel takes the fifth and sixth in r4 and r5 and the number
// in r7. Written out of line: in Thumb code r7 is the frame pointer, which
// inline assembly may not claim. ARM code, so that the call and the return
// switch the instruction set for a Thumb caller.
#if defined(__arm__)
asm(R"(
	.pushsection .text
	.syntax unified
	.arm
	.globl rt_syscall
	.type rt_syscall, %function
	.p2align 2
rt_syscall:
	push {r4, r5, r7, lr}
	ldr r4, [sp, #16]
	ldr r5, [sp, #20]
	ldr r7, [sp, #24]
	svc #0
	pop {r4, r5, r7, pc}
	.size rt_syscall, .-rt_syscall
	.popsection
)");
#endif
