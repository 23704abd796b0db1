// `machine listen`: what a program's window hears of a broadcast, seen from
// outside the machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "test_machine.h"

namespace {

// The tool runs as a child process listening for two message names, while the test broadcasts from
// its own process and reads the tool's lines through a pipe. The order matters: the tool's first
// line must be read before anything is posted, or the broadcast could pass before it listens.
TEST(ListenVerb, PrintsEachBroadcastOfTheNamedMessagesWithItsSender) {
    testing_machine::TestMachine machine;
    GetTickCount();  // the machine runs from here on
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t tool = ::fork();
    if (tool == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::execl(MACHINE_TOOL, MACHINE_TOOL, "--machine", machine.dir().c_str(), "listen", "HARDWARE ALERT",
                "Other message", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    FILE* said = ::fdopen(out[0], "r");
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof line, said), nullptr);
    EXPECT_STREQ(line, "listening (Ctrl-C ends)\n");

    // Posted first on purpose: if it were printed, it would be the next line read and the check
    // for HARDWARE ALERT would fail.
    PostMessageA(HWND_BROADCAST, RegisterWindowMessageA("Not listened to"), 1, 1);
    PostMessageA(HWND_BROADCAST, RegisterWindowMessageA("HARDWARE ALERT"), 3, 0x10001);
    ASSERT_NE(std::fgets(line, sizeof line, said), nullptr);
    std::string heard = line;
    EXPECT_NE(heard.find("\"HARDWARE ALERT\" wParam 3 (0x3) lParam 65537 (0x10001) from process "), std::string::npos)
        << heard;
    // The sender is this test's process.
    EXPECT_NE(heard.find(std::to_string(GetCurrentProcessId())), std::string::npos) << heard;

    ::kill(tool, SIGINT);
    int status = 0;
    ::waitpid(tool, &status, 0);
    std::fclose(said);
}

// The first command lacks a message name; the second has one, but no machine runs in the folder.
TEST(ListenVerb, NeedsAMessageAndARunningMachine) {
    char pattern[] = "/tmp/listen-idle-XXXXXX";
    std::string idle = ::mkdtemp(pattern);
    for (const char* arguments : {" listen", " listen \"HARDWARE ALERT\""}) {
        std::string command = std::string(MACHINE_TOOL) + " --machine " + idle + arguments + " >/dev/null 2>&1";
        int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << arguments;
    }
    ::rmdir(idle.c_str());
}

}  // namespace
