// A machine with the test modules on its C: drive, the host program in
// C:\APP, and views of what the modules and the host report.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "test_machine.h"
#include "test_module.h"

namespace modules_testing {

// The folder the tests and the modules are built into.
inline std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

class ModuleMachine {
public:
    explicit ModuleMachine(const testing_machine::Options& options = {}) : machine_(options) {
        result_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, "ModulesTestResult");
        // Made before any load, so that it outlives the module's own handles.
        shared_mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, kTestSharedMapping);
        shared_ = static_cast<TestShared*>(MapViewOfFile(shared_mapping_, FILE_MAP_WRITE, 0, 0, 0));
        Install("MODHOST.EXE", "APP");
    }
    ~ModuleMachine() {
        UnmapViewOfFile(shared_);
        CloseHandle(shared_mapping_);
        CloseHandle(result_);
    }

    const std::string& dir() const { return machine_.dir(); }
    const TestShared& shared() const { return *shared_; }

    // Copies a built module to a folder of C: ("TESTS", "WINDOWS\SYSTEM");
    // a copy, not a link: two copies must be two files.
    std::string Install(const std::string& file, const std::string& folder, const std::string& as = "") {
        std::string linux_folder = machine_.dir() + "/C/" + folder;
        for (char& ch : linux_folder)
            if (ch == '\\') ch = '/';
        std::filesystem::create_directories(linux_folder);
        std::filesystem::copy_file(BuildBin() + "/" + file, linux_folder + "/" + (as.empty() ? file : as),
                                   std::filesystem::copy_options::overwrite_existing);
        return "C:\\" + folder + "\\" + (as.empty() ? file : as);
    }

    // Runs C:\APP\MODHOST.EXE with the arguments; its exit code.
    DWORD RunHost(const std::string& arguments, const char* current_folder = nullptr, const char* path = nullptr) {
        std::string command = "C:\\APP\\MODHOST.EXE " + arguments;
        std::string environment;
        if (path != nullptr) environment = std::string("PATH=") + path + '\0' + "MACHINE_DIR=" + dir() + '\0' + '\0';
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                            path != nullptr ? environment.data() : nullptr, current_folder, &startup, &info))
            return 0xDEAD0000 | GetLastError();
        return testing_machine::TestMachine::Finish(info);
    }

    // What the host last reported.
    std::string Result() {
        char* view = static_cast<char*>(MapViewOfFile(result_, FILE_MAP_READ, 0, 0, 0));
        std::string text = view != nullptr ? std::string(view, strnlen(view, 4096)) : "";
        UnmapViewOfFile(view);
        return text;
    }
    void ClearResult() {
        char* view = static_cast<char*>(MapViewOfFile(result_, FILE_MAP_WRITE, 0, 0, 0));
        if (view != nullptr) view[0] = '\0';
        UnmapViewOfFile(view);
    }

private:
    testing_machine::TestMachine machine_;
    HANDLE result_ = nullptr;
    HANDLE shared_mapping_ = nullptr;
    TestShared* shared_ = nullptr;
};

}  // namespace modules_testing
