// PCCARD and its Card Services, over the machine's PC Card sockets (the
// `pccard` section): clients register with a callback, hear card insertions
// and removals (`machine change pccardN present=...`) and read each card's
// information structure (CIS) tuple by tuple.
//
// Choices of this stand-in: PCCARD_Get_Version answers 0 on a machine
// without sockets; a registered client hears an insertion for every socket
// that holds a powered card, then client information (14h) and
// registration complete (82h); socket services updated (16h) comes with
// `machine change pccard socket_services updated`. A powered-off card
// answers CS_NO_CARD to tuple requests. A tuple whose length runs past the
// end of the CIS, and the end of a CIS without an end tuple, answer
// CS_NO_MORE_ITEMS: nothing is read past the structure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vmm {

inline constexpr std::uint32_t kPcCardDriverVersion = 0x0400;
std::uint32_t PCCARD_Get_Version();

using CS_RESULT = std::uint16_t;
inline constexpr CS_RESULT CS_SUCCESS = 0x00;
inline constexpr CS_RESULT CS_BAD_SOCKET = 0x0B;
inline constexpr CS_RESULT CS_NO_CARD = 0x14;
inline constexpr CS_RESULT CS_UNSUPPORTED_FUNCTION = 0x15;
inline constexpr CS_RESULT CS_BAD_ARG_LENGTH = 0x1B;
inline constexpr CS_RESULT CS_BAD_ARGS = 0x1C;
inline constexpr CS_RESULT CS_NO_MORE_ITEMS = 0x1F;
inline constexpr CS_RESULT CS_OUT_OF_RESOURCE = 0x20;
inline constexpr CS_RESULT CS_BAD_HANDLE = 0x21;

inline constexpr std::uint8_t CS_DeregisterClient = 0x02;
inline constexpr std::uint8_t CS_GetFirstTuple = 0x07;
inline constexpr std::uint8_t CS_GetNextTuple = 0x0A;
inline constexpr std::uint8_t CS_GetCardServicesInfo = 0x0B;
inline constexpr std::uint8_t CS_GetTupleData = 0x0D;
inline constexpr std::uint8_t CS_RegisterClient = 0x10;

inline constexpr std::uint16_t CSE_CARD_REMOVAL = 0x05;
inline constexpr std::uint16_t CSE_CLIENT_INFO = 0x14;
inline constexpr std::uint16_t CSE_SS_UPDATED = 0x16;
inline constexpr std::uint16_t CSE_CARD_INSERTION = 0x40;
inline constexpr std::uint16_t CSE_REGISTRATION_COMPLETE = 0x82;

// The event mask bit of card insertion and removal.
inline constexpr std::uint16_t CS_EVENT_CARD_DETECT = 0x0080;
inline constexpr std::uint8_t CISTPL_ANY = 0xFF;

#pragma pack(push, 1)
struct CsRegisterClientArgs {
    std::uint16_t attributes;
    std::uint16_t event_mask;
    std::uint32_t client_data[2];
    std::uint16_t version;
};
static_assert(sizeof(CsRegisterClientArgs) == 14 && offsetof(CsRegisterClientArgs, version) == 12);

struct CsCardServicesInfo {
    std::uint16_t info_length;
    char signature[2];  // "CS"
    std::uint16_t count;  // sockets
    std::uint16_t revision;
    std::uint16_t level;  // 0210h: release 2.10
    std::uint16_t vendor_offset;
    std::uint16_t vendor_length;
};
static_assert(sizeof(CsCardServicesInfo) == 14 && offsetof(CsCardServicesInfo, count) == 4);

struct CsTupleArgs {
    std::uint16_t socket;
    std::uint16_t attributes;
    std::uint8_t desired_tuple;
    std::uint8_t tuple_offset;  // GetTupleData: from which data byte
    std::uint16_t flags;
    std::uint32_t link_offset;  // where the next tuple starts
    std::uint32_t cis_offset;   // where this tuple starts
    std::uint8_t tuple_code;
    std::uint8_t tuple_link;
};
static_assert(sizeof(CsTupleArgs) == 18 && offsetof(CsTupleArgs, cis_offset) == 12);

// GetTupleData's arguments; the data follow them in the same buffer.
struct CsTupleDataArgs {
    CsTupleArgs tuple;
    std::uint16_t data_max;
    std::uint16_t data_length;
};
static_assert(sizeof(CsTupleDataArgs) == 22 && offsetof(CsTupleDataArgs, data_length) == 20);

// What a client answers to CSE_CLIENT_INFO.
struct CsClientInfo {
    std::uint16_t max_length;
    std::uint16_t info_length;
    std::uint16_t attributes;
    std::uint16_t revision;
    std::uint16_t level;
    std::uint16_t revision_date;
    std::uint16_t name_offset;
    std::uint16_t name_length;
    std::uint16_t vendor_offset;
    std::uint16_t vendor_length;
};
static_assert(sizeof(CsClientInfo) == 20 && offsetof(CsClientInfo, revision_date) == 10);
#pragma pack(pop)

// A client's callback, on a ring-0 thread: the event, its socket, the
// client's handle, the event's buffer (the CsClientInfo to fill for
// CSE_CLIENT_INFO, else null) and the client data it registered with.
using CsCallback = CS_RESULT (*)(std::uint16_t event, std::uint16_t socket, std::uint32_t handle, void* buffer,
                                 const std::uint32_t* client_data);

// RegisterClient: `pointer` the CsCallback, `args` the CsRegisterClientArgs;
// the handle comes back in *handle. DeregisterClient: *handle. The others:
// `args` their block of `arg_length` bytes.
CS_RESULT CardServices(std::uint8_t function, std::uint32_t* handle, void* pointer, std::uint16_t arg_length,
                       void* args);

}  // namespace vmm
