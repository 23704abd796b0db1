// A machine of its own with one of the two servers of the BIOS-services
// protocol open: QUILBRAX.VXD on Windows 98, "\\.\VRNClntMgmt" on NT.
#pragma once

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quilbrax_protocol.h"
#include "test_machine.h"

namespace quilbrax_test {

using testing_machine::TestMachine;
using namespace quilbrax;

// One of the two servers on a machine of its own.
struct Server {
    // Declared ahead of the handle but still alive when it closes, because the destructor's body
    // runs before the members are destroyed.
    std::unique_ptr<TestMachine> machine;
    HANDLE h = INVALID_HANDLE_VALUE;

    // The driver file is put in place before the open. A failed open leaves INVALID_HANDLE_VALUE
    // in h instead of throwing, so a test checks h first.
    explicit Server(bool nt, testing_machine::Options o = {}) {
        if (nt) o.personality = "nt4";
        machine = std::make_unique<TestMachine>(o);
        if (nt) {
            std::filesystem::path file = machine->dir() + "/C/WINNT/system32/drivers/vrnclntmgmt.sys";
            std::filesystem::create_directories(file.parent_path());
            std::ofstream(file).put('\0');
            h = CreateFileA("\\\\.\\VRNClntMgmt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        } else {
            std::string system = machine->dir() + "/C/WINDOWS/SYSTEM";
            std::filesystem::create_directories(system);
            std::filesystem::create_symlink(QUILBRAX_FILE, system + "/QUILBRAX.VXD");
            // On Windows 9x this flag has a dynamically loaded VxD unloaded when its handle is
            // closed.
            h = CreateFileA(kDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        }
    }
    ~Server() {
        // A test may close h early, for example to read the log afterwards, but must then set it
        // to INVALID_HANDLE_VALUE so that it is not closed twice.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }

    // Copies the object's raw bytes, so T must be trivially copyable. The extra bytes are zeros at
    // the end: Bytes(v, 1) makes an input one byte too long.
    template <class T>
    static std::vector<std::uint8_t> Bytes(const T& v, std::size_t extra = 0) {
        std::vector<std::uint8_t> b(sizeof v + extra, 0);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    }

    struct Answer {
        DWORD error = 0, bytes = 0;
        std::vector<std::uint8_t> in, out;
        bool operator==(const Answer&) const = default;
    };
    // The input buffer comes back in the answer too, so a change made to it shows in a comparison.
    // A nonzero fill tells output bytes that were written from those left alone.
    Answer Ask(DWORD code, std::vector<std::uint8_t> in, DWORD out_size, std::uint8_t fill = 0) {
        Answer a;
        a.in = std::move(in);
        a.out.assign(out_size, fill);
        // A mark that shows whether the returned count was written at all.
        a.bytes = 0xDEAD;
        BOOL ok = DeviceIoControl(h, code, a.in.empty() ? nullptr : a.in.data(), static_cast<DWORD>(a.in.size()),
                                  out_size ? a.out.data() : nullptr, out_size, &a.bytes, nullptr);
        a.error = ok ? 0 : GetLastError();
        return a;
    }
    // The lines of the machine log that hold `prefix`, from it on.
    std::vector<std::string> Log(const std::string& prefix) const {
        std::ifstream log(machine->dir() + "/machine.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            if (auto at = line.find(prefix); at != std::string::npos) lines.push_back(line.substr(at));
        return lines;
    }
    // The machine still serves requests: its system id.
    bool Answers() {
        std::uint16_t id = 0;
        DWORD bytes = 0;
        // The id is compared with 0x0850, so this does not suit a machine configured with another
        // system id.
        return DeviceIoControl(h, IOCTL_QUILBRAX_GET_SYSTEM_ID, nullptr, 0, &id, 2, &bytes, nullptr) && id == 0x0850;
    }
};

}  // namespace quilbrax_test
