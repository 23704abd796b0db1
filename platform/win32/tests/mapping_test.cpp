// File mappings and the shared arena: the same bytes in every process.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>

#include "arena.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Runs each test on its own machine and checks mappings from both sides: what another process
// writes must appear in a view already open here, and a byte written here must be readable there.
// Helper processes do the other side's work and report through their exit code. The remaining test
// covers the arguments that mapping calls must refuse.
class Mapping : public ::testing::Test {
protected:
    TestMachine machine;
};

TEST_F(Mapping, AnotherProcessWritesWhatThisOneReads) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, "PIPE_QUANDREL_SEND");
    ASSERT_NE(mapping, nullptr);
    // Mapped before the helper writes, so the text can only arrive through shared memory. Size 0
    // maps the whole mapping.
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    // Memory with no file behind it starts zeroed.
    EXPECT_EQ(view[0], '\0');
    EXPECT_EQ(TestMachine::Finish(machine.StartHelper("map-write PIPE_QUANDREL_SEND \"hello there\"")), 0u);
    EXPECT_STREQ(view, "hello there");
    EXPECT_TRUE(FlushViewOfFile(view, 0));
    EXPECT_TRUE(UnmapViewOfFile(view));
    EXPECT_FALSE(UnmapViewOfFile(view));
    CloseHandle(mapping);
}

TEST_F(Mapping, ViewsAreCheckedAgainstTheMapping) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READONLY, 0, 4096, nullptr);
    ASSERT_NE(mapping, nullptr);
    struct Case {
        const char* what;
        // Views must start on a multiple of 64 KB, so 4096 is refused although it is a page
        // boundary.
        DWORD access, offset;
        SIZE_T size;
        DWORD error;
    } cases[] = {
        {"offset off the granularity", FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
        {"longer than the mapping", FILE_MAP_READ, 0, 8192, ERROR_ACCESS_DENIED},
        {"writing a read-only mapping", FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MapViewOfFile(mapping, c.access, 0, c.offset, c.size), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // With no file behind the mapping there is none to take a length from, so size 0 is invalid.
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(mapping);
}

TEST_F(Mapping, TheArenaIsOneMemoryInEveryProcess) {
    GetTickCount();  // joins the machine
    constexpr std::uint32_t kOffset = 0x400;  // in the BIOS data area
    *static_cast<unsigned char*>(arena::Linear(kOffset)) = 0x5A;
    // The exit code is the byte the helper read.
    EXPECT_EQ(TestMachine::Finish(machine.StartHelper("arena-read 0x400")), 0x5Au);
}

}  // namespace
