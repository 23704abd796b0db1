// QUILBRAX.VXD through DeviceIoControl from processes of a Windows 98 test
// machine (the default portable), with the answers checked against its
// simulated firmware.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilbrax_fixture.h"

using namespace quilbrax_test;

namespace {

V86InterruptBlock Int15(std::uint32_t eax) {
    V86InterruptBlock b{};
    b.eax = eax;
    return b;
}

}  // namespace

TEST_F(Quilbrax, LoadsOnOpenWritesItsTextsAndLeavesWithTheLastHandle) {
    EXPECT_EQ(Call(0x8000205Cu, nullptr, 0, nullptr, 0), 50u);
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    // Gone with the delete-on-close handle: a plain open finds nothing.
    EXPECT_EQ(CreateFileA("\\\\.\\QUILBRAX", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    std::vector<std::string> expected = {
        "QUILBRAX.VXD: [Search] _32_ in F0000h",
        "QUILBRAX.VXD: [Control] WIN32 DEVIOCTL #8000205Ch <- Unknown Function",
        "QUILBRAX.VXD: [Release] Bios32CleanUp-> Virtual CLM Address",
        "QUILBRAX.VXD: [Release] Bios32CleanUp-> Virtual DDC Extension",
        "QUILBRAX.VXD: [Release] Bios32CleanUp-> Virtual SIT Address",
    };
    EXPECT_EQ(Log("QUILBRAX.VXD: "), expected);
}

TEST_F(Quilbrax, FindsTheFirmwareStructures) {
    // The BIOS information table, as the 32OS table names it.
    std::uint32_t sit = 0;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_GET_SIT_ADDRESS, nullptr, 0, &sit, 4), 0u);
    auto head = Physical(sit, 4);
    EXPECT_EQ(std::string(head.begin(), head.end()), "!SIT");
    // The SIT pointer by INT 15h E807h: offset in the high word, segment in the low.
    std::uint32_t pointer = 0;
    ASSERT_EQ(Call(QUILBRAX_FN_GET_SIT_POINTER, nullptr, 0, &pointer, 4), 0u);
    EXPECT_EQ((pointer & 0xFFFF) * 16 + (pointer >> 16), sit);

    // The SMBIOS entry point: a copy of the one in memory, 1Fh bytes for length 1Eh.
    std::uint8_t entry[64] = {};
    DWORD bytes = 0;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_GET_SMBIOS_ENTRY, nullptr, 0, entry, sizeof entry, &bytes), 0u);
    EXPECT_EQ(std::memcmp(entry, "_SM_", 4), 0);
    EXPECT_EQ(bytes, entry[5] == 0x1E ? 0x1Fu : entry[5]);
    EXPECT_EQ(Call(IOCTL_QUILBRAX_GET_SMBIOS_ENTRY, nullptr, 0, nullptr, 0), 87u);

    // The "$ERB" area is mapped where every process reads it.
    std::uint32_t erb = 0;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_GET_ERB_ADDRESS, nullptr, 0, &erb, 4), 0u);
    EXPECT_NE(erb, 0u);

    // The system id, both numbers.
    std::uint16_t id = 0;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_GET_SYSTEM_ID, nullptr, 0, &id, 2, &bytes), 0u);
    EXPECT_EQ(id, 0x0850);
    EXPECT_EQ(bytes, 2u);
    EXPECT_EQ(Call(QUILBRAX_FN_GET_SYSTEM_ID, nullptr, 0, &id, 1), 122u);

    // The processor answer goes into the input, with no output at all.
    std::uint32_t processor[3] = {0x11111111, 7, 7};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_GET_PROCESSOR_INFO, processor, 12, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(bytes, 12u);
    EXPECT_EQ(processor[0], 0x11111111u);
    EXPECT_LE(processor[1], 1u);
    EXPECT_EQ(processor[2] & ~0xFF0u, 0u);
    EXPECT_NE(processor[2], 0u);
    EXPECT_EQ(Call(IOCTL_QUILBRAX_GET_PROCESSOR_INFO, processor, 11, nullptr, 0), 50u);

    // The EDID of the display, read over DDC into the firmware's "$DDC"
    // area, with the interrupt vectors left as they were.
    const std::vector<std::uint8_t> vectors = Physical(0, 0x400);
    std::uint8_t edid[130];
    std::memset(edid, 0xCC, sizeof edid);
    EXPECT_EQ(Call(IOCTL_QUILBRAX_READ_EDID, nullptr, 0, edid, 127), 8u);
    ASSERT_EQ(Call(IOCTL_QUILBRAX_READ_EDID, nullptr, 0, edid, sizeof edid, &bytes), 0u);
    EXPECT_EQ(bytes, 128u);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    EXPECT_EQ(std::memcmp(edid, header, 8), 0);
    std::uint8_t sum = 0;
    for (int i = 0; i < 128; ++i) sum = static_cast<std::uint8_t>(sum + edid[i]);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(edid[128], 0xCC);
    EXPECT_EQ(Physical(0, 0x400), vectors);
}

TEST_F(Quilbrax, SizeRulesAnswerBeforeAnythingIsTouched) {
    struct Row {
        const char* name;
        DWORD code;
        DWORD in_size, out_size;
        DWORD error;
    };
    const Row rows[] = {
        {"INT 15h, output 51", QUILBRAX_FN_INT15, 52, 51, 122},
        {"INT 15h, output 53", QUILBRAX_FN_INT15, 52, 53, 87},
        {"INT 15h, input 51", QUILBRAX_FN_INT15, 51, 52, 122},
        {"map, empty input", QUILBRAX_FN_MAP_PHYSICAL, 0, 4, 87},
        {"map, input 3", QUILBRAX_FN_MAP_PHYSICAL, 3, 4, 87},
        {"map, output 3", QUILBRAX_FN_MAP_PHYSICAL, 4, 3, 122},
        {"describe, output 4", QUILBRAX_FN_MAP_PHYSICAL, 20, 4, 122},
        {"SIT pointer, output 3", QUILBRAX_FN_GET_SIT_POINTER, 0, 3, 122},
        {"CMOS command, input 3", QUILBRAX_FN_CMOS_COMMAND, 3, 4, 122},
        {"CMOS command, output 5", QUILBRAX_FN_CMOS_COMMAND, 4, 5, 87},
        {"selector, input 19", IOCTL_QUILBRAX_ALLOC_SELECTOR, 19, 20, 122},
        {"selector, output 21", IOCTL_QUILBRAX_ALLOC_SELECTOR, 20, 21, 87},
        {"BIOS entry, output 33", IOCTL_QUILBRAX_BIOS_INT_CALL, 34, 33, 122},
        {"Plug and Play, input 9", IOCTL_QUILBRAX_CALL_PM_BIOS, 9, 8, 87},
        {"read port, input 5", IOCTL_QUILBRAX_READ_PORT, 5, 2, 87},
        {"write port, input 9", IOCTL_QUILBRAX_WRITE_PORT, 9, 0, 87},
        {"read memory, input 7", IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY, 7, 16, 87},
        {"CMOS read, input 4", IOCTL_QUILBRAX_READ_CMOS, 4, 16, 8},
        {"store write, input 4", IOCTL_QUILBRAX_WRITE_NVRAM, 4, 0, 8},
        {"32-bit service, input 39", IOCTL_QUILBRAX_CALL_BIOS32, 39, 64, 8},
        {"find driver, input 25", QUILBRAX_FN_FIND_VXD, 25, 42, 87},
        {"not served", 0x8000205Cu, 0, 0, 50},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> in(row.in_size + 1, 0), out(row.out_size + 16, 0xA5);
        DWORD bytes = 0;
        EXPECT_EQ(Call(row.code, row.in_size ? in.data() : nullptr, row.in_size, row.out_size ? out.data() : nullptr,
                       row.out_size, &bytes),
                  row.error);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(out, std::vector<std::uint8_t>(row.out_size + 16, 0xA5));
    }
}

TEST_F(Quilbrax, RealModeInterruptsCarryTheCallersData) {
    // INT 15h E819h writes the serial number at DS:SI: the in-data.
    char serial[32];
    std::memset(serial, '#', sizeof serial);
    V86InterruptBlock in = Int15(0xE819), out{};
    in.in_data = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(serial));
    in.in_length = sizeof serial;
    DWORD bytes = 0;
    ASSERT_EQ(Call(QUILBRAX_FN_INT15, &in, sizeof in, &out, sizeof out, &bytes), 0u);
    EXPECT_EQ(bytes, 52u);
    EXPECT_EQ(out.eflags & kCarryFlag, 0u);
    EXPECT_EQ(out.eax & 0xFF00, 0u);
    EXPECT_EQ(serial[0], 12);
    EXPECT_EQ(std::string(serial + 1, 12), "8J29CPX40012");
    EXPECT_EQ(out.in_data, in.in_data);

    struct Refusal {
        const char* name;
        DWORD code;
        std::uint32_t eax;
        DWORD error;
    };
    for (const Refusal& row : {Refusal{"E200h", QUILBRAX_FN_INT15, 0xE200, 50},
                               Refusal{"E0h", QUILBRAX_FN_INT15, 0xE000, 50},
                               Refusal{"E1h", QUILBRAX_FN_INT15, 0xE105, 50},
                               Refusal{"INT 16h F5h", QUILBRAX_FN_INT16, 0xF500, 22}}) {
        SCOPED_TRACE(row.name);
        V86InterruptBlock q = Int15(row.eax);
        EXPECT_EQ(Call(row.code, &q, sizeof q, &out, sizeof out, &bytes), row.error);
        EXPECT_EQ(bytes, 0u);
    }

    // Out-data the translation area cannot hold: 8, and the caller's bytes stay.
    std::vector<char> big(40000, 'x');
    V86InterruptBlock q = Int15(0xE819);
    q.in_data = in.in_data;
    q.in_length = sizeof serial;
    q.out_data = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(big.data()));
    q.out_length = static_cast<std::uint32_t>(big.size());
    std::memset(serial, '#', sizeof serial);
    EXPECT_EQ(Call(QUILBRAX_FN_INT15, &q, sizeof q, &out, sizeof out), 8u);
    EXPECT_EQ(serial[0], '#');
    EXPECT_EQ(big[0], 'x');

    // An in-data pointer the caller cannot reach.
    q = Int15(0xE819);
    q.in_data = 0x1000;
    q.in_length = 32;
    EXPECT_EQ(Call(QUILBRAX_FN_INT15, &q, sizeof q, &out, sizeof out), 87u);
}

TEST_F(Quilbrax, ProtectedModeCallsPutThePicMaskBack) {
    const std::uint8_t mask = InByte(0x21);
    OutByte(0x21, 0xB8);
    // Every protected-mode entry runs alone in the system, with IRQs 0-7 masked.
    int entries = std::stoi(FirmwareEntry()["entries"]);
    auto entered_guarded = [&](const char* call) {
        SCOPED_TRACE(call);
        std::map<std::string, std::string> entry = FirmwareEntry();
        EXPECT_GT(std::stoi(entry["entries"]), entries);
        entries = std::stoi(entry["entries"]);
        EXPECT_EQ(entry["pic-mask"], "FF");
        EXPECT_EQ(entry["critical-section"], "yes");
        return entry;
    };

    // INT 15h through its fixed entry, INT 1Ah through its vector.
    BiosIntCallBlock in{}, out{};
    in.eax = 0xE800;
    in.interrupt = 0x15;
    DWORD bytes = 0;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_BIOS_INT_CALL, &in, sizeof in, &out, sizeof out, &bytes), 0u);
    EXPECT_EQ(bytes, 34u);
    EXPECT_EQ(out.ebx & 0xFFFF, 0x0850u);
    EXPECT_EQ(entered_guarded("INT 15h")["stack"], "clear");  // the private stack, cleared for the call
    EXPECT_EQ(InByte(0x21), 0xB8);
    // INT 1Ah has no fixed entry: its offset comes from the interrupt vector.
    auto vector = Physical(0x1A * 4, 4);
    in = {};
    in.eax = 0xB101;
    in.interrupt = 0x1A;
    ASSERT_EQ(Call(QUILBRAX_FN_BIOS_INT_CALL, &in, sizeof in, &out, sizeof out), 0u);
    EXPECT_EQ(vector[0], 0x6E);  // F000:FE6Eh, the firmware's own vector
    EXPECT_EQ(vector[1], 0xFE);
    EXPECT_EQ(out.edx, 0x20494350u);  // "PCI "
    EXPECT_NE(out.eax, kBiosFaultedEax);
    EXPECT_EQ(entered_guarded("INT 1Ah")["stack"], "clear");
    EXPECT_EQ(InByte(0x21), 0xB8);

    // The 32-bit service, with data behind the block.
    std::uint8_t block[48] = {}, answer[48] = {};
    Bios32CallBlock call{};
    call.eax = 0xE843;
    std::memcpy(block, &call, sizeof call);
    ASSERT_EQ(Call(IOCTL_QUILBRAX_CALL_BIOS32, block, 40, answer, 40, &bytes), 0u);
    EXPECT_EQ(bytes, 40u);
    std::uint32_t flags;
    std::memcpy(&flags, answer + 28, 4);
    EXPECT_EQ(flags & kCarryFlag, 0u);
    EXPECT_EQ(entered_guarded("32-bit service")["interrupts"], "off");
    std::uint8_t control = 0xFF;
    EXPECT_EQ(Call(IOCTL_QUILBRAX_QUERY_E843, nullptr, 0, &control, 1, &bytes), 0u);
    EXPECT_EQ(InByte(0x21), 0xB8);

    OutByte(0x21, mask);
}

TEST_F(Quilbrax, PlugAndPlayBiosListsTheDeviceNodes) {
    // The answers go to physical 98000h through a selector of the caller's.
    constexpr std::uint32_t kArea = 0x98000;
    SelectorRequest request{kArea, 0xFFF, 0x12, 16, kSelectorBasePhysical, 0, 0}, area{};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_ALLOC_SELECTOR, &request, sizeof request, &area, sizeof area), 0u);
    auto call = [&](std::uint16_t function, PnpBiosCallFrame* answered = nullptr) {
        PnpBiosCallFrame frame{{function, 0, area.selector, 0}}, back{};
        DWORD bytes = 0;
        DWORD error = Call(IOCTL_QUILBRAX_CALL_PM_BIOS, &frame, sizeof frame, &back, sizeof back, &bytes);
        EXPECT_EQ(bytes, 8u);  // the frame comes back whatever the BIOS answered
        if (answered) *answered = back;
        return error;
    };
    // Function 0: the number of nodes and the largest node's size.
    PnpBiosCallFrame back{};
    ASSERT_EQ(call(0, &back), 0u);
    EXPECT_NE(+back.words[3], 0);  // the BIOS data selector the driver put in
    std::map<std::string, std::string> entry = FirmwareEntry();
    EXPECT_EQ(entry["pic-mask"], "FF");
    EXPECT_EQ(entry["critical-section"], "yes");
    const std::vector<std::uint8_t> count = Physical(kArea, 3);
    ASSERT_GE(count[0], 5);
    const std::uint16_t largest = static_cast<std::uint16_t>(count[1] | count[2] << 8);
    // Function 1 from node 0 on, each answer naming the next: as many nodes
    // as function 0 said, the first the system board (PNP0C01).
    std::uint8_t node = 0;
    int seen = 0;
    std::vector<std::uint8_t> first;
    while (node != 0xFF && seen <= count[0]) {
        // The node number at the area's first byte (mapped here too), then ask.
        *reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(area.linear_base)) = node;
        ASSERT_EQ(call(1), 0u) << int(node);
        std::vector<std::uint8_t> answer = Physical(kArea, 1 + largest);
        const std::uint16_t size = static_cast<std::uint16_t>(answer[1] | answer[2] << 8);
        EXPECT_LE(size, largest);
        EXPECT_EQ(answer[3], node);  // its handle
        if (seen == 0) first = answer;
        node = answer[0];
        ++seen;
    }
    EXPECT_EQ(seen, count[0]);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + 4, first.begin() + 8),
              (std::vector<std::uint8_t>{0x41, 0xD0, 0x0C, 0x01}));
    // A node past the last, and a function the BIOS does not serve.
    *reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(area.linear_base)) = count[0];
    EXPECT_EQ(call(1), 50u);
    EXPECT_EQ(call(0x7F), 50u);
    EXPECT_EQ(Call(IOCTL_QUILBRAX_FREE_SELECTOR, &area, sizeof area, &request, sizeof request), 0u);
}

TEST_F(Quilbrax, MapsMemoryAndHandsOutSelectorsOnlyItsOwnerFrees) {
    // A real-mode segment maps its physical address, readable right here.
    std::uint16_t segment = 0xF000;
    std::uint32_t linear = 0;
    DWORD bytes = 0;
    ASSERT_EQ(Call(QUILBRAX_FN_MAP_PHYSICAL, &segment, 2, &linear, 4, &bytes), 0u);
    EXPECT_EQ(bytes, 4u);
    auto rom = Physical(0xFFFF0, 16);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(static_cast<std::uintptr_t>(linear) + 0xFFF0), rom.data(), 16), 0);

    SelectorRequest request{0xF0000, 0xFFFF, 0x12, 16, kSelectorBasePhysical, 0, 0}, answer{};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_ALLOC_SELECTOR, &request, sizeof request, &answer, sizeof answer, &bytes), 0u);
    EXPECT_EQ(bytes, 20u);
    ASSERT_NE(answer.selector, 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(static_cast<std::uintptr_t>(answer.linear_base) + 0xFFF0),
                          rom.data(), 16),
              0);

    // Code 2 with a selector request describes it.
    SelectorRequest described{};
    SelectorRequest name{};
    name.selector = answer.selector;
    ASSERT_EQ(Call(QUILBRAX_FN_MAP_PHYSICAL, &name, sizeof name, &described, sizeof described, &bytes), 0u);
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(described.base, 0xF0000u);
    EXPECT_EQ(described.limit, 0xFFFFu);
    EXPECT_EQ(described.type, 0x12);
    EXPECT_EQ(described.linear_base, answer.linear_base);

    // Another process cannot free it, nor anyone a selector the driver never gave out.
    char arg[16];
    std::snprintf(arg, sizeof arg, "%x", answer.selector);
    EXPECT_EQ(RunHelper(std::string("free-selector ") + arg), 87u);
    SelectorRequest system{};
    system.selector = 0x08;
    EXPECT_EQ(Call(IOCTL_QUILBRAX_FREE_SELECTOR, &system, sizeof system, &described, sizeof described), 87u);
    EXPECT_EQ(Call(QUILBRAX_FN_FREE_SELECTOR, &answer, sizeof answer, &described, sizeof described), 0u);
    EXPECT_EQ(Call(QUILBRAX_FN_FREE_SELECTOR, &answer, sizeof answer, &described, sizeof described), 87u);

    // A process that ends holding a selector leaves nothing in the GDT.
    DWORD left = RunHelper("alloc-selector E0000");
    ASSERT_GT(left, 0u);
    ASSERT_LT(left, 0x10000u);
    name.selector = static_cast<std::uint16_t>(left);
    EXPECT_EQ(Call(QUILBRAX_FN_MAP_PHYSICAL, &name, sizeof name, &described, sizeof described), 87u);
}

TEST_F(Quilbrax, ReadsCmosTheStoreAndPortsWithinTheirBounds) {
    // CMOS through the driver equals CMOS through the ports.
    ByteRangeRequest range{0x10, 4};
    std::uint8_t bytes4[4] = {};
    DWORD bytes = 0;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_READ_CMOS, &range, sizeof range, bytes4, 4, &bytes), 0u);
    EXPECT_EQ(bytes, 4u);
    for (int i = 0; i < 4; ++i) {
        OutByte(0x70, static_cast<std::uint8_t>(0x10 + i));
        EXPECT_EQ(InByte(0x71), bytes4[i]) << i;
    }
    // A range past index 7Fh stops there.
    std::uint8_t tail[16];
    range = {0x78, 16};
    EXPECT_EQ(Call(IOCTL_QUILBRAX_READ_CMOS, &range, sizeof range, tail, 16, &bytes), 5u);
    EXPECT_EQ(bytes, 8u);
    EXPECT_EQ(Call(IOCTL_QUILBRAX_READ_CMOS, &range, sizeof range, tail, 15), 8u);

    // The store: a write reads back; a range the service refuses stops short.
    NvramWriteRequest write{5, 0, 0x5A};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_WRITE_NVRAM, &write, sizeof write, nullptr, 0), 0u);
    range = {5, 1};
    std::uint8_t value = 0;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_READ_NVRAM, &range, sizeof range, &value, 1), 0u);
    EXPECT_EQ(value, 0x5A);
    range = {120, 16};
    EXPECT_EQ(Call(IOCTL_QUILBRAX_READ_NVRAM, &range, sizeof range, tail, 16, &bytes), 5u);
    EXPECT_EQ(bytes, 8u);

    // A word written with size 2: to 70h, the index and its CMOS byte.
    PortWriteRequest word{0x70, 0, 2, 0x5A40, 0x99, 0};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_WRITE_PORT, &word, sizeof word, nullptr, 0), 0u);
    range = {0x40, 1};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_READ_CMOS, &range, sizeof range, &value, 1), 0u);
    EXPECT_EQ(value, 0x5A);
    PortReadRequest odd{0x71, 0, 3};
    EXPECT_EQ(Call(IOCTL_QUILBRAX_READ_PORT, &odd, sizeof odd, &value, 1, &bytes), 0u);
    EXPECT_EQ(bytes, 0u);
}

TEST_F(Quilbrax, CmosCommandAnswersItsParametersOrTheFirmwaresRefusal) {
    // The parameters go to CMOS 72h-74h and come back from there.
    CmosCommandBlock command{0x01, {0x11, 0x22, 0x33}}, answer{0xEE, {0xEE, 0xEE, 0xEE}};
    DWORD bytes = 0;
    ASSERT_EQ(Call(QUILBRAX_FN_CMOS_COMMAND, &command, sizeof command, &answer, sizeof answer, &bytes), 0u);
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(answer.data[0], 0x11);
    EXPECT_EQ(answer.data[2], 0x33);
    OutByte(0x70, 0x73);
    EXPECT_EQ(InByte(0x71), 0x22);
    // A command the firmware refuses: 22, and the output as it was.
    CmosCommandBlock refused{0x80, {1, 2, 3}}, untouched{0xEE, {0xEE, 0xEE, 0xEE}};
    EXPECT_EQ(Call(QUILBRAX_FN_CMOS_COMMAND, &refused, sizeof refused, &untouched, sizeof untouched, &bytes), 22u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(untouched.data[1], 0xEE);
}

TEST_F(Quilbrax, GivesBackEverythingItTookWhenItUnloads) {
    HANDLE peer = CreateFileA("\\\\.\\QBXPEER.VXD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(peer, INVALID_HANDLE_VALUE) << GetLastError();
    auto counts = [&] {
        std::uint32_t c[5] = {};
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(peer, 0x102, nullptr, 0, c, sizeof c, &bytes, nullptr));
        return std::vector<std::uint32_t>(c, c + 5);  // mappings, pages, heap blocks, selectors, locked pages
    };
    CloseHandle(h_);
    const std::vector<std::uint32_t> unloaded = counts();
    h_ = CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE,
                     nullptr);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    EXPECT_NE(counts(), unloaded);  // start-up took its mappings, selectors and stack
    // Requests that take and give back, and a selector left to the exit.
    SelectorRequest request{0xF0000, 0xFFFF, 0x12, 16, kSelectorBasePhysical, 0, 0}, answer{};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_ALLOC_SELECTOR, &request, sizeof request, &answer, sizeof answer), 0u);
    std::uint8_t table[5 + 256];
    std::uint8_t routing = kPciRouting;
    Call(IOCTL_QUILBRAX_PCI_BIOS, &routing, 1, table, sizeof table);
    std::uint16_t segment = 0xF000;
    std::uint32_t linear = 0;
    ASSERT_EQ(Call(QUILBRAX_FN_MAP_PHYSICAL, &segment, 2, &linear, 4), 0u);
    BiosIntCallBlock in{}, out{};
    in.eax = 0xE800;
    in.interrupt = 0x15;
    ASSERT_EQ(Call(IOCTL_QUILBRAX_BIOS_INT_CALL, &in, sizeof in, &out, sizeof out), 0u);
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    std::vector<std::uint32_t> after = counts();
    // Code 2's mapping is the caller's to keep, as on the real system.
    EXPECT_EQ(after[0], unloaded[0] + 1);
    after[0] = unloaded[0];
    EXPECT_EQ(after, unloaded);
    CloseHandle(peer);
}

TEST_F(Quilbrax, PciRequestsAndTheSizeProbe) {
    std::uint8_t present[8] = {};
    std::uint8_t q[8] = {0x01, 0, 0, 0};
    ASSERT_EQ(Call(IOCTL_QUILBRAX_PCI_BIOS, q, 8, present, 8), 0u);
    std::uint32_t flag;
    std::memcpy(&flag, present, 4);
    EXPECT_EQ(flag, 1u);

    // Device 9's first BAR: 4 KB at F4000000h.
    auto read = [&](std::uint8_t function, std::uint8_t reg, std::uint32_t& value) {
        std::uint8_t request[8] = {function, 0, 9, reg};
        std::uint8_t answer[5] = {};
        DWORD error = Call(QUILBRAX_FN_PCI_BIOS, request, 8, answer, 5);
        std::memcpy(&value, answer + 1, 4);
        return error == 0 ? answer[0] : 0xFF;
    };
    std::uint32_t value = 0;
    EXPECT_EQ(read(0x09, 0x00, value), 0);
    EXPECT_EQ(value, 0x8086u);
    EXPECT_EQ(read(0x71, 0x10, value), 0);
    EXPECT_EQ(value, 0xFFFFF000u);
    EXPECT_EQ(read(0x0A, 0x10, value), 0);
    EXPECT_EQ(value, 0xF4000000u);

    std::uint8_t bad[8] = {0x02, 0, 0, 0};
    std::uint8_t answer[8];
    EXPECT_EQ(Call(IOCTL_QUILBRAX_PCI_BIOS, bad, 8, answer, 8), 87u);
}

TEST_F(Quilbrax, ListsLoadedDriversByName) {
    FindVxdRequest q{};
    std::memcpy(q.file_name, "quilbrax.vxd", 12);
    FindVxdAnswer answers[2] = {};
    DWORD bytes = 0;
    ASSERT_EQ(Call(QUILBRAX_FN_FIND_VXD, &q, sizeof q, answers, sizeof answers, &bytes), 0u);
    ASSERT_EQ(bytes, 42u);
    EXPECT_EQ(std::string(answers[0].module_name, 8), "QUILBRAX");
    EXPECT_EQ(answers[0].version, 0x011E);
    EXPECT_EQ(Call(QUILBRAX_FN_FIND_VXD, &q, sizeof q, answers, 41, &bytes), 122u);
    EXPECT_EQ(bytes, 0u);

    // Three drivers loaded, and the network adapter's the platform lists:
    // room for two gives the first two and 122.
    std::filesystem::create_symlink(OTHER_DRIVER, machine().dir() + "/C/WINDOWS/SYSTEM/TESTVXD.VXD");
    HANDLE peers[2];
    int i = 0;
    for (const char* name : {"\\\\.\\QBXPEER.VXD", "\\\\.\\TESTVXD.VXD"}) {
        peers[i] = CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(peers[i++], INVALID_HANDLE_VALUE) << name << " " << GetLastError();
    }
    // By device id alone: this driver's only.
    FindVxdRequest by_id{};
    by_id.device_id = 0x3E2A;
    FindVxdAnswer many[16] = {};
    ASSERT_EQ(Call(QUILBRAX_FN_FIND_VXD, &by_id, sizeof by_id, many, sizeof many, &bytes), 0u);
    ASSERT_EQ(bytes, 42u);
    EXPECT_EQ(std::string(many[0].module_name, 8), "QUILBRAX");
    FindVxdRequest any{};
    ASSERT_EQ(Call(QUILBRAX_FN_FIND_VXD, &any, sizeof any, many, sizeof many, &bytes), 0u);
    ASSERT_EQ(bytes, 4 * 42u);
    FindVxdAnswer two[3] = {};
    std::memset(&two[2], 0xA5, sizeof two[2]);
    EXPECT_EQ(Call(QUILBRAX_FN_FIND_VXD, &any, sizeof any, two, 2 * 42, &bytes), 122u);
    EXPECT_EQ(bytes, 2 * 42u);
    EXPECT_EQ(std::memcmp(two, many, 2 * 42), 0);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(&two[2])[0], 0xA5);
    for (HANDLE peer : peers) CloseHandle(peer);
}

TEST_F(Quilbrax, OpensThePicPortsOnlyWhileLoaded) {
    HANDLE peer = CreateFileA("\\\\.\\QBXPEER.VXD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(peer, INVALID_HANDLE_VALUE) << GetLastError();
    auto map_byte = [&] {
        std::uint8_t byte = 0;
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(peer, 0x101, nullptr, 0, &byte, 1, &bytes, nullptr));
        return byte;
    };
    EXPECT_EQ(map_byte() & 0x03, 0);  // ports 20h and 21h reach the BIOS
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    EXPECT_EQ(map_byte() & 0x03, 0x03);  // and trap again once the driver is gone
    CloseHandle(peer);
}

TEST_F(Quilbrax, DirectedMessageRunsTheSameRequestsForAnotherDriver) {
    HANDLE peer = CreateFileA("\\\\.\\QBXPEER.VXD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(peer, INVALID_HANDLE_VALUE) << GetLastError();
    // Sends one request through the peer: its result, bytes and answer.
    auto directed = [&](std::uint32_t code, std::uint16_t ds, const void* request, std::uint16_t in_size,
                        std::uint16_t out_size, std::vector<std::uint8_t>& answer) {
        std::vector<std::uint8_t> in(8 + in_size), out(8 + out_size);
        std::memcpy(in.data(), &code, 4);
        std::memcpy(in.data() + 4, &ds, 2);
        std::memcpy(in.data() + 6, &out_size, 2);
        if (in_size) std::memcpy(in.data() + 8, request, in_size);
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(peer, 0x100, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                    static_cast<DWORD>(out.size()), &bytes, nullptr));
        std::uint32_t result, returned;
        std::memcpy(&result, out.data(), 4);
        std::memcpy(&returned, out.data() + 4, 4);
        answer.assign(out.begin() + 8, out.begin() + 8 + std::min<std::uint32_t>(returned, out_size));
        return result;
    };
    std::vector<std::uint8_t> answer;
    // A ring-0 caller without a ring-3 data selector: the system id answers nothing.
    EXPECT_EQ(directed(IOCTL_QUILBRAX_GET_SYSTEM_ID, 0, nullptr, 0, 2, answer), 0u);
    EXPECT_TRUE(answer.empty());

    // The BIOS entry call, as the BIOS extension driver makes it.
    BiosIntCallBlock call{};
    call.eax = 0xE800;
    call.interrupt = 0x15;
    ASSERT_EQ(directed(QUILBRAX_FN_BIOS_INT_CALL, 0, &call, sizeof call, sizeof call, answer), 0u);
    ASSERT_EQ(answer.size(), sizeof call);
    BiosIntCallBlock back;
    std::memcpy(&back, answer.data(), sizeof back);
    EXPECT_EQ(back.ebx & 0xFFFF, 0x0850u);

    // Ring 0's own data selector never reaches nested execution.
    V86InterruptBlock v86 = Int15(0xE801);
    EXPECT_EQ(directed(QUILBRAX_FN_INT15, 0x10, &v86, sizeof v86, sizeof v86, answer), 87u);
    EXPECT_EQ(directed(QUILBRAX_FN_INT15, 0, &v86, sizeof v86, sizeof v86, answer), 87u);
    EXPECT_EQ(directed(0x8000205Cu, 0, nullptr, 0, 0, answer), 50u);
    CloseHandle(peer);
}
