// The machine-check driver's protocol: its control codes and the block its
// processor request answers, shared by the library, the Windows 9x driver
// and the stand-in for the maker's NT driver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvorex {

// Windows 9x; on Windows NT the maker's own driver "\\.\HALVOREX" answers the
// processor request in the same form.
inline constexpr char kDevicePath9x[] = "\\\\.\\HALVOREX.VXD";
inline constexpr char kDevicePathNt[] = "\\\\.\\HALVOREX";

enum ControlCode : uint32_t {
  IOCTL_HALVOREX_GET_CPU_INFO = 0x80002000u,             // u32 processor index in, CpuInfoBlock out
  IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT = 0x80002008u,  // u32 driver-side event in, u32 previous out
};

enum CpuInfoStatus : uint16_t {
  kNotMonitored = 1,
  kBelowThreshold = 2,
  kThresholdReached = 3,
};

#pragma pack(push, 1)
struct CpuInfoBlock {
  uint32_t supported;   // machine checks can be polled (1/0)
  uint32_t monitoring;  // (1/0)
  uint16_t status;      // CpuInfoStatus
  uint16_t poll_interval;  // seconds
  uint16_t window_length;  // poll intervals
  uint16_t window_errors;  // intervals with errors in the window
  uint16_t threshold;
  uint16_t total_errors;  // intervals with errors since start
  uint16_t polled;        // intervals polled, low word
  // Signature high, signature low, then the high and low words of EDX and
  // ECX of CPUID leaf 3 (zero without the serial-number feature).
  uint16_t serial[6];
};
#pragma pack(pop)
static_assert(sizeof(CpuInfoBlock) == 34);
static_assert(offsetof(CpuInfoBlock, monitoring) == 4);
static_assert(offsetof(CpuInfoBlock, status) == 8);
static_assert(offsetof(CpuInfoBlock, poll_interval) == 10);
static_assert(offsetof(CpuInfoBlock, window_length) == 12);
static_assert(offsetof(CpuInfoBlock, window_errors) == 14);
static_assert(offsetof(CpuInfoBlock, threshold) == 16);
static_assert(offsetof(CpuInfoBlock, total_errors) == 18);
static_assert(offsetof(CpuInfoBlock, polled) == 20);
static_assert(offsetof(CpuInfoBlock, serial) == 22);

}  // namespace halvorex
