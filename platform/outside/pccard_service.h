// How the stand-ins of the maker's PC Card library (VRNPCCRD.DLL) and slot
// library (VRNCI.DLL) reach the machine's PC Card sockets: the device
// "\\.\VRNPCSKT", served by the machine server on both platforms, answers
// one socket's state per request and powers a socket's card off or on. The
// device, its codes and its blocks are the stand-ins' own choice: the system
// relies only on the libraries' exports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pccard_service {

inline constexpr char kDevicePath[] = "\\\\.\\VRNPCSKT";
inline constexpr char kDeviceName[] = "VRNPCSKT";
inline constexpr std::uint32_t kQuerySocket = 0x80003200u;
inline constexpr std::uint32_t kSetPower = 0x80003204u;

#pragma pack(push, 1)
struct Query {
    std::uint8_t socket;
};

struct Answer {
    std::uint8_t served;  // 0: no such socket; nothing else is set
    std::uint8_t card_present;
    std::uint8_t powered;
    std::uint8_t thermal;
    std::uint8_t socket_type;
    std::uint8_t system_slot;
    std::uint16_t width;
    // Zero-terminated within their width; one byte wider than the longest
    // text the description takes.
    char manufacturer[81];
    char product[81];
    char serial[81];
    char asset_tag[81];
    char location[41];
    char device_data[256];
};
static_assert(sizeof(Answer) == 8 + 4 * 81 + 41 + 256);
static_assert(offsetof(Answer, width) == 6 && offsetof(Answer, manufacturer) == 8);

struct PowerRequest {
    std::uint8_t socket;
    std::uint8_t on;  // 1 power on, 0 power off
};

enum PowerResult : std::uint8_t {
    kPowerDone = 0,
    kPowerNoCard = 1,
    kPowerNoSocket = 2,
};
#pragma pack(pop)

}  // namespace pccard_service
