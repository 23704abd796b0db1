// The Alert on LAN agent's section and its changes while the machine runs.
#include <gtest/gtest.h>

#include "description.h"
#include "machine/aol.h"
#include "test_machine.h"

namespace simpc {
namespace {

// Each fragment is put behind a minimal valid description, so the section under test is the cause
// of the failure. The error must hold the key, which tells a user where to look.
TEST(AolAgent, SectionErrorsNameTheirKey) {
    struct Row {
        const char* section;
        const char* key;
    } rows[] = {
        {"aol: {heartbeat: [1, 2, 3]}", "heartbeat"},
        {"aol: {retransmit: [1, 2, 3, 4, 5, x]}", "retransmit"},
        {"aol: {client: [a, b, c, d, e, f]}", "client"},
        {"aol: {events: [{name: no id}]}", "id"},
        {"aol: {faults: {Reboot: {error: 5}}}", "Reboot"},
        {"aol: {faults: {GetClientInfo: {error: 5, later: 1}}}", "later"},
        {"aol: {port: -1}", "port"},
        {"aol: {colour: blue}", "colour"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.section);
        auto result = MachineDescription::Parse(test::MinimalYaml() + row.section + "\n", "m.yaml");
        EXPECT_FALSE(result.ok());
        EXPECT_NE(result.error.find(row.key), std::string::npos) << result.error;
    }
    // The counterpart of the rows above: fewer clients than five are accepted, a port may exceed
    // 65535, and a delay may carry a unit.
    EXPECT_TRUE(MachineDescription::Parse(test::MinimalYaml() +
                                              "aol: {client: [a], port: 70000, faults: {Initialize: {delay: 2s}},\n"
                                              "      capabilities: [{id: 1, sub_capabilities: [{id: 2}]}]}\n",
                                          "m.yaml")
                    .ok());
}

TEST(AolAgent, ChangesTakeEffectOrSayWhyNot) {
    AolAgentConfig config;
    // The event has id 7 and the capability id 3; the keys below address them by id, not by
    // position, so event 8 is refused.
    config.events = {{7, "Cover", true, false}};
    config.capabilities = {{3, "Power", "", false, {}}};
    AolAgentDevice agent(config);
    struct Row {
        const char* key;
        const char* value;
        bool accepted;
    } rows[] = {
        {"client5", "ID", true},          {"client6", "x", false},         {"global_enable", "no", true},
        {"global_enable", "maybe", false}, {"port", "4294967295", true},    {"port", "-1", false},
        {"heartbeat", "1,2,3,4", true},    {"heartbeat", "1,2,3", false},   {"watchdog", "1,2,3,4,5,6", false},
        {"event.7.enabled", "false", true}, {"event.8.enabled", "true", false}, {"event.7.status", "on", true},
        {"event.7.name", "Lid", true},     {"capability.3.status", "true", true}, {"capability.3.name", "x", false},
        {"fault.GetClientInfo", "0x80004005:0:1500", true}, {"fault.GetClientInfo", "1:2:3:4", false},
        {"fault.Reboot", "1", false},     {"initialize_error", "12", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.key) + "=" + row.value);
        // Change returns an empty text on success and the reason otherwise. The rows run on one
        // agent, so the state checked afterwards is the sum of all of them.
        EXPECT_EQ(agent.Change(row.key, row.value).empty(), row.accepted);
    }
    const AolAgentConfig& s = agent.State();
    // Client keys count from 1, so client5 is the last of five entries, at index 4.
    EXPECT_EQ(s.client[4], "ID");
    EXPECT_FALSE(s.global_enable);
    EXPECT_EQ(s.port, 0xFFFFFFFFu);
    // The later three-number row was refused and left these four values untouched.
    EXPECT_EQ(s.heartbeat, (std::array<std::uint32_t, 4>{1, 2, 3, 4}));
    EXPECT_FALSE(s.events[0].enabled);
    EXPECT_TRUE(s.events[0].status);
    EXPECT_EQ(s.events[0].name, "Lid");
    EXPECT_TRUE(s.capabilities[0].status);
    // The fault text has its error code first and its delay in milliseconds third.
    EXPECT_EQ(s.faults.at("GetClientInfo").hresult, 0x80004005u);
    EXPECT_EQ(s.faults.at("GetClientInfo").delay_ms, 1500u);
    EXPECT_EQ(s.initialize_error, 12u);
    // The value "none" removes the entry. The map is then empty, which also shows that the refused
    // Reboot fault was not stored.
    EXPECT_TRUE(agent.Change("fault.GetClientInfo", "none").empty());
    EXPECT_TRUE(agent.State().faults.empty());
}

}  // namespace
}  // namespace simpc
