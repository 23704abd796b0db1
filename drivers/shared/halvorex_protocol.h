// The machine-check driver's control codes, sent by the library.
#pragma once

#include <cstdint>

namespace halvorex {

// Windows 9x; on Windows NT the maker's own driver "\\.\HALVOREX" answers the
// processor request in the same form.
inline constexpr char kDevicePath9x[] = "\\\\.\\HALVOREX.VXD";
inline constexpr char kDevicePathNt[] = "\\\\.\\HALVOREX";

enum ControlCode : uint32_t {
  IOCTL_HALVOREX_GET_CPU_INFO = 0x80002000u,             // u32 processor index in
  IOCTL_HALVOREX_REGISTER_VXD_POLL_EVENT = 0x80002008u,  // u32 driver-side event in, u32 previous out
};

}  // namespace halvorex
