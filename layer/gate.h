#ifndef BRISEL_LAYER_GATE_H
#define BRISEL_LAYER_GATE_H

#include <asm/unistd.h>

#include <cstdint>

// The loader's second way into the kernel (gate-<architecture>.cc): the
// trap's filter lets through every call made from it. The SIGSYS handler,
// the translation, the exec path and the loader's path calls use it.

extern "C" long tslayer_gate(long a1, long a2, long a3, long a4, long a5, long a6, long number);
/// The address just after the gate's system-call instruction.
extern "C" char tslayer_gate_return[];

namespace gate_call {

/// Makes the call `number` through the gate; returns what the kernel
/// returns, -4095..-1 being a negative errno.
template <typename... Arguments> long gate(long number, Arguments... arguments)
{
	static_assert(sizeof...(Arguments) <= 6);
	long words[6] = { static_cast<long>(arguments)... };
	return tslayer_gate(words[0], words[1], words[2], words[3], words[4], words[5], number);
}

/// fcntl as the 32-bit C libraries call it: fcntl64, the one that Android
/// lets apps make there.
#ifdef __NR_fcntl64
inline constexpr long FCNTL = __NR_fcntl64;
#else
inline constexpr long FCNTL = __NR_fcntl;
#endif

/// A pointer as a call's argument word.
inline long word(const void *pointer)
{
	return static_cast<long>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace gate_call

#endif
