// The device-node and mouse driver on a Windows 98 machine, opened as the
// library opens it: its refusals, a node's information through the
// configuration manager, and the mouse data as the machine's mouse changes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "protocol.h"
#include "test_machine.h"
#include "wexpod_protocol.h"

namespace {

using namespace wexpod;
using testing_machine::TestMachine;

// A device id of 125 characters (the request holds at most 127): its key
// "Enum\..." has 130.
const std::string kLongId = "ROOT\\" + std::string(115, 'L') + "\\0000";

// Beside the default machine's nodes: one present but not started, one
// without resources, one with a long id.
const std::string kNodes = R"(
devnodes:
  - {name: idle, device_id: 'ISAPNP\ABC1234\0', class: MEDIA, parent: isa, status: not_started, problem: 24,
     io: [{base: 0x220, end: 0x22F}], irq: [{number: 5}]}
  - {name: bare, device_id: 'Root\*PNP0C02\0000', class: System, parent: board}
  - {name: long, device_id: ')" + kLongId + R"(', class: System, parent: board, io: [{base: 0x480, end: 0x48F}]}
)";

// Every test gets a fresh machine with its own driver handle, so device changes made by one test
// cannot reach the next. Devnode() and Mouse() fill their output with 0xEE before the request,
// which lets a test tell a zero the driver wrote from a byte it never touched.
class WexpodTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing_machine::Options options;
        options.personality = "windows98";
        options.virtual_clock = true;
        options.overrides = kNodes;
        machine_ = std::make_unique<TestMachine>(options);
        const std::string windows = machine_->dir() + "/C/WINDOWS";
        std::filesystem::create_directories(windows + "/SYSTEM");
        // The file and the device= line that names it have to be there before the first open. A
        // device= line under [386Enh] is how Windows 9x loads a VxD at start-up, so the open below
        // needs no delete-on-close flag.
        std::filesystem::create_symlink(WEXPOD_FILE, windows + "/SYSTEM/WEXPOD.VXD");
        std::ofstream(windows + "/SYSTEM.INI") << "[386Enh]\r\ndevice=WEXPOD.VXD\r\n";
        // No read or write access is asked for; device control requests are all the handle is used
        // for.
        driver_ = CreateFileA(kDevicePath, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(driver_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // Runs before machine_ is destroyed, so the handle is closed while its machine still
        // exists.
        if (driver_ != INVALID_HANDLE_VALUE) CloseHandle(driver_);
    }

    // The driver's result (0 when DeviceIoControl succeeded).
    DWORD Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned = nullptr) {
        DWORD bytes = 0;
        if (DeviceIoControl(driver_, code, const_cast<void*>(in), in_size, out, out_size, &bytes, nullptr)) {
            if (returned) *returned = bytes;
            return 0;
        }
        // The count is handed out on failure as well. No system call comes between the request and
        // GetLastError(), so the error is still that of the request.
        if (returned) *returned = bytes;
        return GetLastError();
    }
    DWORD Devnode(const std::string& id, DevnodeInfoBlock& block, DWORD* returned = nullptr) {
        DevnodeInfoRequest request{};
        // Copies the closing zero along when it fits. kLongId has 5 + 115 + 5 = 125 characters, so
        // 126 bytes are copied; an id that is too long is cut to the field and loses its zero.
        std::memcpy(request.device_id, id.c_str(), std::min(id.size() + 1, sizeof request.device_id));
        std::memset(&block, 0xEE, sizeof block);
        return Call(IOCTL_WEXPOD_GET_DEVNODE_INFO, &request, sizeof request, &block, sizeof block, returned);
    }
    MouseInfoBlock Mouse() {
        MouseInfoBlock block;
        std::memset(&block, 0xEE, sizeof block);
        // An ASSERT cannot be used in a function that returns a value, so a failed request is
        // recorded here and the block still goes back, with its 0xEE bytes.
        EXPECT_EQ(Call(IOCTL_WEXPOD_GET_MOUSE_INFO, nullptr, 0, &block, sizeof block), 0u);
        return block;
    }
    void Change(const std::string& device, const std::string& key, const std::string& value) {
        // An empty string means the change was accepted. A failed ASSERT leaves only this helper,
        // and the test goes on after it.
        ASSERT_EQ(machine_->ChangeDevice(device, key, value), "");
    }

    std::unique_ptr<TestMachine> machine_;
    HANDLE driver_ = INVALID_HANDLE_VALUE;
};

// Most rows spoil one thing in a request that would otherwise be served. The expected values
// separate the stages: 3 for the driver's own checks, 13 when the node is not located, 19 when it
// is found but not started, 50 for a code outside the driver's switch.
TEST_F(WexpodTest, RefusesWhatItCannotServe) {
    struct Case {
        const char* what;
        DWORD code;
        DWORD in_size, out_size;
        bool no_in;
        std::uint32_t reserved;
        const char* id;  // null: 128 characters without a zero
        DWORD result;
    } const cases[] = {
        {"input one byte short", IOCTL_WEXPOD_GET_DEVNODE_INFO, 131, 349, false, 0, "BIOS\\*PNP0501\\0000", 3},
        {"input one byte long", IOCTL_WEXPOD_GET_DEVNODE_INFO, 133, 349, false, 0, "BIOS\\*PNP0501\\0000", 3},
        {"no input", IOCTL_WEXPOD_GET_DEVNODE_INFO, 132, 349, true, 0, "BIOS\\*PNP0501\\0000", 3},
        {"output one byte short", IOCTL_WEXPOD_GET_DEVNODE_INFO, 132, 348, false, 0, "BIOS\\*PNP0501\\0000", 3},
        {"output one byte long", IOCTL_WEXPOD_GET_DEVNODE_INFO, 132, 350, false, 0, "BIOS\\*PNP0501\\0000", 3},
        {"reserved not zero", IOCTL_WEXPOD_GET_DEVNODE_INFO, 132, 349, false, 1, "BIOS\\*PNP0501\\0000", 3},
        {"no such node", IOCTL_WEXPOD_GET_DEVNODE_INFO, 132, 349, false, 0, "BIOS\\*PNP0501\\0009", 13},
        {"id without its zero", IOCTL_WEXPOD_GET_DEVNODE_INFO, 132, 349, false, 0, nullptr, 13},
        {"node not started", IOCTL_WEXPOD_GET_DEVNODE_INFO, 132, 349, false, 0, "ISAPNP\\ABC1234\\0", 19},
        {"mouse output one byte long", IOCTL_WEXPOD_GET_MOUSE_INFO, 0, 13, true, 0, "", 3},
        {"mouse output one byte short", IOCTL_WEXPOD_GET_MOUSE_INFO, 0, 11, true, 0, "", 3},
        {"unknown code", 3, 132, 349, false, 0, "BIOS\\*PNP0501\\0000", 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than the biggest size in the table (133 bytes in, 350 out), so the rows that are
        // one byte too long still describe memory that exists.
        std::uint8_t in[200] = {};
        if (c.id != nullptr)
            std::strcpy(reinterpret_cast<char*>(in), c.id);
        else
            std::memset(in, 'A', kDeviceIdSize);
        // The reserved field follows the 128-byte id, which makes up the 132 bytes of a request.
        std::memcpy(in + 128, &c.reserved, 4);
        std::uint8_t out[400];
        std::memset(out, 0xEE, sizeof out);
        EXPECT_EQ(Call(c.code, c.no_in ? nullptr : in, c.in_size, out, c.out_size), c.result);
    }
}

// The id is sent in lower case and the key comes back as the registry spells it, so the key is the
// configuration manager's and no echo of the request.
TEST_F(WexpodTest, AnswersAStartedNodeFromTheConfigurationManager) {
    DevnodeInfoBlock block;
    DWORD returned = 0;
    ASSERT_EQ(Devnode("bios\\*pnp0501\\0000", block, &returned), 0u);  // letter case ignored
    EXPECT_EQ(returned, sizeof block);
    EXPECT_STREQ(block.key, "Enum\\BIOS\\*PNP0501\\0000");
    EXPECT_EQ(+block.status, 0x0180200Bu);
    // The handle is the node's key under HKEY_DYN_DATA.
    char name[16];
    // Eight hexadecimal digits with leading zeros name the subkey: a handle of 0xC1234560 opens
    // "C1234560".
    std::snprintf(name, sizeof name, "%08X", +block.devnode);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_DYN_DATA, (std::string("Config Manager\\Enum\\") + name).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char hardware[256] = {};
    DWORD size = sizeof hardware;
    // The entry leads back to the device id, which shows that the handle belongs to the node asked
    // for.
    EXPECT_EQ(RegQueryValueExA(key, "HardWareKey", nullptr, nullptr, reinterpret_cast<BYTE*>(hardware), &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(hardware, "BIOS\\*PNP0501\\0000");
    RegCloseKey(key);
    // I/O at 92 (one range, 3F8h, 8 ports), IRQ 4 at 174.
    std::uint16_t io_count, io_base, io_length, irq_count;
    // The offsets follow from arrays of 20 words: the bases start at 94, the lengths at 94 + 40 =
    // 134, and the IRQ count comes at 134 + 40 = 174. memcpy is used because resources is a plain
    // byte array.
    std::memcpy(&io_count, block.resources + 92, 2);
    std::memcpy(&io_base, block.resources + 94, 2);
    std::memcpy(&io_length, block.resources + 134, 2);
    std::memcpy(&irq_count, block.resources + 174, 2);
    EXPECT_EQ(io_count, 1);
    EXPECT_EQ(io_base, 0x3F8);
    EXPECT_EQ(io_length, 8);
    EXPECT_EQ(irq_count, 1);
    EXPECT_EQ(block.resources[176], 4);
}

// The driver stores the status before it refuses the node, so a caller that gets 19 can still see
// why.
TEST_F(WexpodTest, ANodeNotStartedHasItsStatusStored) {
    DevnodeInfoBlock block;
    EXPECT_EQ(Devnode("ISAPNP\\ABC1234\\0", block), 19u);
    // Bit 8h is the started bit, the one the driver tests.
    EXPECT_EQ(+block.status & 8, 0u);
    EXPECT_NE(+block.status & 0x400, 0u);  // it has a problem
    EXPECT_EQ(static_cast<std::uint8_t>(block.key[0]), 0xEE);  // nothing after the status
}

// The block was filled with 0xEE beforehand, so the zeros must come from the driver; a node
// without an allocated configuration is a success.
TEST_F(WexpodTest, ANodeWithoutResourcesAnswersZeros) {
    DevnodeInfoBlock block;
    ASSERT_EQ(Devnode("Root\\*PNP0C02\\0000", block), 0u);
    EXPECT_STREQ(block.key, "Enum\\Root\\*PNP0C02\\0000");
    for (std::size_t i = 0; i < kResourcesSize; ++i) ASSERT_EQ(block.resources[i], 0) << i;
}

// "Enum\" and the id make 5 + 125 = 130 characters, so the last three are dropped and the closing
// zero takes the 128th byte of the field.
TEST_F(WexpodTest, ALongKeyIsCutTo127Characters) {
    DevnodeInfoBlock block;
    ASSERT_EQ(Devnode(kLongId, block), 0u);
    EXPECT_EQ(std::strlen(block.key), 127u);
    EXPECT_EQ(std::string(block.key), ("Enum\\" + kLongId).substr(0, 127));
    EXPECT_EQ(+block.status, 0x0180200Bu);
}

// A stopped node is still located and fails on its status; a removed one is no longer located at
// all. The driver keeps nothing between requests, so each change shows in the next one.
TEST_F(WexpodTest, AStoppedNodeIsNotStartedAnyMore) {
    DevnodeInfoBlock block;
    ASSERT_EQ(Devnode("BIOS\\*PNP0400\\0000", block), 0u);
    Change("devnodes", "lpt1", "stopped");
    EXPECT_EQ(Devnode("BIOS\\*PNP0400\\0000", block), 19u);
    Change("devnodes", "lpt1", "removed");
    EXPECT_EQ(Devnode("BIOS\\*PNP0400\\0000", block), 13u);
}

// The changes build on each other: the port is set only after the mouse has become a serial one,
// and each value is read with a new request.
TEST_F(WexpodTest, MouseDataFollowTheMachinesMouse) {
    MouseInfoBlock mouse = Mouse();
    EXPECT_EQ(+mouse.version, 0x400u);
    EXPECT_EQ(mouse.ah, 4);  // PS/2
    EXPECT_EQ(mouse.al, 12);
    EXPECT_EQ(+mouse.ecx, 0u);
    EXPECT_EQ(mouse.dh, 2);
    EXPECT_EQ(mouse.dl, 0);
    Change("mouse", "buttons", "3");
    EXPECT_EQ(+Mouse().dh, 3);
    Change("mouse", "type", "serial");
    mouse = Mouse();
    EXPECT_EQ(mouse.ah, 2);
    EXPECT_EQ(+mouse.ecx, 1u);  // COM1 unless told
    EXPECT_EQ(mouse.al, 4);
    Change("mouse", "port", "2");
    mouse = Mouse();
    EXPECT_EQ(+mouse.ecx, 2u);
    EXPECT_EQ(mouse.al, 3);
    // The version comes from a separate call to the mouse device, so it stays the same without a
    // mouse while the mouse data go to zero.
    Change("mouse", "present", "false");
    mouse = Mouse();
    EXPECT_EQ(mouse.ah, 0);
    EXPECT_EQ(mouse.dh, 0);
    EXPECT_EQ(+mouse.version, 0x400u);
}

}  // namespace
