// The CPUID instruction of the processor the calling thread runs on: a call
// of this platform's own, which the real API does not have. On the real
// platform a program runs the instruction itself; here the instruction
// would answer the host's processor, so the machine answers for the
// simulated processor that the thread's affinity mask picks (the lowest
// one in the mask).
#pragma once

#include "windows.h"

WIN32_BEGIN_DECLS

// FALSE when the processor has no CPUID (the EFLAGS.ID bit cannot be
// toggled); else TRUE with EAX, EBX, ECX, EDX of the leaf in regs[0..3].
WIN32_EXPORT BOOL WINAPI CpuidOfThisProcessor(DWORD dwLeaf, DWORD regs[4]);

WIN32_END_DECLS
