// The raw protocol from a hostile client: garbage, truncated and oversized
// frames, and valid frames of every request type with hostile fields, on
// new, process, thread and tool connections. Seeded (SURVIVAL_FUZZ_SEED
// replaces the seed); the server must answer afterwards, the same server.
//
// The client is a forked child that speaks only the raw protocol; this
// process stays off the machine, so that no hostile request can end it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "protocol_fuzzer.h"
#include "survival_support.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace survival {
namespace {

constexpr std::uint32_t kFuzzSeed = 2014;
constexpr int kPasses = 8;  // each: every request type, then malformed frames

// The end of the machine log: what the server did last.
std::string LogTail(const TestMachine& machine) {
    std::ifstream log(machine.dir() + "/machine.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    return text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
}

TEST(ProtocolFuzz, HostileFramesOfEveryKindLeaveTheServerServing) {
    const char* given = std::getenv("SURVIVAL_FUZZ_SEED");
    std::uint32_t seed = given != nullptr ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 0)) : kFuzzSeed;
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestMachine machine;
    Install(machine);
    ASSERT_EQ(ToolCall(machine.dir(), ToolRequest::kProcesses), 0);
    pid_t server = ServerPid(machine);
    pid_t child = ::fork();
    if (child == 0) ::_exit(RunFuzzer(machine.dir(), seed, kPasses));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << LogTail(machine);
    // The same server answers.
    EXPECT_EQ(ServerPid(machine), server);
    EXPECT_EQ(ToolCall(machine.dir(), ToolRequest::kProcesses), 0);
    EXPECT_EQ(ToolCall(machine.dir(), ToolRequest::kObjects), 0);
    EXPECT_EQ(ServerPid(machine), server);
}

}  // namespace
}  // namespace survival
