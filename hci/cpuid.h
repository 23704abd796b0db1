// The CPUID instruction and the EFLAGS.ID test, each run on the processor
// the calling thread runs on. Every use of the instruction in the library
// goes through here: on this platform the machine answers for the simulated
// processor the thread's affinity mask picks, since the instruction itself
// would answer the host's processor.
#pragma once

#include <windows.h>

#include <cstdint>

// Whether the EFLAGS.ID bit (bit 21) can be toggled, that is CPUID exists.
bool IsCpuidSupported();
// Any leaf into the outputs given (NULL outputs are skipped); false without CPUID.
bool QueryCpuid(DWORD leaf, DWORD* eax, DWORD* ebx, DWORD* ecx, DWORD* edx);
// Leaf 0: the 12 vendor characters from EBX, EDX, ECX and a zero; answers
// the highest standard leaf (0 without CPUID, `vendor` then empty).
DWORD GetCpuidVendor(char vendor[13]);
DWORD GetCpuidSignature();  // leaf 1 EAX
DWORD GetCpuidFeatures();   // leaf 1 EDX
BYTE GetCpuidCacheDescriptorCount();  // leaf 2 AL
// Leaf 2's four registers, AL cleared, each stored only when its bit 31 is
// clear (else 0).
void GetCpuidCacheDescriptors(DWORD regs[4]);
void GetCpuidSerialNumber(DWORD* low, DWORD* high);  // leaf 3 ECX, EDX
DWORD GetCpuidMaxExtendedLeaf();                      // leaf 80000000h EAX
// Leaves 80000002h-80000004h: 48 characters and a zero.
void GetCpuidBrandString(char brand[49]);
