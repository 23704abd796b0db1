#include "configmg.h"

#include <cstring>
#include <string>

#include "host.h"
#include "machine.h"
#include "machine/devnodes.h"

namespace vmm {

namespace {

simpc::DeviceTree* Tree() { return simpc::FindDeviceTree(host::Machine()); }

// The node of a handle: its index (-1 the root); false for no present node.
bool Lookup(DEVNODE handle, int& index, simpc::DeviceTree*& tree) {
    tree = Tree();
    if (tree == nullptr) return false;
    index = tree->IndexOf(handle);
    if (index == -2) return false;
    return index < 0 || tree->Nodes()[static_cast<std::size_t>(index)].Present();
}

DEVNODE Named(const std::string& name) {
    simpc::DeviceTree* tree = Tree();
    int index = tree == nullptr ? -1 : tree->Find(name);
    return index < 0 ? 0 : simpc::DeviceTree::Handle(index);
}

// The registry key a node's flags name; false for flags it has no key for.
bool KeyOf(const simpc::Devnode* node, std::uint32_t flags, std::string& key) {
    std::uint32_t kind = flags & 0x201;
    if (kind == CM_REGISTRY_SOFTWARE) {
        key = node == nullptr || node->driver.empty() ? "" : "System\\CurrentControlSet\\Services\\Class\\" + node->driver;
        return true;
    }
    if (kind == CM_REGISTRY_HARDWARE || kind == CM_REGISTRY_CONFIG) {
        key = "Enum\\" + std::string(node == nullptr ? "HTREE\\ROOT\\0" : node->hardware_key);
        return true;
    }
    return false;
}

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

DEVNODE configmg::DriveNode(unsigned channel, unsigned unit) {
    return Named("ide" + std::to_string(channel) + (unit == 0 ? ".master" : ".slave"));
}

CONFIGRET _CONFIGMG_Locate_DevNode(DEVNODE* node, const char* device_id, std::uint32_t flags) {
    if (node == nullptr) return CR_INVALID_POINTER;
    if (flags != 0) return CR_INVALID_FLAG;
    simpc::DeviceTree* tree = Tree();
    if (tree == nullptr) return CR_NO_SUCH_DEVNODE;
    if (device_id == nullptr || device_id[0] == '\0') {
        *node = simpc::DeviceTree::kRootHandle;
        return CR_SUCCESS;
    }
    int index = tree->FindId(device_id);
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
    if (!KeyOf(index < 0 ? nullptr : &tree->Nodes()[static_cast<std::size_t>(index)], flags, key)) return CR_INVALID_FLAG;
    if (subkey != nullptr && subkey[0] != '\0') key += "\\" + std::string(subkey);
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_DevNode_Key_Size(std::uint32_t* size, DEVNODE node, const char* subkey, std::uint32_t flags) {
    if (size == nullptr) return CR_INVALID_POINTER;
    std::string key;
    if (CONFIGRET r = NodeKey(node, subkey, flags, key); r != CR_SUCCESS) return r;
    *size = static_cast<std::uint32_t>(key.size() + 1);
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_DevNode_Key(DEVNODE node, const char* subkey, void* buffer, std::uint32_t size,
                                    std::uint32_t flags) {
    if (buffer == nullptr && size != 0) return CR_INVALID_POINTER;
    std::string key;
    if (CONFIGRET r = NodeKey(node, subkey, flags, key); r != CR_SUCCESS) return r;
    key.push_back('\0');
    std::memcpy(buffer, key.data(), std::min<std::size_t>(size, key.size()));
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE node, std::uint32_t) {
    return Walk(parent, node, [](simpc::DeviceTree& tree, int index) {
        return index < 0 ? -2 : tree.Nodes()[static_cast<std::size_t>(index)].parent;
    });
}

CONFIGRET _CONFIGMG_Get_Child(DEVNODE* child, DEVNODE node, std::uint32_t) {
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
    if (!n.Started() || (n.memory.empty() && n.io.empty() && n.irq.empty() && n.dma.empty())) return CR_NO_MORE_LOG_CONF;
    std::memset(config, 0, sizeof *config);
    for (const auto& m : n.memory) {
        if (config->wNumMemWindows == 9) break;
        config->dMemBase[config->wNumMemWindows] = m.base;
        config->dMemLength[config->wNumMemWindows] = m.end - m.base + 1;
        config->wMemAttrib[config->wNumMemWindows++] = m.flags;
    }
    for (const auto& io : n.io) {
        if (config->wNumIOPorts == 20) break;
        config->wIOPortBase[config->wNumIOPorts] = io.base;
        config->wIOPortLength[config->wNumIOPorts++] = static_cast<std::uint16_t>(io.end - io.base + 1);
    }
    for (const auto& irq : n.irq) {
        if (config->wNumIRQs == 7) break;
        config->bIRQRegisters[config->wNumIRQs] = irq.number;
        config->bIRQAttrib[config->wNumIRQs++] =
            static_cast<std::uint8_t>((irq.shared ? fIRQD_Share : 0) | (irq.level ? fIRQD_Level : 0));
    }
    for (std::uint8_t channel : n.dma) {
        if (config->wNumDMAs == 7) break;
        config->bDMALst[config->wNumDMAs++] = channel;
    }
    return CR_SUCCESS;
}

}  // namespace vmm
