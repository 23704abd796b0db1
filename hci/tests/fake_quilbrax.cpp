// A stand-in for the BIOS-services driver with what the CMOS tests need and
// a switch the real one lacks: the BIOS CMOS service (INT 15h E823h, the
// byte at service index i is i AND FFh) and the system id (E800h, system id
// 852) each answer or not, as the test sets with code 7F00h; the port
// requests reach the machine's ports, and after an index write the driver
// lets other callers run, as a busy machine would. INT 1Ah runs on the
// machine's BIOS as the real driver runs it, while its own PCI request is
// not served, so that the library reads PCI through the BIOS.
#include <cstring>

#include "bios_call.h"
#include "quilbrax_protocol.h"
#include "vmm.h"

using namespace vmm;
using namespace quilbrax;

namespace {

constexpr std::uint32_t kSetAnswers = 0x7F00;  // in: u32, bit 0 the CMOS service, bit 1 the system id
constexpr std::uint32_t kServiceAnswers = 1, kSystemIdAnswers = 2;
std::uint32_t g_answers = kServiceAnswers | kSystemIdAnswers;

bool IsIndexPort(std::uint16_t port) { return port == 0x70 || port == 0x820; }

std::uint32_t Int15(V86InterruptBlock& block) {
  const std::uint16_t ax = static_cast<std::uint16_t>(block.eax);
  block.eflags |= kCarryFlag;
  if (ax == 0xE800) {
    if (!(g_answers & kSystemIdAnswers)) return 50;
    block.ebx = 852;
    block.ecx = 0x064A;
    block.eflags &= ~kCarryFlag;
  } else if (ax == 0xE823 && (g_answers & kServiceAnswers)) {
    block.eax = (block.eax & ~0xFFu) | (block.ecx & 0xFF);
    block.eflags &= ~kCarryFlag;
  }
  return 0;
}

std::uint32_t Control(std::uint32_t message, ControlRegs& regs) {
  if (message != W32_DeviceIoControl) return 0;
  auto& p = *FromLinear<DIOCParams>(regs.esi);
  switch (p.dwIoControlCode) {
    case DIOC_OPEN:
    case DIOC_CLOSEHANDLE:
      return 0;
    case kSetAnswers:
      if (p.cbInBuffer < 4) return 87;
      std::memcpy(&g_answers, FromLinear<std::uint32_t>(p.lpvInBuffer), sizeof g_answers);
      return 0;
    case QUILBRAX_FN_INT15: {
      if (p.cbInBuffer < sizeof(V86InterruptBlock) || p.cbOutBuffer < sizeof(V86InterruptBlock)) return 87;
      V86InterruptBlock block;
      std::memcpy(&block, FromLinear<V86InterruptBlock>(p.lpvInBuffer), sizeof block);
      if (std::uint32_t error = Int15(block)) return error;
      std::memcpy(FromLinear<V86InterruptBlock>(p.lpvOutBuffer), &block, sizeof block);
      return 0;
    }
    case QUILBRAX_FN_INT1A: {
      if (p.cbInBuffer < sizeof(V86InterruptBlock) || p.cbOutBuffer < sizeof(V86InterruptBlock)) return 87;
      V86InterruptBlock block;
      std::memcpy(&block, FromLinear<V86InterruptBlock>(p.lpvInBuffer), sizeof block);
      bioscall::V86Call call{block.eax, block.ebx, block.ecx, block.edx, block.ds, block.es, block.edi, block.esi,
                             block.eflags, block.in_data, block.in_length, block.out_data, block.out_length};
      std::uint32_t error;
      {
        bioscall::Guard guard(bioscall::kLevelV86);
        error = bioscall::RunV86Interrupt(0x1A, call);
      }
      if (error != 0) return error;
      block.eax = call.eax, block.ebx = call.ebx, block.ecx = call.ecx, block.edx = call.edx, block.eflags = call.eflags;
      std::memcpy(FromLinear<V86InterruptBlock>(p.lpvOutBuffer), &block, sizeof block);
      return 0;
    }
    case QUILBRAX_FN_READ_PORT: {
      if (p.cbInBuffer < sizeof(PortReadRequest) || p.cbOutBuffer < 1) return 87;
      PortReadRequest request;
      std::memcpy(&request, FromLinear<PortReadRequest>(p.lpvInBuffer), sizeof request);
      *FromLinear<std::uint8_t>(p.lpvOutBuffer) = static_cast<std::uint8_t>(InPort(request.port, 1));
      if (p.lpcbBytesReturned != 0) *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = 1;
      return 0;
    }
    case QUILBRAX_FN_WRITE_PORT: {
      if (p.cbInBuffer < sizeof(PortWriteRequest)) return 87;
      PortWriteRequest request;
      std::memcpy(&request, FromLinear<PortWriteRequest>(p.lpvInBuffer), sizeof request);
      OutPort(request.port, 1, request.byte_value);
      if (IsIndexPort(request.port)) Time_Slice_Sleep(1);
      return 0;
    }
    default:
      return 50;
  }
}

}  // namespace

// Built twice: under its own name for the CMOS tests, and under the real
// driver's name where the library must open it as its main driver.
#ifdef FAKE_AS_QUILBRAX
VXD_DESCRIPTOR(QUILBRAX, "QUILBRAX", 1, 0, 0, 0x80000000, Control, nullptr, nullptr, nullptr);
#else
VXD_DESCRIPTOR(FAKEQBX, "FAKEQBX", 1, 0, 0, 0x80000000, Control, nullptr, nullptr, nullptr);
#endif
