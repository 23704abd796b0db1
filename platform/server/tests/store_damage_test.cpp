// The event log's store damaged while its machine was stopped, in the ways
// a file is damaged: the machine starts all the same, with the damaged
// store put aside and a new, empty one in its place; damaged while it runs:
// the listing fails.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "store_damage.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;
using store_damage::Damage;
using store_damage::kDamages;

namespace {

std::string Tool(const TestMachine& machine, const std::string& args, int* code = nullptr) {
    std::string command = std::string(MACHINE_TOOL) + " --machine " + machine.dir() + " " + args + " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    if (code != nullptr) *code = WEXITSTATUS(status);
    return out;
}

std::string MachineLog(const TestMachine& machine) {
    std::ifstream log(machine.dir() + "/machine.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
}

Options Nt() {
    Options options;
    options.personality = "nt4";
    options.virtual_clock = true;
    return options;
}

void ReportMany(const char* name, int count) {
    HANDLE source = RegisterEventSourceA(nullptr, name);
    ASSERT_NE(source, nullptr);
    std::string text(1000, 'e');
    LPCSTR strings[] = {text.c_str()};
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
}

TEST(EventLogStore, ADamagedStoreIsPutAsideAndANewOneServes) {
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.what);
        TestMachine machine(Nt());
        ASSERT_NO_FATAL_FAILURE(ReportMany("Before", 40));
        machine.Restart();  // the store is closed whole
        std::string store = machine.dir() + "/eventlog.db";
        ASSERT_GT(std::filesystem::file_size(store), 16 * store_damage::kPage) << "pages enough to damage one in the middle";
        damage.apply(store);

        HANDLE source = RegisterEventSourceA(nullptr, "After");  // the machine starts again
        ASSERT_NE(source, nullptr) << MachineLog(machine);
        LPCSTR after[] = {"written after"};
        EXPECT_TRUE(ReportEventA(source, EVENTLOG_WARNING_TYPE, 0, 2, nullptr, 1, 0, after, nullptr));
        DeregisterEventSource(source);
        int code = -1;
        std::string listed = Tool(machine, "eventlog", &code);
        EXPECT_EQ(code, 0) << listed;
        EXPECT_EQ(listed.rfind("1 ", 0), 0u) << listed;
        EXPECT_NE(listed.find(" warning After 00000002 \"written after\"\n"), std::string::npos) << listed;
        EXPECT_EQ(listed.find("Before"), std::string::npos) << listed;
        std::string log = MachineLog(machine);
        EXPECT_NE(log.find("event log: eventlog.db is damaged ("), std::string::npos) << log;
        EXPECT_NE(log.find("put aside as eventlog.db.damaged-1, a new event log started"), std::string::npos) << log;
        EXPECT_TRUE(std::filesystem::exists(store + ".damaged-1"));
    }
}

// A page of the running machine's store overwritten: once the server reads
// it again (here after another connection wrote to the store), the listing
// and a reader meet the damage and say so, instead of listing nothing.
TEST(EventLogStore, AListingThatMeetsDamageFails) {
    TestMachine machine(Nt());
    ASSERT_NO_FATAL_FAILURE(ReportMany("Before", 40));
    machine.Restart();  // the entries now in the store's file, not its log
    ASSERT_NO_FATAL_FAILURE(ReportMany("Again", 1));
    std::string store = machine.dir() + "/eventlog.db";
    kDamages[2].apply(store);
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    EXPECT_EQ(sqlite3_exec(other, "CREATE TABLE touched(x)", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    sqlite3_close(other);

    int code = 0;
    std::string listed = Tool(machine, "eventlog", &code);
    EXPECT_EQ(code, 1) << listed;
    EXPECT_NE(listed.find("the event log cannot be read whole: its store is damaged (error 1500)"), std::string::npos)
        << listed;
    HANDLE log = OpenEventLogA(nullptr, "Application");
    std::vector<char> buffer(64 * 1024);
    DWORD read = 0, needed = 0;
    DWORD error = 0;
    while (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                         static_cast<DWORD>(buffer.size()), &read, &needed))
        ;
    error = GetLastError();
    CloseEventLog(log);
    EXPECT_EQ(error, 1500u) << "ERROR_EVENTLOG_FILE_CORRUPT, not the end of the log";
}

}  // namespace
