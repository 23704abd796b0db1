// The fixture of the driver tests: a Windows 98 test machine with
// QUILBRAX.VXD in its system folder, opened the way the library opens it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "quilbrax_protocol.h"
#include "test_machine.h"

namespace quilbrax_test {

using testing_machine::TestMachine;
using namespace quilbrax;

// Boots a fresh test machine for each test, puts the driver, a peer driver and a helper program on
// its C: drive, and opens the driver. Tests then send requests through Call, which the memory and
// port helpers wrap with their own expectations, and read the machine's side of the story through
// FirmwareEntry and Log. All of them need the machine and the open handle that SetUp leaves
// behind.
class Quilbrax : public ::testing::Test {
protected:
    // The machine the test runs on; a test class changes it.
    virtual testing_machine::Options MachineOptions() const { return {}; }

    void SetUp() override {
        machine_ = std::make_unique<TestMachine>(MachineOptions());
        TestMachine& m = *machine_;
        std::string system = m.dir() + "/C/WINDOWS/SYSTEM";
        std::filesystem::create_directories(system);
        std::filesystem::create_symlink(QUILBRAX_FILE, system + "/QUILBRAX.VXD");
        std::filesystem::create_symlink(QUILBRAX_PEER, system + "/QBXPEER.VXD");
        std::filesystem::create_directories(m.dir() + "/C/TESTS");
        std::filesystem::create_symlink(QUILBRAX_HELPER, m.dir() + "/C/TESTS/QBXHELP.EXE");
        // The files must be in place by now, because this open loads the driver. Delete-on-close
        // makes closing the last handle unload it.
        h_ = CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError() << " " << ::testing::PrintToString(Log(""));
    }
    void TearDown() override {
        // A test that closes the handle itself must set h_ to INVALID_HANDLE_VALUE, or it is
        // closed twice here.
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }

    // The request's error (0 on success) and the bytes it returned.
    DWORD Call(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* bytes = nullptr) {
        // A count the request never writes shows up as DEADh instead of passing for 0.
        DWORD n = 0xDEAD;
        BOOL ok = DeviceIoControl(h_, code, const_cast<void*>(in), in_size, out, out_size, &n, nullptr);
        if (bytes) *bytes = n;
        return ok ? 0 : GetLastError();
    }

    std::vector<std::uint8_t> Physical(std::uint32_t address, std::uint32_t length) {
        PhysicalMemoryRequest q{address, length};
        std::vector<std::uint8_t> out(length);
        DWORD bytes = 0;
        EXPECT_EQ(Call(IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY, &q, sizeof q, out.data(), length, &bytes), 0u);
        EXPECT_EQ(bytes, length);
        // The expectations above don't stop the test, so a failed read still returns length bytes,
        // zeros where nothing was written.
        return out;
    }

    std::uint8_t InByte(std::uint16_t port) {
        PortReadRequest q{port, 0, 1};
        std::uint8_t value = 0;
        EXPECT_EQ(Call(IOCTL_QUILBRAX_READ_PORT, &q, sizeof q, &value, 1), 0u);
        return value;
    }
    void OutByte(std::uint16_t port, std::uint8_t value) {
        // Size 1 takes the byte from the fifth field; the fourth is the word used with size 2.
        PortWriteRequest q{port, 0, 1, 0, value, 0};
        EXPECT_EQ(Call(IOCTL_QUILBRAX_WRITE_PORT, &q, sizeof q, nullptr, 0), 0u);
    }

    const TestMachine& machine() const { return *machine_; }

    // How the last protected-mode entry into the firmware found the
    // processor and the PIC: "KEY VALUE" lines as the machine reports them.
    std::map<std::string, std::string> FirmwareEntry() {
        proto::DumpHardware dump{proto::DumpKind::FirmwareEntry, 0, 0, 0};
        std::string text;
        EXPECT_EQ(machine_->Tool(static_cast<int>(proto::Code::DumpHardware), "", text, &dump, sizeof dump), 0u);
        std::map<std::string, std::string> entry;
        std::istringstream lines(text);
        // Values can't contain spaces, and a repeated key keeps its last value.
        for (std::string key, value; lines >> key >> value;) entry[key] = value;
        return entry;
    }

    DWORD RunHelper(const std::string& arguments) {
        // CreateProcessA wants a writable command line, hence a local string and not a literal.
        std::string command = "C:\\TESTS\\QBXHELP.EXE " + arguments;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
            return 0xFFFF;
        return TestMachine::Finish(info);
    }

    std::vector<std::string> Log(const std::string& prefix) {
        std::ifstream log(machine_->dir() + "/machine.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            auto at = line.find(prefix);
            // Drops whatever precedes the prefix, so "xx QUILBRAX.VXD: a" yields "QUILBRAX.VXD:
            // a"; an empty prefix matches at 0 and returns every line whole.
            if (at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }

    std::unique_ptr<TestMachine> machine_;
    HANDLE h_ = INVALID_HANDLE_VALUE;
};

}  // namespace quilbrax_test
