// Clients that wait on shared mutexes, events and semaphores, run the
// library's mutex cycle (so they are killed holding parked mutexes too), send and post
// messages to each other, call the installed driver and write the registry,
// killed with SIGKILL at random points for a fixed number of rounds. The
// seed (SURVIVAL_SEED replaces it) fixes which client dies when and what
// each one does, so a failure can be replayed.
#include <gtest/gtest.h>
#include <signal.h>
#include <windows.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "protocol.h"
#include "survival_journal.h"
#include "survival_support.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace survival {
namespace {

constexpr std::uint32_t kSeed = 1402;
constexpr int kClients = 4;
constexpr int kRounds = 30;

std::uint32_t Seed() {
    const char* given = std::getenv("SURVIVAL_SEED");
    return given != nullptr ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 0)) : kSeed;
}

struct Client {
    std::uint32_t slot;
    PROCESS_INFORMATION info;
};

// Whether the tool's listing names an object `name` exactly (a client's own
// "... 1" is not its "... 17").
bool Lists(const std::string& objects, const std::string& name) {
    std::istringstream lines(objects);
    for (std::string line; std::getline(lines, line);) {
        std::size_t at = line.find(' ') + 1, end = at + name.size();
        if (at != 0 && line.compare(at, name.size(), name) == 0 && (line.size() == end || line[end] == ' '))
            return true;
    }
    return false;
}

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        Install(machine_);
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Journal), kJournalName);
        journal_ = static_cast<Journal*>(MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(journal_, nullptr);
        stop_ = CreateEventA(nullptr, TRUE, FALSE, kStopName);
    }
    void TearDown() override {
        UnmapViewOfFile(journal_);
        CloseHandle(mapping_);
        CloseHandle(stop_);
    }

    // A new client in the next slot, once it runs its mix.
    void Start() {
        std::uint32_t slot = next_slot_++;
        ASSERT_LT(slot, kSlots);
        PROCESS_INFORMATION info = StartClient("stress " + std::to_string(seed_ + slot) + " " + std::to_string(slot));
        ASSERT_NE(info.hProcess, nullptr);
        for (int i = 0; i < 2000 && journal_->slots[slot].pid == 0; ++i) {
            ASSERT_EQ(WaitForSingleObject(info.hProcess, 5), static_cast<DWORD>(WAIT_TIMEOUT))
                << "client " << slot << " ended at its start";
        }
        ASSERT_NE(journal_->slots[slot].pid, 0) << "client " << slot << " did not start";
        clients_.push_back({slot, info});
    }

    // Every client still alive goes on doing its mix.
    void ExpectNoneStalls() {
        for (const Client& client : clients_) {
            LONG from = journal_->slots[client.slot].steps;
            int waited = 0;
            while (journal_->slots[client.slot].steps < from + 20 && waited < 10000) {
                Sleep(10);
                waited += 10;
            }
            EXPECT_GE(journal_->slots[client.slot].steps, from + 20) << "client " << client.slot << " stalls";
        }
    }

    TestMachine machine_;
    std::uint32_t seed_ = Seed();
    HANDLE mapping_ = nullptr, stop_ = nullptr;
    Journal* journal_ = nullptr;
    std::uint32_t next_slot_ = 0;
    std::vector<Client> clients_;
};

TEST_F(Stress, ClientsKilledAtRandomPointsLeaveAServerThatAnswersAndForgetsThem) {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    std::mt19937 random(seed_);
    for (int i = 0; i < kClients; ++i) ASSERT_NO_FATAL_FAILURE(Start());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sleep(std::uniform_int_distribution<DWORD>(0, 40)(random));
        std::size_t pick = std::uniform_int_distribution<std::size_t>(0, clients_.size() - 1)(random);
        Client victim = clients_[pick];
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(pick));
        ::kill(journal_->slots[victim.slot].pid, SIGKILL);
        ASSERT_EQ(WaitForSingleObject(victim.info.hProcess, 10000), WAIT_OBJECT_0);
        CloseHandle(victim.info.hProcess);
        CloseHandle(victim.info.hThread);
        // What was its alone went with it.
        std::string objects = Objects(machine_);
        for (const char* kind : {"mutex", "event", "cycle"})
            EXPECT_FALSE(Lists(objects, OwnName(victim.slot, kind))) << objects;
        ASSERT_NO_FATAL_FAILURE(Start());
    }
    ExpectNoneStalls();

    SetEvent(stop_);
    for (const Client& client : clients_) {
        EXPECT_EQ(WaitForSingleObject(client.info.hProcess, 20000), WAIT_OBJECT_0) << "client " << client.slot;
        DWORD code = 0xDEAD;
        GetExitCodeProcess(client.info.hProcess, &code);
        EXPECT_EQ(code, 0u) << "client " << client.slot;
        CloseHandle(client.info.hProcess);
        CloseHandle(client.info.hThread);
    }
    EXPECT_TRUE(Answers(machine_));

    // Every write a client saw succeed is there.
    for (std::uint32_t slot = 0; slot < next_slot_; ++slot) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyPath(slot).c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS)
            << slot;
        for (LONG n = 0; n < journal_->slots[slot].written; ++n) {
            DWORD value = 0xDEAD, size = sizeof value;
            std::string name = "v" + std::to_string(n);
            ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
                      ERROR_SUCCESS)
                << "client " << slot << " " << name;
            EXPECT_EQ(value, static_cast<DWORD>(n));
        }
        RegCloseKey(key);
    }
    // Nothing of the clients is left: objects, processes, windows.
    std::string objects = Objects(machine_);
    for (const char* kind : {"survival mutex", "survival event", "survival semaphore", "survival own", "survival cycle"})
        EXPECT_EQ(objects.find(kind), std::string::npos) << objects;
    EXPECT_EQ(Processes(machine_).find("SURVIVE.EXE"), std::string::npos) << Processes(machine_);
    std::string windows;
    machine_.Tool(static_cast<int>(proto::Code::ListAllWindows), "", windows);
    EXPECT_EQ(windows.find("survival client"), std::string::npos) << windows;
}

}  // namespace
}  // namespace survival
