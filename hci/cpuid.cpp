/*
 * Wraps the CPUID leaves in small getters that all go through Run, which fills four registers in
 * the order EAX, EBX, ECX, EDX. Run zeroes them first, so the getters that ignore its result never
 * return uninitialized values.
 */
#include "cpuid.h"

#include <cstring>

#include "win32_cpuid.h"

namespace {

bool Run(DWORD leaf, DWORD regs[4]) {
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  // The machine's answer for the processor this thread is pinned to (see
  // the header): the one place the library meets the instruction.
  return CpuidOfThisProcessor(leaf, regs) != FALSE;
}

}  // namespace

bool IsCpuidSupported() {
  DWORD regs[4];
  return Run(0, regs);
}

bool QueryCpuid(DWORD leaf, DWORD* eax, DWORD* ebx, DWORD* ecx, DWORD* edx) {
  DWORD regs[4];
  if (!Run(leaf, regs)) return false;
  if (eax != nullptr) *eax = regs[0];
  if (ebx != nullptr) *ebx = regs[1];
  if (ecx != nullptr) *ecx = regs[2];
  if (edx != nullptr) *edx = regs[3];
  return true;
}

DWORD GetCpuidVendor(char vendor[13]) {
  DWORD regs[4];
  std::memset(vendor, 0, 13);
  if (!Run(0, regs)) return 0;
  // The name is spread over EBX, EDX and ECX in that order, hence the indices 1, 3, 2.
  std::memcpy(vendor, &regs[1], 4);
  std::memcpy(vendor + 4, &regs[3], 4);
  std::memcpy(vendor + 8, &regs[2], 4);
  return regs[0];
}

DWORD GetCpuidSignature() {
  DWORD regs[4];
  Run(1, regs);
  return regs[0];
}

DWORD GetCpuidFeatures() {
  DWORD regs[4];
  Run(1, regs);
  return regs[3];
}

BYTE GetCpuidCacheDescriptorCount() {
  DWORD regs[4];
  Run(2, regs);
  return static_cast<BYTE>(regs[0]);
}

void GetCpuidCacheDescriptors(DWORD out[4]) {
  DWORD regs[4];
  Run(2, regs);
  // The low byte is the count that GetCpuidCacheDescriptorCount returns; left in place, it would
  // pass for a cache descriptor.
  regs[0] &= ~0xFFu;
  for (int i = 0; i < 4; ++i) out[i] = (regs[i] & 0x80000000u) == 0 ? regs[i] : 0;
}

void GetCpuidSerialNumber(DWORD* low, DWORD* high) {
  DWORD regs[4];
  Run(3, regs);
  *low = regs[2];
  *high = regs[3];
}

DWORD GetCpuidMaxExtendedLeaf() {
  DWORD regs[4];
  Run(0x80000000u, regs);
  return regs[0];
}

void GetCpuidBrandString(char brand[49]) {
  std::memset(brand, 0, 49);
  // Three leaves of 16 bytes fill 48 characters, and the cleared byte 48 ends the string.
  for (DWORD i = 0; i < 3; ++i) {
    DWORD regs[4];
    Run(0x80000002u + i, regs);
    std::memcpy(brand + 16 * i, regs, 16);
  }
}
