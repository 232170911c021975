// The ways in and out of the loader on 32-bit ARM.
//
// _start is where the kernel starts tslayer, in ARM state: sp points at the
// argument count. It hands that address to tslayer_start (main.cc) in r0,
// on a stack aligned to 16 bytes, with fp and lr clear so that the chain of
// frames ends there; the linker makes the call switch to Thumb if need be.
//
// tslayer_enter jumps into the loaded program: r0 holds the new stack
// pointer, r1 the entry point. A fresh process has r0 = 0 (no function for
// atexit from a dynamic loader); the other registers are cleared too. The
// jump uses bx so that a Thumb entry point (lowest bit set) switches the
// instruction set as it should.
#if defined(__arm__)
asm(R"(
	.pushsection .text
	.syntax unified
	.arm
	.globl _start
	.type _start, %function
	.p2align 2
_start:
	mov fp, #0
	mov lr, #0
	mov r0, sp
	bic r1, r0, #15
	mov sp, r1
	bl tslayer_start
	udf #0
	.size _start, .-_start

	.globl tslayer_enter
	.type tslayer_enter, %function
	.p2align 2
tslayer_enter:
	mov sp, r0
	mov r0, #0
	mov r2, #0
	mov r3, #0
	mov r4, #0
	mov r5, #0
	mov r6, #0
	mov r7, #0
	mov r8, #0
	mov r9, #0
	mov r10, #0
	mov fp, #0
	mov ip, #0
	mov lr, #0
	bx r1
	.size tslayer_enter, .-tslayer_enter
	.popsection
)");
#endif
