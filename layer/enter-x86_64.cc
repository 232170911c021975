// The jump into the loaded program on x86-64: %rdi holds the new stack
// pointer, %rsi the entry point. A fresh process has %rdx = 0 (no function
// for atexit from a dynamic loader) and a clear frame pointer; the other
// registers are cleared too so that nothing of the loader leaks into it.
#if defined(__x86_64__)
asm(R"(
	.pushsection .text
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
