// QUILBRAX.VXD's start-up on firmware of every kind the maker shipped: the
// BIOS32 directory only in E0000h or with a bad checksum, a 32OS table
// without entries, no "$PnP", an SMBIOS entry point whose length byte says
// 1Eh; each seen through the requests that need what start-up found.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rom_protocol.h"
#include "server_machine.h"

namespace {

using quilbrax_test::Server;
using namespace quilbrax;

// The default machine's BIOS section with some keys added.
std::string Bios(const std::string& extra, const char* family_bytes = "[0x54, 0x06, 0x02]",
                 const char* system_id = "0x0850", int rom_kb = 256) {
    return std::string("bios:\n  vendor: Varnel\n  version: 686T2 v1.10\n  date: \"03/15/99\"\n  family: 686T2\n"
                       "  system_id: ") +
           system_id + "\n  id_byte1: 0x06\n  id_byte2: 0x4A\n  family_bytes: " + family_bytes +
           "\n  rom_size_kb: " + std::to_string(rom_kb) + "\n  protection_mask: 0x38\n  protection_state: 0x10\n" +
           extra;
}

constexpr char kDesktop[] = "chassis:\n  type: mini_tower\n  lock: false\n  maker: Varnel\n";

bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The 32-bit service's AH for E843h through 80002058h (87h: no service).
int ServiceAh(Server& s) {
    Bios32CallBlock call{};
    call.eax = 0xE843;
    Server::Answer a = s.Ask(IOCTL_QUILBRAX_CALL_BIOS32, Server::Bytes(call), 40);
    if (a.error != 0) return -1;
    std::uint32_t eax;
    std::memcpy(&eax, a.out.data(), 4);
    return static_cast<int>((eax >> 8) & 0xFF);
}

}  // namespace

TEST(Startup, FindsTheDirectoryWhereverTheFirmwarePutIt) {
    struct Row {
        const char* name;
        std::string overrides;
        bool low_search, bad_sum;
        int service_ah;  // 00h the service answers, 87h none found
        DWORD erb;       // the "$ERB" address request: 0 found, 5 not
    };
    const Row rows[] = {
        {"in F0000h", Bios(""), false, false, 0x00, 0},
        {"only in E0000h", Bios("  bios32: e0000\n"), true, false, 0x00, 0},
        {"bad checksum", Bios("  bios32: bad_checksum\n"), true, true, 0x87, 5},
        {"no 32OS entries", Bios("  os_table_entries: false\n"), false, false, 0x00, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_machine::Options o;
        o.overrides = row.overrides;
        Server s(false, o);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE) << GetLastError();
        EXPECT_EQ(ServiceAh(s), row.service_ah);
        EXPECT_EQ(s.Ask(IOCTL_QUILBRAX_GET_ERB_ADDRESS, {}, 4).error, row.erb);
        // The information table: from the 32OS table, or by its own search.
        Server::Answer sit = s.Ask(IOCTL_QUILBRAX_GET_SIT_ADDRESS, {}, 4);
        ASSERT_EQ(sit.error, 0u);
        std::uint32_t address;
        std::memcpy(&address, sit.out.data(), 4);
        PhysicalMemoryRequest q{address, 4};
        Server::Answer head = s.Ask(IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY, Server::Bytes(q), 4);
        EXPECT_EQ(std::string(head.out.begin(), head.out.end()), "!SIT");
        CloseHandle(s.h);
        s.h = INVALID_HANDLE_VALUE;
        const std::vector<std::string> log = s.Log("QUILBRAX.VXD: ");
        EXPECT_TRUE(Has(log, "QUILBRAX.VXD: [Search] _32_ in F0000h"));
        EXPECT_EQ(Has(log, "QUILBRAX.VXD: [Search] _32_ in E0000h"), row.low_search);
        EXPECT_EQ(Has(log, "QUILBRAX.VXD: 32-bit BIOS services entry FAILED CHECKSUM"), row.bad_sum);
    }
}

TEST(Startup, EdidPlugAndPlayAndTheSmbiosEntryFollowTheFirmware) {
    std::uint8_t edid[128];
    {
        // No DDC area listed, and the ROM's "Y" and 4 turn EDID reading off.
        testing_machine::Options o;
        o.overrides = Bios("  os_table_entries: false\n  pnp: false\n", "[0x59, 0x04, 0x02]");
        Server s(false, o);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(s.Ask(IOCTL_QUILBRAX_READ_EDID, {}, sizeof edid).error, 8u);
        EXPECT_EQ(s.Ask(IOCTL_QUILBRAX_CALL_PM_BIOS, Server::Bytes(PnpBiosCallFrame{}), 8).error, 1u);
    }
    {
        // No DDC area listed on another ROM: there is nothing to read.
        testing_machine::Options o;
        o.overrides = Bios("  os_table_entries: false\n");
        Server s(false, o);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(s.Ask(IOCTL_QUILBRAX_READ_EDID, {}, sizeof edid).error, 5u);
    }
    for (int length : {0x1F, 0x1E}) {
        SCOPED_TRACE(length);
        testing_machine::Options o;
        o.overrides = "smbios:\n  present: true\n  entry_length: " + std::to_string(length) + "\n";
        Server s(false, o);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        // Found either way, and copied as 1Fh bytes.
        Server::Answer entry = s.Ask(IOCTL_QUILBRAX_GET_SMBIOS_ENTRY, {}, 64);
        ASSERT_EQ(entry.error, 0u);
        EXPECT_EQ(entry.bytes, 0x1Fu);
        EXPECT_EQ(entry.out[5], length);
    }
}

TEST(Startup, MachineKindsChooseTheirRomAndStoreAccess) {
    {
        // A desktop with neither a ROM-image service nor a part the driver
        // knows (a 512 KB part, a system id not of its kind): no ROM method.
        testing_machine::Options o;
        o.overrides = Bios("  rom_image_service: false\n", "[0x54, 0x06, 0x02]", "0x0850", 512) + kDesktop;
        Server s(false, o);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        RomSizeRequest size{0xEE, 0};
        DWORD bytes = 0;
        EXPECT_FALSE(DeviceIoControl(s.h, IOCTL_ROM_SIZE, nullptr, 0, &size, sizeof size, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), 20u);
        EXPECT_EQ(size.status, 0xEE);
    }
    {
        // A locked notebook chassis is still a portable: its protection
        // comes from the firmware's protection states.
        testing_machine::Options o;
        o.overrides = Bios("  rom_write_protected: true\n") +
                      "chassis:\n  type: notebook\n  lock: true\n  maker: Varnel\n";
        Server s(false, o);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        RomSizeRequest protection{0xEE, 0};
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(s.h, IOCTL_ROM_PROTECTION, nullptr, 0, &protection, sizeof protection, &bytes,
                                    nullptr));
        EXPECT_EQ(+protection.value, 1u);
    }
    {
        // System ids 304h-388h keep the store at CMOS service index 64.
        testing_machine::Options o;
        o.overrides = Bios("", "[0x54, 0x06, 0x02]", "0x0304");
        Server s(false, o);
        ASSERT_NE(s.h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(s.Ask(IOCTL_QUILBRAX_WRITE_NVRAM, Server::Bytes(NvramWriteRequest{5, 0, 0x77}), 0).error, 0u);
        // Byte 5 of the store, through its own ports.
        EXPECT_EQ(s.Ask(IOCTL_QUILBRAX_WRITE_PORT, Server::Bytes(PortWriteRequest{0x820, 0, 1, 0, 1, 0}), 0).error, 0u);
        Server::Answer byte = s.Ask(IOCTL_QUILBRAX_READ_PORT, Server::Bytes(PortReadRequest{0x801, 0, 1}), 1);
        ASSERT_EQ(byte.error, 0u);
        EXPECT_EQ(byte.out[0], 0x77);
    }
}
