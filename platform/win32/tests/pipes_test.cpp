// Named pipes, overlapped completion, tokens and the process heap.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <thread>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Runs both ends of a named pipe inside one process and checks the data, the error codes and the
// blocking a program would see, then checks the groups in the process token. Server and Client
// open the two ends of this one name, and the tests close the handles they get. The order of
// opening matters: a client needs an existing instance, and one that arrives before
// ConnectNamedPipe makes that call report ERROR_PIPE_CONNECTED. The last tests build their own
// machines, because their results depend on how the machine is set up.
constexpr char kName[] = "\\\\.\\pipe\\TEST_PIPE";

// FILE_FLAG_OVERLAPPED is what lets a connect or read given an OVERLAPPED return at once with
// ERROR_IO_PENDING. The instances argument limits how many servers may share the name: with 1, a
// second call fails with ERROR_PIPE_BUSY.
HANDLE Server(DWORD instances = 2) {
    return CreateNamedPipeA(kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, instances, 64, 64, 0,
                            nullptr);
}

// Opened without FILE_FLAG_OVERLAPPED, so reads and writes on this end block until they are done.
HANDLE Client() {
    return CreateFileA(kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

class Pipes : public ::testing::Test {
protected:
    // The server side needs this personality; on a default TestMachine, CreateNamedPipeA fails, as
    // PipesOn9x checks.
    TestMachine machine{{.personality = "nt4"}};
};

TEST_F(Pipes, ClientAndServerTalkBothWays) {
    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The client came before the server asked: connected already.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(client, "ping", 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    DWORD available = 0;
    // Peeking without a buffer only counts the waiting bytes. They stay in the pipe, so the read
    // below still gets all four.
    ASSERT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(available, 4u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "ping");
    ASSERT_TRUE(WriteFile(server, "pong", 4, &n, nullptr));
    ASSERT_TRUE(ReadFile(client, buffer, 2, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "po") << "a byte pipe gives what the reader asks for";
    // Asks for 16 bytes with two waiting: the read returns those two and does not wait to fill the
    // buffer.
    ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(std::string(buffer, n), "ng");
    CloseHandle(client);
    // The client's end went: what was read is read, then the pipe is broken.
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &n, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(DisconnectNamedPipe(server));
    CloseHandle(server);
}

TEST_F(Pipes, InstancesNamesAndAccount) {
    // An unknown name gives ERROR_FILE_NOT_FOUND, while a known name with no free instance gives
    // ERROR_PIPE_BUSY. A client can tell from this whether waiting makes sense.
    EXPECT_EQ(CreateFileA("\\\\.\\pipe\\NOBODY", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    HANDLE first = Server(1);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Server(1), INVALID_HANDLE_VALUE) << "one instance allowed";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    HANDLE client = CreateFileA("\\\\.\\PIPE\\test_pipe", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE) << "pipe names are not case sensitive";
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE) << "its one instance is taken";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_EQ(CreateNamedPipeA("\\\\.\\pipe\\X", PIPE_ACCESS_DUPLEX, 0, 0, 64, 64, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateNamedPipeA("\\\\.\\X", PIPE_ACCESS_DUPLEX, 0, 1, 64, 64, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    CloseHandle(client);
    CloseHandle(first);
}

TEST_F(Pipes, OverlappedReadCompletesWhenTheBytesCome) {
    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    OVERLAPPED connect{};
    // A manual-reset event, so the successful wait below does not clear it. It can still serve the
    // read later, because starting an overlapped read resets the event first.
    connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ConnectNamedPipe(server, &connect));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(connect.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    ASSERT_EQ(WaitForSingleObject(connect.hEvent, 5000), WAIT_OBJECT_0);
    DWORD n = 99;
    EXPECT_TRUE(GetOverlappedResult(server, &connect, &n, FALSE)) << GetLastError();

    OVERLAPPED read{};
    read.hEvent = connect.hEvent;
    char buffer[8] = {};
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &n, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(GetOverlappedResult(server, &read, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    ASSERT_TRUE(WriteFile(client, "abc", 3, &n, nullptr));
    // TRUE waits for the read to finish, where the FALSE above only asked and got
    // ERROR_IO_INCOMPLETE.
    ASSERT_TRUE(GetOverlappedResult(server, &read, &n, TRUE));
    EXPECT_EQ(std::string(buffer, n), "abc");

    // A pending read of a handle that is closed ends before the close returns.
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &n, &read));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The pending read points at the locals read and buffer. If it could finish after the close
    // had returned, it might write to them when they are no longer in use.
    CloseHandle(server);
    EXPECT_FALSE(GetOverlappedResult(server, &read, &n, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    // And the client hears that the server went.
    EXPECT_FALSE(WriteFile(client, "x", 1, &n, nullptr));
    // Writing to a pipe whose other end has closed gives ERROR_NO_DATA, whereas reading from one
    // gives ERROR_BROKEN_PIPE, as in the first test.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    CloseHandle(client);
    CloseHandle(connect.hEvent);
}

TEST_F(Pipes, AWriterWaitsForRoomAndAFlushForTheReader) {
    HANDLE server = Server();
    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    std::string big(20000, 'x');
    DWORD n = 0;
    // No reader is running yet, so this can return only if the pipe holds all 5000 bytes by
    // itself, although Server asks for 64-byte buffers.
    ASSERT_TRUE(WriteFile(client, big.data(), 5000, &n, nullptr)) << "the first write fits";
    // Collects both writes, 5000 + 20000 = 25000 bytes, in pieces of at most 4096. The sleep gives
    // the large write time to start and find no room.
    std::thread reader([&] {
        Sleep(50);
        std::string got;
        char buffer[4096];
        DWORD r = 0;
        while (got.size() < 25000 && ReadFile(server, buffer, sizeof buffer, &r, nullptr)) got.append(buffer, r);
        EXPECT_EQ(got.size(), 25000u);
    });
    ASSERT_TRUE(WriteFile(client, big.data(), static_cast<DWORD>(big.size()), &n, nullptr));
    EXPECT_EQ(n, big.size());
    // A flush returns once the other end has read everything. The join must still come before the
    // handles are closed, as the thread uses server.
    EXPECT_TRUE(FlushFileBuffers(client));
    reader.join();
    CloseHandle(client);
    CloseHandle(server);
}

TEST(PipesOn9x, NoServerSide) {
    // Built directly and not through the Pipes fixture, whose nt4 machine would allow the server
    // side.
    TestMachine machine;
    EXPECT_EQ(Server(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
}

// The groups of the process's token, as an administrator check reads them.
bool InAdministrators() {
    HANDLE token = nullptr;
    // Having no token counts as not being an administrator.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    // The first call fails on purpose: with no buffer it only reports the size needed, which
    // varies with the number of groups.
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    auto* groups = static_cast<TOKEN_GROUPS*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    EXPECT_TRUE(GetTokenInformation(token, TokenGroups, groups, size, &size));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    // The 2 says how many of the eight numbers count, so the six zeros are only filler.
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                         0, &admins));
    bool found = false;
    // SIDs are compared by content, since the two copies lie at different addresses. The group
    // SIDs point into the groups block, so it is freed only after this loop.
    for (DWORD i = 0; i < groups->GroupCount; ++i) found = found || EqualSid(groups->Groups[i].Sid, admins);
    FreeSid(admins);
    HeapFree(GetProcessHeap(), 0, groups);
    CloseHandle(token);
    return found;
}

TEST(Tokens, TheUsersGroupsFollowTheMachine) {
    // Both settings are tried, each on a new machine, so a check that always gave the same answer
    // would fail one round.
    for (bool admin : {true, false}) {
        TestMachine machine{{.personality = "nt4", .user_is_admin = admin}};
        EXPECT_EQ(InAdministrators(), admin);
    }
}

}  // namespace
