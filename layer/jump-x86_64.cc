// The ways in and out of the loader on x86-64.
//
// _start is where the kernel starts tslayer: %rsp points at the argument
// count. It hands that address to tslayer_start (main.cc) on a stack aligned
// as a call expects, with a clear frame pointer ending the chain of frames.
//
// tslayer_enter jumps into the loaded program: %rdi holds the new stack
// pointer, %rsi the entry point. A fresh process has %rdx = 0 (no function
// for atexit from a dynamic loader) and a clear frame pointer; the other
// registers are cleared too so that nothing of the loader leaks into it.
#if defined(__x86_64__)
asm(R"(
	.pushsection .text
	.globl _start
	.type _start, @function
	.p2align 4
_start:
	xor %ebp, %ebp
	mov %rsp, %rdi
	and $-16, %rsp
	call tslayer_start
	ud2
	.size _start, .-_start

	.globl tslayer_enter
	.type tslayer_enter, @function
	.p2align 4
tslayer_enter:
	mov %rdi, %rsp
	xor %eax, %eax
	xor %ebx, %ebx
	xor %ecx, %ecx
	xor %edx, %edx
	xor %edi, %edi
	xor %ebp, %ebp
	xor %r8d, %r8d
	xor %r9d, %r9d
	xor %r10d, %r10d
	xor %r11d, %r11d
	xor %r12d, %r12d
	xor %r13d, %r13d
	xor %r14d, %r14d
	xor %r15d, %r15d
	jmp *%rsi
	.size tslayer_enter, .-tslayer_enter
	.popsection
)");
#endif
