// `machine wmi`: a query's objects as a program of the machine sees them,
// and its errors in words.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "test_machine.h"

namespace {

// Runs the tool through the shell and leaves what it printed in `out`, error text included, since
// `2>&1` joins the two streams. The result is its exit code, or -1 when it did not exit normally.
// `dir` stands unquoted in the command, so it must hold no spaces.
int Tool(const std::string& dir, const std::string& arguments, std::string& out) {
    std::string command = std::string(MACHINE_TOOL) + " --machine " + dir + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    out.clear();
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // The loop has read to the end of the output by now, so the tool is not cut off in mid-write;
    // `pclose` waits for it and yields its status.
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WmiVerb, PrintsEachObjectWithOnePropertyALine) {
    testing_machine::TestMachine machine{
        {.personality = "windows2000",
         .overrides = "network:\n  - {address: 00-A0-C9-E3-1D-4B, ip_addresses: [192.168.0.5, 10.1.2.3], "
                      "ip_subnets: [255.255.255.0, 255.0.0.0]}\n"}};
    GetTickCount();  // the machine runs from here on
    std::string out;
    ASSERT_EQ(Tool(machine.dir(), "wmi \"SELECT IPAddress FROM Win32_NetworkAdapterConfiguration\"", out), 0) << out;
    // Without its key an object has no path: its class heads it.
    EXPECT_EQ(out, "Win32_NetworkAdapterConfiguration\n  IPAddress = {192.168.0.5, 10.1.2.3}\n");
    // The key is among the selected properties here, so a path heads each object. A blank line
    // parts the objects, with none after the last.
    ASSERT_EQ(Tool(machine.dir(), "wmi \"SELECT DeviceID, DriveType FROM Win32_LogicalDisk\"", out), 0) << out;
    EXPECT_EQ(out,
              "Win32_LogicalDisk.DeviceID=\"A:\"\n  DeviceID = A:\n  DriveType = 2\n\n"
              "Win32_LogicalDisk.DeviceID=\"C:\"\n  DeviceID = C:\n  DriveType = 3\n\n"
              "Win32_LogicalDisk.DeviceID=\"D:\"\n  DeviceID = D:\n  DriveType = 5\n");
    // A known class without instances is a success, unlike the unknown class below.
    ASSERT_EQ(Tool(machine.dir(), "wmi \"SELECT * FROM Win32_Share\"", out), 0) << out;
    EXPECT_EQ(out, "no objects\n");
    EXPECT_EQ(Tool(machine.dir(), "wmi \"SELECT * FROM Win32_Nothing\"", out), 1);
    EXPECT_NE(out.find("no such class (0x80041010)"), std::string::npos) << out;
    EXPECT_EQ(Tool(machine.dir(), "wmi \"SELECT * FROM\"", out), 1);
    EXPECT_NE(out.find("does not parse (0x80041017)"), std::string::npos) << out;
    // Four backslashes here are two for the shell, which hands the tool `root\default`. That
    // namespace exists and lacks the class; `root\other` fails on the namespace itself.
    EXPECT_EQ(Tool(machine.dir(), "wmi \"SELECT * FROM Win32_DiskDrive\" --namespace root\\\\default", out), 1);
    EXPECT_NE(out.find("no such class"), std::string::npos) << out;
    EXPECT_EQ(Tool(machine.dir(), "wmi \"SELECT * FROM Win32_DiskDrive\" --namespace root\\\\other", out), 1);
    EXPECT_NE(out.find("no such namespace"), std::string::npos) << out;
    // A missing query is wrong usage, 2, where a query that failed gives 1.
    EXPECT_EQ(Tool(machine.dir(), "wmi", out), 2);
}

TEST(WmiVerb, AMachineWithoutWmiSaysSoAndNoMachineIsStarted) {
    {
        testing_machine::TestMachine machine{{.personality = "windows98"}};
        GetTickCount();
        std::string out;
        EXPECT_EQ(Tool(machine.dir(), "wmi \"SELECT * FROM Win32_DiskDrive\"", out), 1);
        EXPECT_NE(out.find("WMI is not installed"), std::string::npos) << out;
    }
    // An array, not a pointer to a literal, because `mkdtemp` writes the name it chose over the
    // X's.
    char pattern[] = "/tmp/wmi-verb-XXXXXX";
    std::string empty = ::mkdtemp(pattern);
    std::string out;
    EXPECT_EQ(Tool(empty, "wmi \"SELECT * FROM Win32_DiskDrive\"", out), 1);
    EXPECT_EQ(::access((empty + "/machine.log").c_str(), F_OK), -1) << "a machine was started";
    ::rmdir(empty.c_str());
}

}  // namespace
