// The message channel on both platforms: requests reach the server's
// callback, replies reach the client, and hostile clients leave the server
// serving.
#include "named_pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

constexpr char kName[] = "TEST_CHANNEL";

// What the server's callback saw.
struct Seen {
  std::uint32_t type;
  DWORD count;
  std::string object_name;
  std::string file;
};

struct Record {
  std::mutex lock;
  std::vector<Seen> seen;
  HANDLE arrived = nullptr;  // set at each message
} g_record;

void WINAPI Recorder(void* message, CNamedPipe* connection) {
  auto* bytes = static_cast<const std::uint8_t*>(message);
  Seen seen{};
  std::memcpy(&seen.type, bytes, 4);
  seen.count = connection->LastCount();
  seen.object_name = connection->ObjectName();
  if (seen.type == kPipeHelpRequest) seen.file = reinterpret_cast<const HelpRequest*>(bytes)->file;
  {
    std::lock_guard guard(g_record.lock);
    g_record.seen.push_back(seen);
    SetEvent(g_record.arrived);
  }
  if (seen.type == kPipeAdminQuery) {
    IsAdminReply reply{1, 1, {0, 0, 0}};
    DWORD n = 0;
    connection->Write(&reply, sizeof reply, &n);
  }
}

class Channel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    g_record.seen.clear();
    g_record.arrived = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    server_ = new CNamedPipe(kName, kTrayPipeBufferSize);
    server_->SetCallback(Recorder);
    ASSERT_TRUE(server_->Start(TRUE));
  }
  void TearDown() override {
    server_->Close();
    delete server_;
    CloseHandle(g_record.arrived);
  }
  // Waits for the callback to have seen `n` messages in all.
  bool WaitFor(std::size_t n) {
    for (;;) {
      {
        std::lock_guard guard(g_record.lock);
        if (g_record.seen.size() >= n) return true;
      }
      if (WaitForSingleObject(g_record.arrived, 300000) != WAIT_OBJECT_0) return false;
    }
  }
  static BOOL SendHelp(const char* file) {
    CNamedPipe client(kName, kTrayPipeBufferSize);
    // Between two clients the server may not be listening yet: a client
    // that must get through tries again, as one does after ERROR_PIPE_BUSY.
    int tries = 0;
    while (!client.Start(FALSE)) {
      if (++tries == 50) return FALSE;
      Sleep(20);
    }
    HelpRequest request{kPipeHelpRequest, 7, 1, {}};
    std::snprintf(request.file, sizeof request.file, "%s", file);
    DWORD n = 0;
    BOOL ok = client.Write(&request, sizeof request, &n);
    client.Close();
    return ok;
  }
  bool Nt() const { return std::strcmp(GetParam(), "nt4") == 0; }

  TestMachine machine_{{.personality = GetParam(), .virtual_clock = true}};
  CNamedPipe* server_ = nullptr;
};

TEST_P(Channel, AHelpRequestReachesTheServer) {
  ASSERT_TRUE(SendHelp("Orbdoc3.hlp"));
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(g_record.seen[0].type, kPipeHelpRequest);
  EXPECT_EQ(g_record.seen[0].count, 268u);
  EXPECT_EQ(g_record.seen[0].file, "Orbdoc3.hlp");
  if (Nt()) {
    EXPECT_EQ(g_record.seen[0].object_name, "\\\\.\\pipe\\TEST_CHANNEL_SEND");
  } else {
    EXPECT_EQ(g_record.seen[0].object_name, "TEST_CHANNEL_SEND_0000");
  }
}

TEST_P(Channel, AnAdministratorQueryIsAnswered) {
  CNamedPipe client(kName, kTrayPipeBufferSize);
  ASSERT_TRUE(client.Start(FALSE));
  std::uint32_t query = kPipeAdminQuery;
  DWORD n = 0;
  ASSERT_TRUE(client.Write(&query, sizeof query, &n));
  std::uint8_t reply[16] = {};
  ASSERT_TRUE(client.Read(reply, sizeof reply, &n));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(reply[0], 1);
  EXPECT_EQ(reply[4], 1);
  client.Close();
}

TEST_P(Channel, HostileClientsLeaveTheServerServing) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;  // what the client writes, if anything
    bool seen;                        // whether the callback gets it
  };
  std::vector<std::uint8_t> overlong(2000, 0);
  overlong[0] = kPipeCloseRequest;
  std::vector<std::uint8_t> half(100, 'h');
  half[0] = half[1] = half[2] = half[3] = 0;
  const Case cases[] = {
      {"longer than the channel", overlong, false},
      {"a help request cut short", half, true},
      {"an unknown request type", {0x4D, 0, 0, 0, 'x'}, true},
      {"three bytes", {5, 0, 0}, true},
      {"connects and never writes", {}, false},
  };
  std::size_t expected = 0, served = 0;
  std::vector<CNamedPipe*> silent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* client = new CNamedPipe(kName, kTrayPipeBufferSize);
    // The server makes its next instance after it took the last client: a
    // client that comes at once may find none yet and asks again, as a
    // waiting client would.
    BOOL started = FALSE;
    for (int tries = 0; !started && tries < 250; ++tries) {
      started = client->Start(FALSE);
      if (!started) Sleep(20);
    }
    ASSERT_TRUE(started) << GetLastError();
    DWORD n = 0;
    if (!c.bytes.empty()) {
      BOOL wrote = client->Write(c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &n);
      // Windows 9x refuses a message the channel cannot hold.
      if (!Nt() && c.bytes.size() > kTrayPipeBufferSize - 4) {
        EXPECT_FALSE(wrote);
      }
    }
    if (c.bytes.empty()) {
      silent.push_back(client);
    } else {
      client->Close();
      delete client;  // gone in the middle of whatever it meant to send
    }
    expected += c.seen ? 1 : 0;
    // The next client is served all the same.
    ASSERT_TRUE(SendHelp("next.hlp"));
    ++expected;
    ASSERT_TRUE(WaitFor(expected));
    {
      // Two connections' readers may record in either order.
      std::lock_guard guard(g_record.lock);
      EXPECT_EQ(g_record.seen.size(), expected);
      ++served;
      std::size_t next = 0;
      for (const Seen& seen : g_record.seen) next += seen.file == "next.hlp" ? 1 : 0;
      EXPECT_EQ(next, served);
    }
  }
  std::lock_guard guard(g_record.lock);
  bool short_seen = false;
  for (const Seen& seen : g_record.seen) short_seen = short_seen || seen.count == 100;
  EXPECT_TRUE(short_seen) << "the short request with its own length";
  for (CNamedPipe* client : silent) {
    client->Close();
    delete client;
  }
}

TEST_P(Channel, ClosingTheServerEndsAConnectedReader) {
  CNamedPipe client(kName, kTrayPipeBufferSize);
  ASSERT_TRUE(client.Start(FALSE));
  std::uint32_t query = kPipeHelpRequest;
  HelpRequest request{};
  DWORD n = 0;
  ASSERT_TRUE(client.Write(&request, sizeof request, &n));
  ASSERT_TRUE(WaitFor(1));
  (void)query;
  // Close returns once the accept thread is gone; the reader ends at its read.
  EXPECT_TRUE(server_->Close());
  EXPECT_FALSE(server_->IsAlive());
  client.Close();
}

INSTANTIATE_TEST_SUITE_P(Platforms, Channel, ::testing::Values("windows98", "nt4"));

// Windows 9x only: the channel directory and the size rule.
class Channel9x : public ::testing::Test {
 protected:
  TestMachine machine_{{.personality = "windows98", .virtual_clock = true}};
};

TEST_F(Channel9x, ChannelNumbersAreTheLowestFreeBitPlusOne) {
  std::vector<CNamedPipe*> servers;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto* server = new CNamedPipe(kName, 1024);
    ASSERT_TRUE(server->Open(TRUE));
    names.push_back(server->ObjectName());
    servers.push_back(server);
  }
  EXPECT_EQ(names[0], "TEST_CHANNEL_SEND_0000");
  EXPECT_EQ(names[1], "TEST_CHANNEL_SEND_0002");
  EXPECT_EQ(names[2], "TEST_CHANNEL_SEND_0003");
  // A connection that ends gives its number back.
  delete servers[1];
  auto* again = new CNamedPipe(kName, 1024);
  ASSERT_TRUE(again->Open(TRUE));
  EXPECT_EQ(std::string(again->ObjectName()), "TEST_CHANNEL_SEND_0002");
  delete again;
  delete servers[0];
  delete servers[2];
}

TEST_F(Channel9x, WritesMustFitTheChannelAndWaitAMinuteForTheReader) {
  CNamedPipe server(kName, 1024);
  ASSERT_TRUE(server.Open(TRUE));
  CNamedPipe client(kName, 1024);
  ASSERT_TRUE(client.Start(FALSE));
  std::vector<std::uint8_t> bytes(1021, 1);
  DWORD n = 0;
  EXPECT_FALSE(client.Write(bytes.data(), 1021, &n));
  DWORD before = GetTickCount();
  // Nobody reads: the writer gives up after 60 s of the machine's time.
  EXPECT_FALSE(client.Write(bytes.data(), 1020, &n));
  EXPECT_EQ(n, 1020u);
  EXPECT_GE(GetTickCount() - before, CNamedPipe::kWriteTimeout);
  client.Close();
}

TEST_F(Channel9x, AStoredLengthPastTheChannelIsCutAndReported) {
  CNamedPipe server(kName, 1024);
  ASSERT_TRUE(server.Open(TRUE));
  // A writer of its own that lies about the length.
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "TEST_CHANNEL_SEND_0000");
  ASSERT_NE(mapping, nullptr);
  auto* view = static_cast<std::uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
  std::uint32_t length = 0x7FFFFFF0;
  std::memcpy(view, &length, 4);
  std::memset(view + 4, 'z', 1020);
  HANDLE ready = CreateEventA(nullptr, TRUE, TRUE, "TEST_CHANNEL_SEND_0000_S");
  HANDLE taken = CreateEventA(nullptr, TRUE, FALSE, "TEST_CHANNEL_SEND_0000_A");
  ASSERT_TRUE(server.Connect());
  std::vector<std::uint8_t> buffer(2048, 0);
  DWORD n = 0;
  // The reader waits for the writer to take its answer; this one never does.
  ASSERT_TRUE(server.Read(buffer.data(), 2048, &n));
  EXPECT_EQ(n, length);
  EXPECT_EQ(buffer[1019], 'z');
  EXPECT_EQ(buffer[1020], 0) << "nothing past the channel";
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  CloseHandle(ready);
  CloseHandle(taken);
}

}  // namespace
