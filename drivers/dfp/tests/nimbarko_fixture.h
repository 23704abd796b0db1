// The fixture of the drive-failure driver's tests: a test machine in
// virtual time with NIMBARKO.VXD as a static driver (SYSTEM.INI), opened as
// the library opens it.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "machine/ata.h"
#include "nimbarko_protocol.h"
#include "protocol.h"
#include "registry_seed.h"
#include "test_machine.h"

namespace nimbarko_test {

using namespace nimbarko;
using testing_machine::TestMachine;

struct Platform {
    const char* name;
    const char* personality;
    bool direct;          // the driver drives the channels itself
};
inline void PrintTo(const Platform& p, std::ostream* os) { *os << p.name; }
inline constexpr Platform kWindows95{"Windows95", "windows95", true};  // build 950
inline constexpr Platform kWindows98{"Windows98", "windows98", false};

// The default machine's first disk with a slave disk beside it (D:), the
// CD-ROM on the second channel (E:).
inline constexpr char kTwoDisks[] = R"(
ide:
  - master: {model: HDD DK23BA-10, serial: "52F7H4A1", firmware: "00J2A0A1", cylinders: 16383, heads: 16,
             sectors: 63, attributes: [{id: 1, flags: 0x000B, value: 100, worst: 100, threshold: 50},
                                       {id: 5, flags: 0x0033, value: 100, worst: 100, threshold: 36}]}
    slave: {model: HDD SLAVE-20, cylinders: 1000, heads: 16, sectors: 63}
  - master: {atapi: true, model: CD-224E, firmware: "1.1A"}
)";

struct SmartAnswer {
    DWORD error = 0;
    DWORD bytes = 0;
    std::uint8_t status = 0xEE, ide_error = 0xEE;
    std::array<std::uint8_t, 512> data{};
};

class NimbarkoTest : public ::testing::Test {
protected:
    void Boot(const Platform& platform, const std::string& overrides = "", bool static_driver = true,
              const char* version = nullptr) {
        testing_machine::Options options;
        options.personality = platform.personality;
        options.virtual_clock = true;
        options.overrides = overrides;
        machine_ = std::make_unique<TestMachine>(options);
        const std::string windows = machine_->dir() + "/C/WINDOWS";
        std::filesystem::create_directories(windows + "/SYSTEM");
        std::filesystem::create_symlink(NIMBARKO_FILE, windows + "/SYSTEM/NIMBARKO.VXD");
        std::filesystem::create_symlink(DFPPEER_FILE, windows + "/SYSTEM/DFPPEER.VXD");
        if (static_driver) std::ofstream(windows + "/SYSTEM.INI") << "[386Enh]\r\ndevice=NIMBARKO.VXD\r\n";
        // The machine's own registry says the personality's version; another
        // one is put there before the first start.
        if (version) {
            ASSERT_TRUE(SeedVersionNumber(machine_->dir(), version));
        }
        if (static_driver) Open();
        vwin32_ = CreateFileA("\\\\.\\VWIN32", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        ASSERT_NE(vwin32_, INVALID_HANDLE_VALUE);
    }
    void Open(const char* path = kDevicePath) {
        h_ = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE,
                         nullptr);
        ASSERT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        if (peer_ != INVALID_HANDLE_VALUE) CloseHandle(peer_);
        if (vwin32_ != INVALID_HANDLE_VALUE) CloseHandle(vwin32_);
        // No test may leave two command sequences mixed on a channel.
        if (machine_) {
            EXPECT_EQ(LogLines("command sequences interleaved"), std::vector<std::string>{});
        }
    }

    DWORD Call(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* bytes = nullptr) {
        DWORD n = 0xDEAD;
        BOOL ok = DeviceIoControl(h_, code, in, in_size, out, out_size, &n, nullptr);
        if (bytes) *bytes = n;
        return ok ? 0 : GetLastError();
    }

    static SendCmdIn Command(std::uint8_t drive, std::uint8_t command, std::uint8_t features = 0,
                             std::uint32_t buffer_size = 512) {
        SendCmdIn in{};
        in.buffer_size = buffer_size;
        in.drive = drive;
        in.regs.command = command;
        in.regs.features = features;
        in.regs.sector_count = 1;
        in.regs.sector_number = 1;
        if (command == 0xB0) {
            in.regs.cylinder_low = 0x4F;
            in.regs.cylinder_high = 0xC2;
        }
        in.regs.drive_head = drive % 2 ? 0xB0 : 0xA0;
        return in;
    }
    // A SMART request as the published interface has it: the answer's
    // status from DRIVERSTATUS (offset 4), its data behind the 16 bytes.
    SmartAnswer Smart(DWORD code, SendCmdIn in, DWORD out_size = 0) {
        std::vector<std::uint8_t> out(out_size ? out_size : in.buffer_size + 16, 0);
        SmartAnswer a;
        a.error = Call(code, &in, sizeof in, out.data(), static_cast<DWORD>(out.size()), &a.bytes);
        if (out.size() >= 6) a.status = out[4], a.ide_error = out[5];
        if (out.size() >= 528) std::memcpy(a.data.data(), out.data() + 16, 512);
        return a;
    }
    SmartAnswer Receive(std::uint8_t drive, std::uint8_t command, std::uint8_t features = 0) {
        return Smart(SMART_RCV_DRIVE_DATA_CODE, Command(drive, command, features));
    }

    // The system's own disk read, through VWIN32 (INT 25h): false on carry.
    bool SystemRead(std::uint8_t letter, std::uint32_t sector, std::array<std::uint8_t, 512>* data = nullptr) {
#pragma pack(push, 1)
        struct {
            std::uint32_t start;
            std::uint16_t count;
            std::uint32_t buffer;
        } io{sector, 1, 0};
#pragma pack(pop)
        std::array<std::uint8_t, 512> buffer{};
        io.buffer = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(buffer.data()));
        DIOC_REGISTERS regs{};
        regs.reg_EAX = letter;
        regs.reg_ECX = 0xFFFF;
        regs.reg_EBX = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&io));
        DWORD n = 0;
        if (!DeviceIoControl(vwin32_, VWIN32_DIOC_DOS_INT25, &regs, sizeof regs, &regs, sizeof regs, &n, nullptr))
            return false;
        if (data) *data = buffer;
        return (regs.reg_Flags & 1) == 0 && buffer == simpc::AtaDevice::SectorData(sector);
    }

    void Change(const std::string& device, const std::string& key, const std::string& value) {
        ASSERT_EQ(machine_->ChangeDevice(device, key, value), "");
    }

    std::vector<std::string> LogLines(const std::string& text) {
        std::ifstream log(machine_->dir() + "/machine.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            if (line.find(text) != std::string::npos) lines.push_back(line.substr(line.find(text)));
        return lines;
    }

    // The peer IOS driver (loaded on first use): its error.
    DWORD Peer(DWORD code, std::uint8_t byte = 0) {
        if (peer_ == INVALID_HANDLE_VALUE)
            peer_ = CreateFileA("\\\\.\\DFPPEER.VXD", 0, 0, nullptr, OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        DWORD n = 0;
        return DeviceIoControl(peer_, code, &byte, 1, nullptr, 0, &n, nullptr) ? 0 : GetLastError();
    }

    std::unique_ptr<TestMachine> machine_;
    HANDLE peer_ = INVALID_HANDLE_VALUE;
    HANDLE h_ = INVALID_HANDLE_VALUE;
    HANDLE vwin32_ = INVALID_HANDLE_VALUE;
};

// Runs `body` on a thread of the test process (so that the machine's time
// stands while it runs and moves while it waits) and joins it.
class Worker {
public:
    explicit Worker(std::function<void()> body) : body_(std::move(body)) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    // Waits at most `ms` of machine time; false when it did not end.
    bool Join(DWORD ms) {
        if (thread_ == nullptr) return false;
        bool ended = WaitForSingleObject(thread_, ms) == WAIT_OBJECT_0;
        if (ended) CloseHandle(thread_), thread_ = nullptr;
        return ended;
    }
    ~Worker() {
        if (thread_) WaitForSingleObject(thread_, INFINITE), CloseHandle(thread_);
    }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<Worker*>(self)->body_();
        return 0;
    }
    std::function<void()> body_;
    HANDLE thread_ = nullptr;
};

}  // namespace nimbarko_test
