// The BIOS-services protocol as both of its servers answer it: QUILBRAX.VXD
// on Windows 98 and the maker's NT driver "\\.\VRNClntMgmt". Hostile
// lengths to every code from a process of the machine, and the requests
// the library sends on either system answered alike.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quilbrax_protocol.h"
#include "rom_protocol.h"
#include "test_machine.h"
#include "server_machine.h"

namespace {

using namespace quilbrax;
using quilbrax_test::Server;

constexpr DWORD kMaxBuffer = 60 * 1024;

template <class T>
std::vector<std::uint8_t> Bytes(const T& v, std::size_t extra = 0) {
    return Server::Bytes(v, extra);
}

std::vector<DWORD> EveryCode() {
    std::vector<DWORD> codes;
    for (DWORD code = 1; code <= 16; ++code) codes.push_back(code);
    for (DWORD code = 0x80002000; code <= 0x80002168; code += 4) codes.push_back(code);
    for (DWORD code = kRomRequestFirst; code <= kRomRequestLast; ++code) codes.push_back(code);
    return codes;
}

// Blocks of every shape, all bytes FFh (every length field FFFFFFFFh, every
// address unreachable), and no buffers behind sizes: nothing ends the
// machine, and no answer counts more bytes than the output holds.
void SweepEveryCode(Server& s) {
    struct Shape {
        const char* name;
        DWORD in, out;
        bool buffers;
    };
    const Shape shapes[] = {{"small", 64, 64, true},        {"exact blocks", 52, 52, true},
                            {"ROM blocks", 0, 15, true},    {"no buffers", 64, 64, false},
                            {"largest", kMaxBuffer, kMaxBuffer, true}};
    for (DWORD code : EveryCode()) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(::testing::Message() << std::hex << code << " " << shape.name);
            std::vector<std::uint8_t> in(shape.in, 0xFF), out(shape.out, 0xFF);
            DWORD bytes = 0;
            DeviceIoControl(s.h, code, shape.buffers && shape.in ? in.data() : nullptr, shape.in,
                            shape.buffers ? out.data() : nullptr, shape.out, &bytes, nullptr);
            EXPECT_LE(bytes, shape.buffers ? shape.out : 0u);
            ASSERT_TRUE(s.Answers());
        }
    }
}

// Requests whose length fields name more than any buffer holds: each refused.
struct Hostile {
    const char* name;
    DWORD code;
    std::vector<std::uint8_t> in;
    DWORD out;
    DWORD driver, nt;  // the error each server answers; 0: not one of its requests
};

std::vector<Hostile> HostileRequests() {
    Bios32CallBlock in_long{}, out_long{}, ex_long{}, ex_out_long{}, ex_over{};
    in_long.in_length = 0xFFFFFFFF;
    out_long.out_length = 0xFFFFFFFF;
    ex_long.in_length = 0xFFFFFFFF;
    ex_out_long.out_length = 0xFFFFFFFF;
    ex_over.in_length = kBios32ExDataLimit + 1;
    V86InterruptBlock v86_in{}, v86_out{};
    v86_in.eax = v86_out.eax = 0xE819;
    v86_in.in_data = v86_out.out_data = 0x00401000;
    v86_in.in_length = v86_out.out_length = 0xFFFFFFFF;
    SelectorRequest selector{0xF0000, 0xFFFFFFFF, 0x12, 16, kSelectorBasePhysical, 0, 0};
    PciRoutingRequest routing{kPciRouting, 0xFFFF, 0x1000, 0};
    return {
        {"memory", IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY, Bytes(PhysicalMemoryRequest{0xF0000, 0xFFFFFFFF}), 64, 87, 87},
        {"CMOS", IOCTL_QUILBRAX_READ_CMOS, Bytes(ByteRangeRequest{0, 0xFFFFFFFF}), 64, 8, 8},
        {"store", IOCTL_QUILBRAX_READ_NVRAM, Bytes(ByteRangeRequest{0, 0xFFFFFFFF}), 64, 8, 8},
        {"32-bit service in", IOCTL_QUILBRAX_CALL_BIOS32, Bytes(in_long, 16), 64, 8, 8},
        {"32-bit service out", IOCTL_QUILBRAX_CALL_BIOS32, Bytes(out_long, 16), 64, 8, 8},
        {"32-bit service, addresses, in", IOCTL_QUILBRAX_CALL_BIOS32_EX, Bytes(ex_long), 40, 87, 87},
        {"32-bit service, addresses, out", IOCTL_QUILBRAX_CALL_BIOS32_EX, Bytes(ex_out_long), 40, 87, 87},
        {"32-bit service, addresses, 64 KB + 1", IOCTL_QUILBRAX_CALL_BIOS32_EX, Bytes(ex_over), 40, 87, 87},
        {"INT 15h in-data", QUILBRAX_FN_INT15, Bytes(v86_in), 52, 8, 0},
        {"INT 15h out-data", QUILBRAX_FN_INT15, Bytes(v86_out), 52, 8, 0},
        {"selector", IOCTL_QUILBRAX_ALLOC_SELECTOR, Bytes(selector), 20, 87, 87},
        {"routing table", IOCTL_QUILBRAX_PCI_BIOS, Bytes(routing), 3, 87, 87},
        {"ROM read", IOCTL_ROM_READ, {}, 0, 87, 50},
        {"ROM write", IOCTL_ROM_WRITE, {}, 0, 87, 50},
        {"setting area", IOCTL_ROM_READ_ERB, {}, 0, 87, 50},
        {"record list", IOCTL_ROM_RECORD_LIST, {}, 0, 55, 487},
        {"record", IOCTL_ROM_READ_RECORD, {}, 0, 55, 487},
    };
}

// The ROM requests' block is the output buffer.
std::vector<std::uint8_t> RomBlock(DWORD code) {
    RomReadRequest rom_read{0xEE, 0xFFFFFFFF, 0x1000, 0};
    RomWriteRequest rom_write{0xEE, 0x1000, 0xFFFFFFFF, 0, 0};
    RomBufferRequest buffer{0xEE, 0x1000, 0xFFFFFFFF};
    RomRecordRequest record{0xEE, 0x0101, 0x1000, 0xFFFFFFFF};
    switch (code) {
    case IOCTL_ROM_READ: return Bytes(rom_read);
    case IOCTL_ROM_WRITE: return Bytes(rom_write);
    case IOCTL_ROM_READ_ERB:
    case IOCTL_ROM_RECORD_LIST: return Bytes(buffer);
    default: return Bytes(record);
    }
}

void RefuseHostileLengths(Server& s, bool nt) {
    for (const Hostile& row : HostileRequests()) {
        const DWORD expected = nt ? row.nt : row.driver;
        if (expected == 0) continue;
        SCOPED_TRACE(row.name);
        const bool rom = IsRomRequest(row.code);
        std::vector<std::uint8_t> block = rom ? RomBlock(row.code) : std::vector<std::uint8_t>{};
        DWORD bytes = 0xDEAD;
        std::vector<std::uint8_t> in = row.in, out(row.out, 0xA5);
        BOOL ok = rom ? DeviceIoControl(s.h, row.code, nullptr, 0, block.data(), static_cast<DWORD>(block.size()),
                                        &bytes, nullptr)
                      : DeviceIoControl(s.h, row.code, in.data(), static_cast<DWORD>(in.size()),
                                        out.empty() ? nullptr : out.data(), row.out, &bytes, nullptr);
        EXPECT_FALSE(ok);
        EXPECT_EQ(GetLastError(), expected);
        EXPECT_EQ(bytes, 0u);
        ASSERT_TRUE(s.Answers());
    }
}

}  // namespace

TEST(HostileLengths, TheDriverRefusesThemAndTheMachineAnswersAfterEveryCode) {
    Server s(false);
    ASSERT_NE(s.h, INVALID_HANDLE_VALUE) << GetLastError();
    RefuseHostileLengths(s, false);
    SweepEveryCode(s);
}

TEST(HostileLengths, TheNtDriverRefusesThemAndTheMachineAnswersAfterEveryCode) {
    Server s(true);
    ASSERT_NE(s.h, INVALID_HANDLE_VALUE) << GetLastError();
    RefuseHostileLengths(s, true);
    SweepEveryCode(s);
}

// The requests both servers serve give the same answers on the same
// hardware: the PCI request in all its forms and the 32-bit service.
TEST(OneProtocol, BothServersAnswerTheSameForms) {
    auto ask_all = [](Server& s) {
        std::vector<Server::Answer> answers;
        std::uint8_t table[256];
        std::memset(table, 0xCC, sizeof table);
        PciRoutingRequest routing{kPciRouting, sizeof table, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table)), 0};
        PciRoutingRequest short_routing{kPciRouting, 16, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(table)), 0};
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, {0x01, 0, 0, 0}, 8));
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, {0x0A, 0, 9 << 0, 0x10}, 5));
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, {0x09, 0, 0x1F, 0x00}, 5));  // no device there
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, {0x71, 0, 9, 0x10, 0, 0, 0, 0}, 5));
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, {kPciRouting}, 5));
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, {kPciRouting}, 5 + 256));
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, Bytes(routing), 3));
        answers.push_back({0, 0, {}, std::vector<std::uint8_t>(table, table + sizeof table)});
        answers.push_back(s.Ask(IOCTL_QUILBRAX_PCI_BIOS, Bytes(short_routing), 3));
        // The 32-bit service: the serial number comes back behind the block,
        // the whole output counted, EDI in both the ESI and EDI slots.
        Bios32CallBlock call{};
        call.eax = 0xE819;
        call.out_length = 32;
        answers.push_back(s.Ask(IOCTL_QUILBRAX_CALL_BIOS32, Bytes(call), 40 + 48, 0xEE));
        const Server::Answer& bios32 = answers.back();
        std::uint32_t esi = 0, edi = 1;
        std::memcpy(&esi, bios32.out.data() + 16, 4);
        std::memcpy(&edi, bios32.out.data() + 20, 4);
        EXPECT_EQ(esi, edi);
        return answers;
    };
    std::vector<Server::Answer> driver, nt;
    {
        Server s(false);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        driver = ask_all(s);
    }
    {
        Server s(true);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        nt = ask_all(s);
    }
    // The ESI and EDI slots of the 32-bit service name each server's own data area.
    for (auto* answers : {&driver, &nt}) std::fill_n(answers->back().out.begin() + 16, 8, 0);
    ASSERT_EQ(driver.size(), nt.size());
    for (std::size_t i = 0; i < driver.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(driver[i].error, nt[i].error);
        EXPECT_EQ(driver[i].bytes, nt[i].bytes);
        EXPECT_EQ(driver[i].in, nt[i].in);
        EXPECT_EQ(driver[i].out, nt[i].out);
    }
    // What the answers say, once.
    EXPECT_EQ(driver[0].out[0], 1);                              // present
    EXPECT_EQ(driver[4].error, 31u);                             // no room: the size needed comes back
    const std::uint16_t needed = static_cast<std::uint16_t>(driver[4].out[3] | driver[4].out[4] << 8);
    EXPECT_EQ(driver[5].bytes, 5u + needed);
    EXPECT_EQ(driver[6].error, 0u);
    EXPECT_EQ(driver[6].in[1] | driver[6].in[2] << 8, needed);  // the size, back in the request
    EXPECT_EQ(driver[8].error, 31u);
    const Server::Answer& bios32 = driver.back();
    EXPECT_EQ(bios32.bytes, 40u + 48);
    EXPECT_NE(std::string(bios32.out.begin() + 40, bios32.out.end()).find("8J29CPX40012"), std::string::npos);
}

// The setting records on Windows NT, as the security settings read them.
TEST(OneProtocol, TheNtDriverServesTheSettingRecords) {
    Server s(true);
    ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
    RomBufferRequest size{0xEE, 0, 0};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(s.h, IOCTL_ROM_RECORD_LIST_SIZE, nullptr, 0, &size, sizeof size, &bytes, nullptr))
        << GetLastError();
    EXPECT_EQ(bytes, sizeof size);
    const std::uint32_t length = size.length;
    ASSERT_EQ(length, 4u + 8 * 9);  // the names block and eight settings

    std::vector<std::uint8_t> list(length, 0xCC);
    RomBufferRequest copy{0xEE, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(list.data())), length};
    ASSERT_TRUE(DeviceIoControl(s.h, IOCTL_ROM_RECORD_LIST, nullptr, 0, &copy, sizeof copy, &bytes, nullptr));
    RomRecordListEntry names;
    std::memcpy(&names, list.data() + 4, sizeof names);

    RomRecordInfo info{};
    RomRecordRequest q{0xEE, names.id, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&info)), sizeof info};
    ASSERT_TRUE(DeviceIoControl(s.h, IOCTL_ROM_RECORD_INFO, nullptr, 0, &q, sizeof q, &bytes, nullptr));
    EXPECT_EQ(+info.first_word, 5);  // the names block
    EXPECT_EQ(+info.size, +names.size);

    std::vector<std::uint8_t> data(names.size, 0);
    q = {0xEE, names.id, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data.data())), names.size - 1};
    EXPECT_FALSE(DeviceIoControl(s.h, IOCTL_ROM_READ_RECORD, nullptr, 0, &q, sizeof q, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), 87u);
    EXPECT_EQ(q.status, ROM_BAD_PARAMETER);
    q.length = names.size;
    ASSERT_TRUE(DeviceIoControl(s.h, IOCTL_ROM_READ_RECORD, nullptr, 0, &q, sizeof q, &bytes, nullptr));
    EXPECT_EQ(+q.length, +names.size);
    EXPECT_NE(std::string(data.begin(), data.end()).find("Cover Lock"), std::string::npos);

    // The other ROM requests are not this driver's.
    RomSizeRequest rom{0xEE, 0};
    EXPECT_FALSE(DeviceIoControl(s.h, IOCTL_ROM_SIZE, nullptr, 0, &rom, sizeof rom, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), 50u);
    EXPECT_EQ(rom.status, ROM_NOT_SERVED);
}
