/*
 * Answers configuration manager calls from the machine's device-node tree, which it looks up
 * afresh on each call that needs it and does not keep. A handle first goes through Lookup, which
 * turns it into an index, with -1 for the root and a refusal for a node that is not present. The
 * read calls then copy out of the node, and the walks share one helper that turns the resulting
 * index back into a handle. Removal and re-enumeration change the tree, except that a PC Card is
 * switched through its socket's power and the tree follows from there.
 */
#include "configmg.h"

#include <cstring>
#include <string>

#include "host.h"
#include "machine.h"
#include "machine/devnodes.h"
#include "machine/pccard.h"

namespace vmm {

namespace {

simpc::DeviceTree* Tree() { return simpc::FindDeviceTree(host::Machine()); }

// The node of a handle: its index (-1 the root); false for no present node.
bool Lookup(DEVNODE handle, int& index, simpc::DeviceTree*& tree) {
    // The tree is handed out even when the lookup fails, and PresentNode's callers make use of
    // that.
    tree = Tree();
    if (tree == nullptr) return false;
    index = tree->IndexOf(handle);
    // Only -2 means an unknown handle. Testing for any negative index would refuse the root too.
    if (index == -2) return false;
    // The root has no entry in Nodes(), so index must be tested before it is used as a subscript;
    // the root counts as present.
    return index < 0 || tree->Nodes()[static_cast<std::size_t>(index)].Present();
}

// Gives 0 when there is no tree or no such name. Whether the node is present is not asked here;
// Lookup asks it when the handle is used.
DEVNODE Named(const std::string& name) {
    simpc::DeviceTree* tree = Tree();
    int index = tree == nullptr ? -1 : tree->Find(name);
    return index < 0 ? 0 : simpc::DeviceTree::Handle(index);
}

// The registry key a node's flags name; false for flags it has no key for.
bool KeyOf(const simpc::Devnode* node, std::uint32_t flags, std::string& key) {
    // 0x201 joins the software bit 0x001 and the config bit 0x200; other flag bits are ignored.
    // With both set the value matches none of the three kinds and the flags are refused.
    std::uint32_t kind = flags & 0x201;
    if (kind == CM_REGISTRY_SOFTWARE) {
        // The root and a node without a driver give an empty key but still count as success, so
        // the caller sees an empty string and not an error.
        key = node == nullptr || node->driver.empty() ? "" : "System\\CurrentControlSet\\Services\\Class\\" + node->driver;
        return true;
    }
    if (kind == CM_REGISTRY_HARDWARE || kind == CM_REGISTRY_CONFIG) {
        key = "Enum\\" + std::string(node == nullptr ? "HTREE\\ROOT\\0" : node->hardware_key);
        return true;
    }
    return false;
}

// Shared by the parent, child and sibling calls. The step gets a node's index and answers with
// another: -1 stands for the root and becomes its handle, -2 means there is none. The output is
// written only on success.
CONFIGRET Walk(DEVNODE* out, DEVNODE node, int (*step)(simpc::DeviceTree&, int)) {
    if (out == nullptr) return CR_INVALID_POINTER;
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    if (!Lookup(node, index, tree)) return CR_INVALID_DEVNODE;
    int next = step(*tree, index);
    if (next == -2) return CR_NO_SUCH_DEVNODE;
    *out = simpc::DeviceTree::Handle(next);
    return CR_SUCCESS;
}

}  // namespace

DEVNODE configmg::ChannelNode(unsigned channel) { return Named("ide" + std::to_string(channel)); }

// Unit 0 is the master and any other number the slave: channel 1, unit 1 gives "ide1.slave".
DEVNODE configmg::DriveNode(unsigned channel, unsigned unit) {
    return Named("ide" + std::to_string(channel) + (unit == 0 ? ".master" : ".slave"));
}

CONFIGRET _CONFIGMG_Locate_DevNode(DEVNODE* node, const char* device_id, std::uint32_t flags) {
    if (node == nullptr) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    simpc::DeviceTree* tree = Tree();
    if (tree == nullptr) return CR_NO_SUCH_DEVNODE;
    // The root is answered without a search, but only after the check that the machine has a tree
    // at all.
    if (device_id == nullptr || device_id[0] == '\0') {
        *node = simpc::DeviceTree::kRootHandle;
        return CR_SUCCESS;
    }
    int index = tree->FindId(device_id);
    // A node that is known but not present is reported just like an unknown id.
    if (index < 0 || !tree->Nodes()[static_cast<std::size_t>(index)].Present()) return CR_NO_SUCH_DEVNODE;
    *node = simpc::DeviceTree::Handle(index);
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_DevNode_Status(std::uint32_t* status, std::uint32_t* problem, DEVNODE node, std::uint32_t) {
    if (status == nullptr || problem == nullptr) return CR_INVALID_POINTER;
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    if (!Lookup(node, index, tree)) return CR_INVALID_DEVNODE;
    *status = tree->StatusFlags(index);
    *problem = index < 0 ? 0 : tree->Nodes()[static_cast<std::size_t>(index)].problem;
    return CR_SUCCESS;
}

// The key of a node with its subkey.
static CONFIGRET NodeKey(DEVNODE node, const char* subkey, std::uint32_t flags, std::string& key) {
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    if (!Lookup(node, index, tree)) return CR_INVALID_DEVNODE;
    // The root is passed as null, since it has no Devnode; KeyOf picks its fixed key or the empty
    // one.
    if (!KeyOf(index < 0 ? nullptr : &tree->Nodes()[static_cast<std::size_t>(index)], flags, key)) return CR_INVALID_FLAG;
    if (subkey != nullptr && subkey[0] != '\0') key += "\\" + std::string(subkey);
    return CR_SUCCESS;
}

// Builds the key through NodeKey just as Get_DevNode_Key does, so the two agree for the same
// arguments. For the root's hardware key "Enum\HTREE\ROOT\0" it answers 17 characters plus the
// zero, 18.
CONFIGRET _CONFIGMG_Get_DevNode_Key_Size(std::uint32_t* size, DEVNODE node, const char* subkey, std::uint32_t flags) {
    if (size == nullptr) return CR_INVALID_POINTER;
    std::string key;
    if (CONFIGRET r = NodeKey(node, subkey, flags, key); r != CR_SUCCESS) return r;
    *size = static_cast<std::uint32_t>(key.size() + 1);
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_DevNode_Key(DEVNODE node, const char* subkey, void* buffer, std::uint32_t size,
                                    std::uint32_t flags) {
    // A null buffer is accepted only with size 0, when nothing is to be copied.
    if (buffer == nullptr && size != 0) return CR_INVALID_POINTER;
    std::string key;
    if (CONFIGRET r = NodeKey(node, subkey, flags, key); r != CR_SUCCESS) return r;
    // The zero becomes part of the string so that one bounded copy covers it: with the root's 18
    // bytes, a buffer of 18 gets everything, while one of 10 gets "Enum\HTREE" and no zero.
    key.push_back('\0');
    std::memcpy(buffer, key.data(), std::min<std::size_t>(size, key.size()));
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE node, std::uint32_t) {
    return Walk(parent, node, [](simpc::DeviceTree& tree, int index) {
        // The root answers -2 as it has no parent; a node whose parent is -1 leads to the root's
        // handle.
        return index < 0 ? -2 : tree.Nodes()[static_cast<std::size_t>(index)].parent;
    });
}

CONFIGRET _CONFIGMG_Get_Child(DEVNODE* child, DEVNODE node, std::uint32_t) {
    // The index may be -1 here, which asks for the first node below the root.
    return Walk(child, node, [](simpc::DeviceTree& tree, int index) { return tree.FirstChild(index); });
}

CONFIGRET _CONFIGMG_Get_Sibling(DEVNODE* sibling, DEVNODE node, std::uint32_t) {
    return Walk(sibling, node, [](simpc::DeviceTree& tree, int index) { return tree.NextSibling(index); });
}

CONFIGRET _CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE node, std::uint32_t flags) {
    if (config == nullptr) return CR_INVALID_POINTER;
    if (flags != ALLOC_LOG_CONF) return CR_INVALID_FLAG;
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    if (!Lookup(node, index, tree)) return CR_INVALID_DEVNODE;
    if (index < 0) return CR_NO_MORE_LOG_CONF;
    const simpc::Devnode& n = tree->Nodes()[static_cast<std::size_t>(index)];
    // A started node still needs at least one resource of some kind. On this return and those
    // above, config is left untouched.
    if (!n.Started() || (n.memory.empty() && n.io.empty() && n.irq.empty() && n.dma.empty())) return CR_NO_MORE_LOG_CONF;
    // The counts must start at zero because they also serve as the write positions below.
    std::memset(config, 0, sizeof *config);
    for (const auto& m : n.memory) {
        // The arrays have a fixed size; resources beyond it are dropped and the call still
        // succeeds. The same holds for ports, interrupts and DMA channels below.
        if (config->wNumMemWindows == 9) break;
        config->dMemBase[config->wNumMemWindows] = m.base;
        // The end address is inclusive, hence the 1: D0000h to D3FFFh gives a length of 4000h.
        config->dMemLength[config->wNumMemWindows] = m.end - m.base + 1;
        // The count goes up only in the last of the three stores, so that all of them use the same
        // slot.
        config->wMemAttrib[config->wNumMemWindows++] = m.flags;
    }
    for (const auto& io : n.io) {
        if (config->wNumIOPorts == 20) break;
        config->wIOPortBase[config->wNumIOPorts] = io.base;
        // Inclusive as well: ports 1F0h to 1F7h give 8.
        config->wIOPortLength[config->wNumIOPorts++] = static_cast<std::uint16_t>(io.end - io.base + 1);
    }
    for (const auto& irq : n.irq) {
        if (config->wNumIRQs == 7) break;
        config->bIRQRegisters[config->wNumIRQs] = irq.number;
        // A shared, level-triggered interrupt gives 01h | 02h = 03h; an exclusive, edge-triggered
        // one gives 0.
        config->bIRQAttrib[config->wNumIRQs++] =
            static_cast<std::uint8_t>((irq.shared ? fIRQD_Share : 0) | (irq.level ? fIRQD_Level : 0));
    }
    for (std::uint8_t channel : n.dma) {
        if (config->wNumDMAs == 7) break;
        config->bDMALst[config->wNumDMAs++] = channel;
    }
    return CR_SUCCESS;
}

namespace {

// Like Lookup, but null for the root as well. In that case index is -1 and tree is set, which is
// how Reenumerate_DevNode tells the root from a bad handle.
const simpc::Devnode* PresentNode(DEVNODE handle, int& index, simpc::DeviceTree*& tree) {
    if (!Lookup(handle, index, tree) || index < 0) return nullptr;
    return &tree->Nodes()[static_cast<std::size_t>(index)];
}

// The socket of a PC Card node named `prefix`N`suffix`; -1 for another node.
int SocketOf(const simpc::Devnode& node, const std::string& prefix, const std::string& suffix) {
    const std::string& name = node.name;
    // The length check allows exactly one character for the socket: "pccard0.card" gives 0, while
    // "pccard10.card" is one too long and gives -1.
    if (name.size() != prefix.size() + 1 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(prefix.size() + 1, suffix.size(), suffix) != 0)
        return -1;
    const char digit = name[prefix.size()];
    return digit >= '0' && digit <= '9' ? digit - '0' : -1;
}

// The socket whose card's node sits below the bridge `index`; -1 for none.
int SocketBelow(simpc::DeviceTree& tree, int index) {
    // Does not ask whether the card's node is present. It must not, since re-enumeration looks for
    // the socket of a card that was powered off.
    for (const simpc::Devnode& node : tree.Nodes())
        if (int socket = SocketOf(node, "pccard", ".card"); socket >= 0 && node.parent == index) return socket;
    return -1;
}

// Powers a socket's card off or on through the sockets' model, which the
// tree follows; false for a socket without a card.
bool PowerCard(int socket, bool on) {
    simpc::PcCardSockets* sockets = simpc::FindPcCardSockets(host::Machine());
    simpc::PcCardSocketConfig* s = sockets == nullptr ? nullptr : sockets->Socket(static_cast<unsigned>(socket));
    if (s == nullptr || !s->card.present) return false;
    // Already in the wanted state: success, with no log line and no notice to the sockets.
    if (s->card.powered == on) return true;
    s->card.powered = on;
    host::Log("PC Card socket " + std::to_string(socket) + " powered " + (on ? "on" : "off") +
              " by the configuration manager");
    // Must come after the new power state is stored, because this is what tells the model to act
    // on it.
    sockets->Changed(static_cast<unsigned>(socket));
    return true;
}

}  // namespace

CONFIGRET _CONFIGMG_Get_Device_ID(DEVNODE node, char* buffer, std::uint32_t size, std::uint32_t) {
    if (buffer == nullptr) return CR_INVALID_POINTER;
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    if (!Lookup(node, index, tree)) return CR_INVALID_DEVNODE;
    const std::string id = index < 0 ? "HTREE\\ROOT\\0" : tree->Nodes()[static_cast<std::size_t>(index)].hardware_key;
    // All or nothing, unlike Get_DevNode_Key: the root's "HTREE\ROOT\0" needs 13 bytes with its
    // zero.
    if (id.size() + 1 > size) return CR_BUFFER_SMALL;
    std::memcpy(buffer, id.c_str(), id.size() + 1);
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_Bus_Info(DEVNODE node, std::uint32_t* bus_type, std::uint32_t* info_size, void* info,
                                 std::uint32_t) {
    if (bus_type == nullptr || info_size == nullptr) return CR_INVALID_POINTER;
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    if (!Lookup(node, index, tree)) return CR_INVALID_DEVNODE;
    const simpc::Devnode* n = index < 0 ? nullptr : &tree->Nodes()[static_cast<std::size_t>(index)];
    *bus_type = n == nullptr ? BusType_None : n->bus_type;
    // The bus type has been stored by now, so a caller may pass a null info to learn the type and
    // the needed size of 4 bytes, at the price of CR_BUFFER_SMALL.
    if (*info_size < sizeof(std::uint32_t) || info == nullptr) {
        *info_size = sizeof(std::uint32_t);
        return CR_BUFFER_SMALL;
    }
    const std::uint32_t value = n == nullptr ? 0 : n->bus_number;
    std::memcpy(info, &value, sizeof value);
    *info_size = sizeof value;
    return CR_SUCCESS;
}

// Any present node except the root may be removed; no driver is asked and nothing changes.
CONFIGRET _CONFIGMG_Query_Remove_SubTree(DEVNODE node, std::uint32_t) {
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    return PresentNode(node, index, tree) != nullptr ? CR_SUCCESS : CR_INVALID_DEVNODE;
}

CONFIGRET _CONFIGMG_Remove_SubTree(DEVNODE node, std::uint32_t) {
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    const simpc::Devnode* n = PresentNode(node, index, tree);
    if (n == nullptr) return CR_INVALID_DEVNODE;
    // A card's node is not marked removed here; its socket loses power and the tree follows, so
    // that the two stay in step.
    if (int socket = SocketOf(*n, "pccard", ".card"); socket >= 0) return PowerCard(socket, false) ? CR_SUCCESS : CR_FAILURE;
    // SetStatus answers with an empty result on success.
    return tree->SetStatus(index, simpc::DevnodeStatus::removed, 0).empty() ? CR_SUCCESS : CR_FAILURE;
}

CONFIGRET _CONFIGMG_Reenumerate_DevNode(DEVNODE node, std::uint32_t) {
    int index = 0;
    simpc::DeviceTree* tree = nullptr;
    const simpc::Devnode* n = PresentNode(node, index, tree);
    // Re-enumerating the root is accepted and does nothing; other handles without a present node
    // are refused.
    if (n == nullptr) return index == -1 && tree != nullptr ? CR_SUCCESS : CR_INVALID_DEVNODE;
    // The result is ignored on purpose of the call's contract: a bridge whose socket is empty
    // still re-enumerates successfully.
    if (int socket = SocketBelow(*tree, index); socket >= 0) PowerCard(socket, true);
    return CR_SUCCESS;
}

// The tree's changes take effect at once.
CONFIGRET _CONFIGMG_Process_Events_Now(std::uint32_t) { return CR_SUCCESS; }

}  // namespace vmm
