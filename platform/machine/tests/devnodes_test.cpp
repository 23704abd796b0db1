// The device-node tree the machine makes of its description: the nodes of
// today, the description's additions and changes, and changes while it
// runs.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "default_machine.h"
#include "devnodes.h"

namespace simpc {
namespace {

// Appends the extra text to the default machine file, so it must consist of whole top-level keys,
// and parses the two as one description. A parse error marks the test as failed but does not stop
// it; the nullptr returned then is what callers must assert on before they use the machine.
std::unique_ptr<Machine> WithExtra(const std::string& extra) {
    std::ifstream in(std::string(SIMPC_MACHINES_DIR) + "/default.yaml");
    std::stringstream text;
    text << in.rdbuf() << extra;
    auto loaded = MachineDescription::Parse(text.str(), "default.yaml");
    EXPECT_TRUE(loaded.ok()) << loaded.error;
    return loaded.ok() ? test::Build(loaded.description) : nullptr;
}

TEST(DeviceTree, AddsAndChangesNodesAndRemovesWhatIsBelowARemovedOne) {
    auto machine = WithExtra(R"(
devnodes:
  - {name: com1, irq: [{number: 4, level: true, shared: true}], description: Modem Port}
  - {name: card, device_id: 'ISAPNP\CRD0001\0', class: MEDIA, parent: isa, io: [{base: 0x220, end: 0x22F}],
     dma: [1, 5]}
  - {name: fdc, status: removed}
mouse: {type: serial, port: 2, buttons: 3}
)");
    ASSERT_NE(machine, nullptr);
    DeviceTree* tree = FindDeviceTree(*machine);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->Errors(), "");
    const auto& nodes = tree->Nodes();
    const Devnode& com1 = nodes[static_cast<std::size_t>(tree->Find("com1"))];
    EXPECT_EQ(com1.description, "Modem Port");
    ASSERT_EQ(com1.irq.size(), 1u);
    EXPECT_TRUE(com1.irq[0].level);
    // The item gives com1 an irq list and a description but no io, so the one range from the
    // built-in node must survive. An item changes just the keys it names.
    EXPECT_EQ(com1.io.size(), 1u);  // what the item did not give stays
    int card = tree->Find("card");
    ASSERT_GE(card, 0);
    EXPECT_EQ(nodes[static_cast<std::size_t>(card)].parent, tree->Find("isa"));
    // The description spells this id in capitals and the lookup uses small letters, so ids must be
    // compared without regard to case.
    EXPECT_EQ(tree->FindId("isapnp\\crd0001\\0"), card);
    // The description removes fdc and does not mention floppy0, which is gone because it hangs
    // below fdc. A removed node can still be found by name in the list; Present() is what tells it
    // apart.
    EXPECT_FALSE(nodes[static_cast<std::size_t>(tree->Find("floppy0"))].Present());
    // The serial mouse sits on its port and takes the port's interrupt.
    const Devnode& mouse = nodes[static_cast<std::size_t>(tree->Find("mouse"))];
    EXPECT_EQ(mouse.parent, tree->Find("com2"));
    // The mouse item gives a port but no interrupt, so the 3 here can come from nowhere but com2.
    EXPECT_EQ(tree->Mouse().irq, 3);
    EXPECT_EQ(tree->Mouse().buttons, 3);
    // Handles, and the walk of the present nodes.
    EXPECT_EQ(tree->IndexOf(DeviceTree::Handle(card)), card);
    // The root is not an entry of the node list, so its handle gives -1. A handle that names
    // nothing gives -2, which callers must keep apart from the root.
    EXPECT_EQ(tree->IndexOf(DeviceTree::kRootHandle), -1);
    EXPECT_EQ(tree->IndexOf(DeviceTree::kRootHandle + 0x41), -2);
    // Even a handle made by Handle() is checked against the list: index 10000 lies past its end.
    EXPECT_EQ(tree->IndexOf(DeviceTree::Handle(10000)), -2);
    // Siblings are followed until a negative index ends the walk. The list keeps removed nodes, so
    // it is the walk that has to skip them.
    for (int child = tree->FirstChild(tree->Find("isa")); child >= 0; child = tree->NextSibling(child))
        EXPECT_NE(nodes[static_cast<std::size_t>(child)].name, "fdc");
}

// Two stages can turn a list down. The first cases parse well and still yield a machine, with the
// complaint kept in the tree's Errors(); the later ones break a range that the parser itself
// checks, so no description results.
TEST(DeviceTree, WhatTheListCannotMeanIsSaid) {
    struct Case {
        const char* extra;
        // Compared as a part of the whole error text, so the wording around it may change freely.
        // The board item has no device_id and is not faulted for it, which means it alters a node
        // the tree already has; the fault is that its new parent stands later in the list.
        const char* error;
    } const cases[] = {
        {"devnodes:\n  - {name: card, class: MEDIA}\n", "needs a device_id"},
        {"devnodes:\n  - {name: card, device_id: 'X\\Y\\0', parent: nosuch}\n", "no node 'nosuch'"},
        {"devnodes:\n  - {name: board, parent: isa}\n", "must come after its parent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        auto machine = WithExtra(c.extra);
        ASSERT_NE(machine, nullptr);
        EXPECT_NE(FindDeviceTree(*machine)->Errors().find(c.error), std::string::npos)
            << FindDeviceTree(*machine)->Errors();
    }
    // Refused by the reader: values out of range.
    for (const char* bad : {"devnodes:\n  - {name: x, device_id: 'A\\B\\0', irq: [{number: 16}]}\n",
                            "devnodes:\n  - {name: x, device_id: 'A\\B\\0', dma: [8]}\n",
                            "devnodes:\n  - {name: x, device_id: 'A\\B\\0', io: [{base: 0x300, end: 0x2FF}]}\n",
                            "mouse: {type: serial, port: 0}\n", "mouse: {type: ps2, port: 1}\n"}) {
        // Each text breaks one limit: IRQ numbers end at 15, DMA channels at 7, a range may not
        // end below its base (2FFh under 300h), a serial mouse needs a port from 1 up, and a PS/2
        // mouse takes none. The parser is called directly because WithExtra counts a refusal as a
        // failure.
        std::ifstream in(std::string(SIMPC_MACHINES_DIR) + "/default.yaml");
        std::stringstream text;
        text << in.rdbuf() << bad;
        EXPECT_FALSE(MachineDescription::Parse(text.str(), "default.yaml").ok()) << bad;
    }
}

TEST(DeviceTree, ChangesWhileTheMachineRunsAreHeard) {
    auto machine = test::DefaultMachine();
    ASSERT_NE(machine, nullptr);
    DeviceTree* tree = FindDeviceTree(*machine);
    int heard = 0;
    tree->AddChangeListener([&](DeviceTree&) { ++heard; });
    // Change() returns an empty string when the change is made and an error text when it is
    // refused, hence EQ and NE against "" below.
    EXPECT_EQ(machine->Change("devnodes", "lpt1", "stopped"), "");
    const Devnode& lpt1 = tree->Nodes()[static_cast<std::size_t>(tree->Find("lpt1"))];
    EXPECT_FALSE(lpt1.Started());
    // A stopped node records why it does not run, and the status bit tested next is clear to
    // match.
    EXPECT_EQ(lpt1.problem, DeviceTree::kProblemDisabled);
    EXPECT_EQ(tree->StatusFlags(tree->Find("lpt1")) & 8, 0u);
    EXPECT_NE(machine->Change("devnodes", "lpt1", "paused"), "");
    EXPECT_NE(machine->Change("devnodes", "nosuch", "stopped"), "");
    EXPECT_EQ(machine->Change("devnodes", "isa", "removed"), "");
    // Removing isa takes com1 with it, although com1 was not named in the change.
    EXPECT_FALSE(tree->Nodes()[static_cast<std::size_t>(tree->Find("com1"))].Present());
    EXPECT_NE(machine->Change("devnodes", "com1", "started"), "");  // gone with its bus
    EXPECT_EQ(machine->Change("mouse", "irq", "9"), "");
    // The change goes to the mouse device, yet the node's own irq entry must follow, or the tree
    // and the mouse would disagree.
    EXPECT_EQ(tree->Nodes()[static_cast<std::size_t>(tree->Find("mouse"))].irq[0].number, 9);
    EXPECT_EQ(machine->Change("mouse", "present", "false"), "");
    EXPECT_FALSE(tree->Nodes()[static_cast<std::size_t>(tree->Find("mouse"))].Present());
    // Seven changes were asked for and three refused: paused, nosuch and the start of com1. The
    // listener hears the four that were made and none of the refused ones.
    EXPECT_EQ(heard, 4);
}

}  // namespace
}  // namespace simpc
