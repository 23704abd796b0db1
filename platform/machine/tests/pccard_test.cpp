// The PC Card sockets of the description and their devices' changes.
#include <gtest/gtest.h>

#include "machine.h"
#include "machine/pccard.h"
#include "test_machine.h"

namespace simpc {
namespace {

// The first socket leaves out slot and width so the defaults show, and holds a card that is not
// powered. The second gives both numbers and has no card, which lets a later change insert one.
const char kSockets[] = R"(pccard:
  - location: Left, upper
    card: {manufacturer: Varnel, product: Modem, serial: S1, asset_tag: A1, socket_type: 2,
           device_data: "Modem, CardBus", powered: false, thermal: 3}
  - {location: "Left, lower", slot: 7, width: 4}
)";

// Returns null when the description is refused, with the parser's message in `error` if the caller
// passed one. `sections` is appended to the minimal description, so it has to start with a
// top-level key.
std::unique_ptr<Machine> Build(const std::string& sections, std::string* error = nullptr) {
    auto loaded = MachineDescription::Parse(test::MinimalYaml() + sections, "m.yaml");
    if (!loaded.ok()) {
        if (error) *error = loaded.error;
        return nullptr;
    }
    return Machine::Create(loaded.description).machine;
}

TEST(PcCard, TheDescriptionGivesSocketsAndCards) {
    std::string error;
    auto machine = Build(kSockets, &error);
    ASSERT_NE(machine, nullptr) << error;
    PcCardSockets* sockets = FindPcCardSockets(*machine);
    ASSERT_NE(sockets, nullptr);
    ASSERT_EQ(sockets->Sockets().size(), 2u);
    const PcCardSocketConfig& first = *sockets->Socket(0);
    EXPECT_EQ(first.location, "Left, upper");
    // Positions count from 0 and slots from 1, so the first socket gets 0 + 1 = 1.
    EXPECT_EQ(first.system_slot, 1) << "from the socket's position";
    EXPECT_EQ(first.width, 5);
    EXPECT_TRUE(first.card.present);
    EXPECT_FALSE(first.card.powered);
    EXPECT_EQ(first.card.thermal, 3);
    EXPECT_EQ(first.card.socket_type, 2);
    EXPECT_EQ(first.card.device_data, "Modem, CardBus");
    const PcCardSocketConfig& second = *sockets->Socket(1);
    EXPECT_FALSE(second.card.present);
    EXPECT_EQ(second.system_slot, 7);
    EXPECT_EQ(second.width, 4);
    EXPECT_EQ(sockets->Socket(2), nullptr);
    // Device names count from 0, so two sockets give a pccard1 but no pccard2.
    EXPECT_NE(machine->FindDevice("pccard1"), nullptr);
    EXPECT_EQ(machine->FindDevice("pccard2"), nullptr);

    EXPECT_EQ(FindPcCardSockets(*Build("")), nullptr) << "no section, no sockets";
}

// Each row breaks one rule of the section. List indexes in the expected keys count from 0, so the
// fifth socket is pccard[4].
TEST(PcCard, BadSocketsAreRefused) {
    struct Row {
        const char* name;
        std::string yaml;
        const char* expected;
    } rows[] = {
        {"five sockets", "pccard: [{}, {}, {}, {}, {}]\n", "key 'pccard[4]': at most four PC Card sockets"},
        {"not a list", "pccard: {location: x}\n", "expected a list of PC Card sockets"},
        {"thermal outside 2..4", "pccard:\n  - card: {thermal: 5}\n", "key 'pccard[0].card.thermal'"},
        {"unknown card key", "pccard:\n  - card: {colour: red}\n", "key 'pccard[0].card.colour': unknown key"},
        {"bus width", "pccard:\n  - {width: 8}\n", "key 'pccard[0].width'"},
        {"location too long", "pccard:\n  - {location: " + std::string(41, 'x') + "}\n", "key 'pccard[0].location'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_EQ(Build(row.yaml, &error), nullptr);
        // A matching part is enough, so the rest of the message may be reworded.
        EXPECT_NE(error.find(row.expected), std::string::npos) << error;
    }
}

// The rows run in order on one machine. For product, thermal and powered a refused value follows
// an accepted one, so the checks after the loop can tell whether the refusal left a trace.
TEST(PcCard, DevicesChangeTheCardAndRefuseBadValues) {
    std::string error;
    auto machine = Build(kSockets, &error);
    ASSERT_NE(machine, nullptr) << error;
    struct Row {
        const char* device;
        const char* key;
        std::string value;
        bool accepted;
    } rows[] = {
        {"pccard1", "present", "true", true},
        {"pccard1", "product", "Network card", true},
        {"pccard1", "product", std::string(80, 'p'), true},
        {"pccard1", "product", std::string(81, 'p'), false},
        {"pccard1", "location", std::string(41, 'l'), false},
        {"pccard0", "thermal", "4", true},
        {"pccard0", "thermal", "256", false},
        {"pccard0", "powered", "on", true},
        {"pccard0", "powered", "half", false},
        {"pccard0", "socket_type", "1", true},
        {"pccard0", "slot", "3", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.device) + " " + row.key + "=" + row.value);
        // Change returns an empty text on success and a message on refusal.
        EXPECT_EQ(machine->Change(row.device, row.key, row.value).empty(), row.accepted);
    }
    const PcCardSockets& sockets = *FindPcCardSockets(*machine);
    EXPECT_TRUE(sockets.Socket(1)->card.present);
    // The limit is 80 characters: the refused 81 neither replaced the earlier value nor were cut
    // to fit.
    EXPECT_EQ(sockets.Socket(1)->card.product, std::string(80, 'p'));
    EXPECT_EQ(sockets.Socket(0)->card.thermal, 4);
    EXPECT_TRUE(sockets.Socket(0)->card.powered);
    EXPECT_EQ(sockets.Socket(0)->card.socket_type, 1);
}

}  // namespace
}  // namespace simpc
