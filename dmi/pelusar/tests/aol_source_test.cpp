// The Alert on LAN groups as the attribute source answers them, over the
// machine's stand-in agent (the description's `aol` section, changed while
// the machine runs), in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "aol_source.h"
#include "protocol.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

constexpr char kAgent[] = R"(aol:
  hardware_version: 0x10002
  client: [Adapter, "00-A0-C9-01-02-03", "10.0.0.21", "AOL 1.0", "CL\u00cfENT"]
  heartbeat: [1, 60, 3, 4]
  watchdog: [0, 120, 7, 8, 1]
  retransmit: [3, 2, 5, 6, 7, 8]
  monitoring: [1, 30, 5, 0]
  destination: 10.0.0.2
  port: 70000
  events:
    - {id: 10, name: Cover Removed, enabled: true}
    - {id: 20, name: Processor Missing, enabled: false, status: true}
  capabilities:
    - {id: 5, name: A, description: Alpha, status: true,
       sub_capabilities: [{id: 1, name: A1, description: one}, {id: 2, name: A2}]}
    - {id: 6, name: B, status: false, sub_capabilities: [{id: 3, name: B3}]}
)";

struct Answer {
  bool present = false;
  std::uint32_t id = 0, type = 0;
  std::uint64_t number = 0;
  std::string text;
};

Answer Read(const AttributeValue* v) {
  Answer a;
  if (v == nullptr) return a;
  a.id = v->id;
  a.type = v->type;
  if (v->data == nullptr || v->type == 0) return a;
  a.present = true;
  if (v->type == 8) {
    std::uint32_t length = 0;
    std::memcpy(&length, v->data, 4);
    const char* text = static_cast<const char*>(v->data) + 4;
    a.text.assign(text, length);
    EXPECT_EQ(text[length], '\0');
  } else if (v->type == 6) {
    std::memcpy(&a.number, v->data, 8);
  } else {
    std::uint32_t n = 0;
    std::memcpy(&n, v->data, 4);
    a.number = n;
  }
  return a;
}

// The value at (group, attribute) for `key`, or for the first row without one.
Answer Get(DWORD group, DWORD attribute, const DWORD* key = nullptr) {
  AttributeValue k{1, 5, key};
  return Read(CiGetAttribute1x(1, group, attribute, key != nullptr ? 1 : 0, key != nullptr ? &k : nullptr));
}
Answer Get(DWORD group, DWORD attribute, DWORD key) { return Get(group, attribute, &key); }

std::string Show(const Answer& a) {
  if (!a.present) return "none";
  return a.type == 8 ? "\"" + a.text + "\"" : std::to_string(a.number) + (a.type == 6 ? "L" : "");
}

// The keys of a group walked with get-next from the first row.
std::vector<DWORD> Walk(DWORD group, DWORD attribute = 1) {
  std::vector<DWORD> keys;
  AttributeValue* v = CiGetNextAttribute1x(1, group, attribute, 0, nullptr);
  for (int n = 0; n < 20 && v != nullptr && v->data != nullptr; ++n) {
    DWORD key = static_cast<DWORD>(Read(v).number);
    keys.push_back(key);
    AttributeValue k{attribute, 5, &key};
    v = CiGetNextAttribute1x(1, group, attribute, 1, &k);
  }
  return keys;
}

class AolSource : public testing::Test {
 protected:
  explicit AolSource(const std::string& agent = kAgent)
      : machine_(Options{.virtual_clock = true, .overrides = agent}) {
    pelusar::ResetAolSourceForTests();
  }
  ~AolSource() override { pelusar::ResetAolSourceForTests(); }

  void Change(const std::string& key, const std::string& value) {
    ASSERT_EQ(machine_.ChangeDevice("aol", key, value), "");
  }

  TestMachine machine_;
};

TEST_F(AolSource, GroupsAnswerTheAgentsState) {
  struct Row {
    DWORD group, attribute, key;  // key 0: the first row
    const char* expected;
  } rows[] = {
      {1, 1, 0, "\"Intel Corporation\""}, {1, 2, 0, "\"Alert on LAN\""}, {1, 3, 0, "\"Version 1.0\""},
      {1, 4, 0, "\"\""}, {1, 5, 0, "none"}, {1, 6, 0, "7"}, {1, 6, 1, "7"}, {1, 6, 2, "none"},
      {2, 1, 0, "65538"}, {2, 2, 0, "\"Adapter\""}, {2, 4, 0, "\"10.0.0.21\""},
      {2, 6, 0, "\"CL\xCF" "ENT\""},  // the ANSI code page
      {2, 7, 0, "1L"}, {2, 8, 0, "3"}, {2, 13, 0, "8"}, {2, 14, 0, "1L"}, {2, 15, 0, "60"}, {2, 17, 0, "4"},
      {2, 18, 0, "0L"}, {2, 19, 0, "120"}, {2, 21, 0, "8"}, {2, 22, 0, "1L"}, {2, 23, 0, "1"}, {2, 25, 0, "5"},
      {2, 26, 0, "0L"}, {2, 27, 0, "1033"}, {2, 28, 0, "none"}, {2, 2, 2, "none"},
      {3, 1, 0, "10"}, {3, 2, 20, "\"Processor Missing\""}, {3, 3, 10, "1L"}, {3, 3, 20, "0L"},
      {3, 4, 20, "0"},  // the list gives no status: 0 until its refresh
      {3, 5, 10, "0"}, {3, 1, 30, "none"},
      {4, 1, 0, "\"10.0.0.2\""}, {4, 2, 0, "4464"},  // the port's 16 bits
      {5, 1, 0, "5"}, {5, 2, 6, "\"B\""}, {5, 3, 5, "\"Alpha\""}, {5, 3, 6, "\"\""}, {5, 4, 5, "1L"},
      {5, 4, 6, "0L"}, {5, 5, 5, "1L"}, {5, 5, 6, "1L"},
      {6, 1, 0, "1"}, {6, 2, 3, "6"}, {6, 3, 2, "\"A2\""}, {6, 4, 1, "\"one\""}, {6, 4, 2, "\"\""},
      {0, 1, 0, "none"}, {7, 1, 0, "none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "group " << row.group << " attribute " << row.attribute << " key " << row.key);
    Answer a = row.key == 0 ? Get(row.group, row.attribute) : Get(row.group, row.attribute, row.key);
    EXPECT_EQ(Show(a), row.expected);
    if (a.present) {
      EXPECT_EQ(a.id, row.attribute);
    }
  }
  EXPECT_EQ(Walk(3), (std::vector<DWORD>{10, 20}));
  EXPECT_EQ(Walk(5), (std::vector<DWORD>{5, 6}));
  EXPECT_EQ(Walk(6), (std::vector<DWORD>{1, 2, 3}));
  // A scalar group has one row: the row after key 1 has no value.
  DWORD one = 1;
  AttributeValue key{1, 5, &one};
  EXPECT_FALSE(Read(CiGetNextAttribute1x(1, 2, 2, 1, &key)).present);
  // A group without a handler: an empty value from get, null from get-next.
  EXPECT_EQ(CiGetAttribute1x(1, 7, 1, 0, nullptr)->type, 0u);
  EXPECT_EQ(CiGetNextAttribute1x(1, 7, 1, 0, nullptr), nullptr);
  EXPECT_EQ(CiGetNextAttribute1x(1, 0, 1, 0, nullptr), nullptr);
}

TEST_F(AolSource, CounterTypes) {
  struct Row {
    DWORD group;
    std::vector<DWORD> numbers;
    DWORD last;
  } rows[] = {{1, {6}, 6}, {2, {1, 7, 16, 27}, 28}, {3, {1, 3, 4, 5}, 5}, {4, {2}, 2}, {5, {1, 4, 5}, 5},
              {6, {1, 2}, 4}, {7, {}, 3}};
  for (const Row& row : rows)
    for (DWORD a = 1; a <= row.last; ++a) {
      bool number = std::find(row.numbers.begin(), row.numbers.end(), a) != row.numbers.end() ||
                    (row.group == 2 && a >= 7 && a <= 27);
      EXPECT_EQ(AttributeCounterType(row.group, a), number ? 4u : 1u) << row.group << "," << a;
    }
}

TEST_F(AolSource, KeysThatCannotBeReadGiveNoValue) {
  char text[8] = {1, 0, 0, 0, 'x'};
  AttributeValue as_text{1, 8, text};
  EXPECT_EQ(Read(CiGetAttribute1x(1, 2, 2, 1, &as_text)).present, false);
  AttributeValue no_data{1, 5, nullptr};
  EXPECT_EQ(Read(CiGetAttribute1x(1, 2, 2, 1, &no_data)).present, false);
  std::uint32_t wide[2] = {20, 0};
  AttributeValue as_wide{1, 6, wide};
  EXPECT_EQ(Show(Read(CiGetAttribute1x(1, 3, 2, 1, &as_wide))), "\"Processor Missing\"");
  // More keys than the framework lists arrive as a count with no list: the first row.
  EXPECT_EQ(Show(Read(CiGetAttribute1x(1, 3, 1, 7, nullptr))), "10");
}

TEST_F(AolSource, AnswersAreKeptTwoSecondsAndEventStatesOne) {
  EXPECT_EQ(Show(Get(2, 8)), "3");
  EXPECT_EQ(Show(Get(2, 2)), "\"Adapter\"");
  EXPECT_EQ(Show(Get(3, 3, 20)), "0L");
  EXPECT_EQ(Show(Get(3, 4, 20)), "0");
  Change("retransmit", "9,9,9,9,9,9");
  Change("event.20.enabled", "true");
  Change("client1", "Renamed");
  Sleep(1000);
  EXPECT_EQ(Show(Get(2, 8)), "3");
  EXPECT_EQ(Show(Get(2, 2)), "\"Adapter\"");
  EXPECT_EQ(Show(Get(3, 3, 20)), "0L");
  Sleep(1000);
  // The event's state is asked again after a second; the rest is kept.
  EXPECT_EQ(Show(Get(3, 3, 20)), "1L");
  EXPECT_EQ(Show(Get(3, 4, 20)), "1");
  EXPECT_EQ(Show(Get(2, 8)), "3");
  Sleep(1000);
  EXPECT_EQ(Show(Get(2, 8)), "9");
  EXPECT_EQ(Show(Get(2, 2)), "\"Renamed\"");
  // Asked on every request: the global switch and a capability's function.
  Change("global_enable", "false");
  Change("capability.6.status", "true");
  EXPECT_EQ(Show(Get(2, 7)), "0L");
  EXPECT_EQ(Show(Get(5, 4, 6)), "1L");
}

TEST_F(AolSource, AFailingMethodTakesOnlyItsOwnAttributes) {
  struct Row {
    const char* method;
    const char* fault;
    DWORD group, attribute, key;
  } rows[] = {
      {"GetRetransmitInfo", "0:5", 2, 8, 0},
      {"GetRetransmitInfo", "0x80004005", 2, 13, 0},
      {"GetClientInfo", "0:31", 2, 2, 0},
      {"GetHeartbeatInfo", "0x8001010E", 2, 14, 0},
      {"GetGlobalEnableStatus", "0:1", 2, 7, 0},
      {"GetEventDestinationInfo", "0:2", 4, 1, 0},
      {"GetControlFunctionStatus", "0:9", 5, 4, 5},
      {"GetFirstEventInfo", "0:4", 3, 1, 10},
      // Without the client texts there is no client to ask capabilities for.
      {"GetClientInfo", "0:31", 6, 1, 1},
      {"EventsInitialize", "0:6", 5, 1, 5},
      {"GetFirstClientCapability", "0x80004005", 5, 1, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + "=" + row.fault);
    pelusar::ResetAolSourceForTests();
    Change(std::string("fault.") + row.method, row.fault);
    EXPECT_FALSE((row.key == 0 ? Get(row.group, row.attribute) : Get(row.group, row.attribute, row.key)).present);
    EXPECT_EQ(Show(Get(2, 23)), "1");  // the monitoring answer still comes
    EXPECT_EQ(Show(Get(1, 6)), "7");
    Change(std::string("fault.") + row.method, "none");
    // Not asked again within the cache period, unless it is asked on every
    // request; after the drop it answers.
    const bool every_request =
        std::string(row.method) == "GetGlobalEnableStatus" || std::string(row.method) == "GetControlFunctionStatus";
    EXPECT_EQ((row.key == 0 ? Get(row.group, row.attribute) : Get(row.group, row.attribute, row.key)).present,
              every_request);
    Sleep(3000);
    EXPECT_TRUE((row.key == 0 ? Get(row.group, row.attribute) : Get(row.group, row.attribute, row.key)).present);
  }
}

TEST_F(AolSource, AListThatFailsMidwayKeepsWhatCame) {
  Change("fault.GetNextEventInfo", "0:5");
  Change("fault.GetNextClientSubCapability", "0x80004005");
  EXPECT_EQ(Walk(3), (std::vector<DWORD>{10}));
  EXPECT_EQ(Walk(6), (std::vector<DWORD>{1, 3}));
  EXPECT_EQ(Show(Get(5, 5, 6)), "1L");
}

TEST_F(AolSource, ALongTextIsCutAt256Characters) {
  Change("client2", std::string(300, 'x'));
  Answer a = Get(2, 3);
  EXPECT_EQ(a.text, std::string(256, 'x'));
}

TEST_F(AolSource, RequestsFromThreadsWithoutComReachTheAgent) {
  // The first request comes from a thread without COM that then ends; the
  // agent still answers that thread and every later one.
  Answer first, second;
  std::thread([&] { first = Get(2, 2); }).join();
  std::thread([&] { second = Get(5, 2, 5); }).join();
  EXPECT_EQ(Show(first), "\"Adapter\"");
  EXPECT_EQ(Show(second), "\"A\"");
  EXPECT_EQ(Show(Get(3, 2, 10)), "\"Cover Removed\"");
}

TEST_F(AolSource, AnAgentCallThatDoesNotAnswerFailsInTime) {
  Change("fault.GetHeartbeatInfo", "0:0:30000");
  DWORD start = GetTickCount();
  EXPECT_FALSE(Get(2, 14).present);
  DWORD waited = GetTickCount() - start;
  EXPECT_GE(waited, 5000u);
  EXPECT_LT(waited, 6000u);
  // While it is still out, the agent is not asked: the answer is none at once.
  start = GetTickCount();
  EXPECT_FALSE(Get(2, 8).present);
  EXPECT_LT(GetTickCount() - start, 1000u);
  EXPECT_EQ(Show(Get(1, 1)), "\"Intel Corporation\"");
  Change("fault.GetHeartbeatInfo", "none");
  Sleep(30000);
  EXPECT_EQ(Show(Get(2, 15)), "60");
  EXPECT_EQ(Show(Get(2, 8)), "3");
}

TEST_F(AolSource, ALetGoWhileACallIsOutEndsTheAgentThreadAfterIt) {
  // The library is let go while an agent call still runs. When the call
  // returns, its thread ends (a thread spinning on a closed wake would hold
  // the machine's time still), and a new start answers again.
  Change("fault.GetHeartbeatInfo", "0:0:30000");
  EXPECT_FALSE(Get(2, 14).present);
  pelusar::ShutDownAolSource(false);
  Change("fault.GetHeartbeatInfo", "none");
  Sleep(60000);
  pelusar::ResetAolSourceForTests();
  EXPECT_EQ(Show(Get(2, 15)), "60");
  EXPECT_EQ(Show(Get(2, 8)), "3");
}

TEST(AolSourceOnNt, TheAgentAnswersThere) {
  TestMachine machine{Options{.personality = "nt4", .virtual_clock = true, .overrides = kAgent}};
  pelusar::ResetAolSourceForTests();
  EXPECT_EQ(Show(Get(1, 6)), "7");
  EXPECT_EQ(Show(Get(2, 5)), "\"AOL 1.0\"");
  EXPECT_EQ(Walk(6), (std::vector<DWORD>{1, 2, 3}));
  pelusar::ResetAolSourceForTests();
}

class AolSourceDuplicates : public AolSource {
 protected:
  AolSourceDuplicates()
      : AolSource(R"(aol:
  client: [a, b, c, d, e]
  events: [{id: 1}, {id: 2}, {id: 1}, {id: 3}]
  capabilities:
    - {id: 5, sub_capabilities: [{id: 1, name: first}, {id: 2}]}
    - {id: 6, sub_capabilities: [{id: 1, name: again}, {id: 3}]}
    - {id: 5}
)") {}
};

TEST_F(AolSourceDuplicates, RowsWithAnIdSeenBeforeAreSkipped) {
  // Each walk ends; a row whose id came before cannot be looked up anyway.
  EXPECT_EQ(Walk(3), (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(Walk(5), (std::vector<DWORD>{5, 6}));
  EXPECT_EQ(Walk(6), (std::vector<DWORD>{1, 2, 3}));
  EXPECT_EQ(Show(Get(6, 3, 1)), "\"first\"");
  EXPECT_EQ(Show(Get(6, 2, 3)), "6");
}

struct Missing {
  const char* name;
  const char* overrides;
};

class AolSourceWithoutAgent : public testing::TestWithParam<Missing> {};

TEST_P(AolSourceWithoutAgent, OnlyTheComponentGroupAnswersAndTheAgentIsNotTriedAgain) {
  TestMachine machine{Options{.virtual_clock = true, .overrides = GetParam().overrides}};
  pelusar::ResetAolSourceForTests();
  EXPECT_EQ(Show(Get(1, 6)), "1");
  EXPECT_EQ(Show(Get(1, 1)), "\"Intel Corporation\"");
  EXPECT_EQ(Show(Get(1, 4)), "\"\"");
  for (DWORD group = 2; group <= 6; ++group) {
    EXPECT_FALSE(Get(group, 1).present) << group;
    EXPECT_FALSE(Get(group, 1, 1).present) << group;
  }
  EXPECT_EQ(Walk(3), std::vector<DWORD>{});
  if (std::string(GetParam().name) == "initialize_fails") {
    ASSERT_EQ(machine.ChangeDevice("aol", "initialize_error", "0"), "");
  }
  Sleep(3000);
  EXPECT_EQ(Show(Get(1, 6)), "1");
  EXPECT_FALSE(Get(2, 2).present);
  pelusar::ResetAolSourceForTests();
}

INSTANTIATE_TEST_SUITE_P(Agents, AolSourceWithoutAgent,
                         testing::Values(Missing{"not_installed", ""},
                                         Missing{"initialize_fails", "aol: {initialize_error: 12}"},
                                         Missing{"initialize_answers_an_error", "aol: {faults: {Initialize: {hresult: 0x80004005}}}"}),
                         [](const testing::TestParamInfo<Missing>& info) { return std::string(info.param.name); });

}  // namespace
