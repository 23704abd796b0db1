// The serial ports: "COMn" for the ports the BIOS data area lists, and
// their communications properties, on both platforms.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

class SerialPorts : public ::testing::TestWithParam<const char*> {
protected:
    // COM1 at 3F8h, no second port, COM3 at 3E8h.
    TestMachine machine{Options{.personality = GetParam(), .overrides = "bda: {serial: [1016, 0, 1000]}\n"}};

    static HANDLE Open(const char* name) {
        return CreateFileA(name, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
};

TEST_P(SerialPorts, ListedPortsOpenAndTellTheirProperties) {
    for (const char* name : {"COM1", "com3", "COM1:", "\\\\.\\COM3"}) {
        SCOPED_TRACE(name);
        HANDLE port = Open(name);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        COMMPROP properties{};
        ASSERT_TRUE(GetCommProperties(port, &properties)) << GetLastError();
        EXPECT_EQ(properties.wPacketLength, sizeof(COMMPROP));
        EXPECT_EQ(properties.dwServiceMask, static_cast<DWORD>(SP_SERIALCOMM));
        EXPECT_EQ(properties.dwMaxBaud, static_cast<DWORD>(BAUD_115200));
        EXPECT_EQ(properties.dwProvSubType, static_cast<DWORD>(PST_RS232));
        EXPECT_EQ(properties.dwSettableBaud & BAUD_115200, static_cast<DWORD>(BAUD_115200));
        EXPECT_FALSE(GetCommProperties(port, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        CloseHandle(port);
    }
}

TEST_P(SerialPorts, UnlistedPortsAndOtherHandles) {
    for (const char* name : {"COM2", "COM4", "COM9:"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Open(name), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    }
    // Not a port: a file of that name, and a handle that is no device.
    HANDLE file = CreateFileA("C:\\COM1.TXT", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    COMMPROP properties{};
    EXPECT_FALSE(GetCommProperties(file, &properties));
    CloseHandle(file);
    EXPECT_FALSE(GetCommProperties(INVALID_HANDLE_VALUE, &properties));
}

// Each port tells the fastest rate of the UART the description gives it.
TEST_P(SerialPorts, TheMaximumBaudIsThePortsUart) {
    TestMachine four{Options{.personality = GetParam(),
                             .overrides = "bda: {serial: [1016, 760, 1000, 744]}\n"
                                          "ports: {serial: [{uart: 8250}, {uart: 16450}, {uart: 16550}]}\n"}};
    const struct {
        const char* port;
        DWORD max_baud, settable;  // BAUD_9600, BAUD_38400, BAUD_57600 and every rate below
    } cases[] = {{"COM1", 0x00000800, 0x00000FFF},
                 {"COM2", 0x00004000, 0x00007FFF},
                 {"COM3", 0x00040000, 0x0004FFFF},
                 {"COM4", BAUD_115200, 0x0006FFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        HANDLE port = Open(c.port);
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        COMMPROP properties{};
        ASSERT_TRUE(GetCommProperties(port, &properties)) << GetLastError();
        EXPECT_EQ(properties.dwMaxBaud, c.max_baud);
        EXPECT_EQ(properties.dwSettableBaud, c.settable | BAUD_USER);
        CloseHandle(port);
    }
}

INSTANTIATE_TEST_SUITE_P(Platforms, SerialPorts, ::testing::Values("windows98", "nt4"));

}  // namespace
