// The PC Card driver's request protocol: its control codes, its information
// block and its results (0 done; 1 a missing or short buffer; 16 a socket
// past the sockets; 17 no card; 18 a power state it does not know; 19 the
// configuration manager failed). An unknown code does nothing and answers 0.
//
// Power states of the slot request: 2 on, 3 off.
//
// Blocks are wire formats: byte-packed, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace gravelun {

inline constexpr char kDevicePath[] = "\\\\.\\GRAVELUN";
inline constexpr char kModulePrefix[] = "GRAVELUN.VXD: ";

enum ControlCode : std::uint32_t {
    GRAVELUNVXD_GET_VERSION = 1,
    GRAVELUNVXD_GET_CS_VERSION = 2,
    GRAVELUNVXD_GET_PCCARD_INFO = 3,
    GRAVELUNVXD_SET_SLOT_POWER = 4,
};

inline constexpr std::uint16_t kVersion = 0x0095;

inline constexpr std::uint32_t kResultDone = 0;
inline constexpr std::uint32_t kResultBadBuffer = 1;
inline constexpr std::uint32_t kResultBadSocket = 16;
inline constexpr std::uint32_t kResultNoCard = 17;
inline constexpr std::uint32_t kResultBadState = 18;
inline constexpr std::uint32_t kResultConfigFailed = 19;

inline constexpr std::uint8_t kPowerOn = 2;
inline constexpr std::uint8_t kPowerOff = 3;

inline constexpr std::uint8_t kStateInserted = 2;
inline constexpr std::uint8_t kStateNoCard = 3;
inline constexpr std::uint8_t kNoFunction = 0xFF;

inline constexpr int kSockets = 4;
inline constexpr std::size_t kTextSize = 80;
inline constexpr std::size_t kPathSize = 256;

#pragma pack(push, 1)
struct PcCardSocketInfo {
    char card_name[kTextSize];  // manufacturer, " - ", the function names and " Device"
    char product[kTextSize];
    char serial[kTextSize];     // empty: no source is read
    char asset_tag[kTextSize];  // empty likewise
    std::uint8_t function;      // the first FUNCID code; kNoFunction none
    char path[kPathSize];       // "HKEY_LOCAL_MACHINE\ENUM\" and the node's device id
};
static_assert(sizeof(PcCardSocketInfo) == 577);
static_assert(offsetof(PcCardSocketInfo, function) == 320 && offsetof(PcCardSocketInfo, path) == 321);

struct PcCardInfoBlock {
    std::uint8_t sockets;  // from Card Services
    std::uint8_t pad[3];
    std::uint32_t present[kSockets];  // 1 a card is in
    std::uint8_t state[kSockets];     // kStateInserted or kStateNoCard
    PcCardSocketInfo socket[kSockets];
};
static_assert(sizeof(PcCardInfoBlock) == 2332);
static_assert(offsetof(PcCardInfoBlock, present) == 4 && offsetof(PcCardInfoBlock, state) == 20);
static_assert(offsetof(PcCardInfoBlock, socket) == 24);

struct SlotPowerRequest {
    std::uint8_t socket;
    std::uint8_t state;  // kPowerOn or kPowerOff
};
static_assert(sizeof(SlotPowerRequest) == 2);
#pragma pack(pop)

}  // namespace gravelun
