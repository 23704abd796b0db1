// How the stand-in of the maker's ISA/EISA configuration library
// (vrnisa.dll) reaches the machine's boards: the device "\\.\VRNISA",
// served by the machine server on Windows NT, answers one slot and
// function per request. The boards are the device nodes with a slot of
// their own (`isa_slot`, `isa_function`: ISA and EISA boards) and the Plug
// and Play ISA and EISA nodes without one (ids "ISAPNP\", "EISA\"), which
// take the free slots 1, 2, ... in tree order with function 0; a board
// that is not started answers nothing. The device, its code and its blocks
// are the stand-in's own choice: the system relies only on the library's
// exports.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isa_service {

inline constexpr char kDevicePath[] = "\\\\.\\VRNISA";
inline constexpr char kDeviceName[] = "VRNISA";
inline constexpr std::uint32_t kQueryBoard = 0x80003300u;

#pragma pack(push, 1)
struct Query {
    std::uint32_t slot, function;
};

// The record is the library's board record: the 213 bytes of the
// resources in the configuration manager's layout, then the description.
struct Answer {
    std::uint8_t served;  // 0: no board there; nothing else is set
    std::uint8_t record[341];
};
#pragma pack(pop)
static_assert(sizeof(Query) == 8);
static_assert(sizeof(Answer) == 342);
static_assert(offsetof(Answer, record) == 1);

// Where the record's parts lie.
inline constexpr std::size_t kMemoryCount = 0, kMemoryBase = 2, kMemoryLength = 38, kMemoryAttributes = 74;
inline constexpr std::size_t kIoCount = 92, kIoBase = 94, kIoLength = 134;
inline constexpr std::size_t kIrqCount = 174, kIrq = 176, kDmaCount = 190, kDma = 192, kDescription = 213;

}  // namespace isa_service
