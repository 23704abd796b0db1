// CONFIGMG's device nodes of the IDE channels: a controller node with the
// channel's command and control ports and its IRQ, a drive node per unit.
#include "configmg.h"

#include <cstring>
#include <map>

#include "host.h"
#include "machine.h"
#include "machine/ata.h"

namespace vmm {

namespace {

struct Node {
    DEVNODE parent = 0;
    int channel = -1;  // a controller node's channel; drive nodes: -1
};

std::map<DEVNODE, Node>& Nodes() {
    static std::map<DEVNODE, Node> nodes;
    return nodes;
}

constexpr DEVNODE kFirstChannelNode = 0xC4000100u;
constexpr DEVNODE kFirstDriveNode = 0xC4000200u;

}  // namespace

DEVNODE configmg::ChannelNode(unsigned channel) {
    DEVNODE node = kFirstChannelNode + channel * 4;
    Nodes()[node] = Node{0, static_cast<int>(channel)};
    return node;
}

DEVNODE configmg::DriveNode(unsigned channel, unsigned unit) {
    DEVNODE node = kFirstDriveNode + (channel * 2 + unit) * 4;
    Nodes()[node] = Node{ChannelNode(channel), -1};
    return node;
}

CONFIGRET _CONFIGMG_Get_Parent(DEVNODE* parent, DEVNODE node, std::uint32_t) {
    if (parent == nullptr) return CR_INVALID_POINTER;
    auto it = Nodes().find(node);
    if (it == Nodes().end() || it->second.parent == 0) return CR_NO_SUCH_DEVNODE;
    *parent = it->second.parent;
    return CR_SUCCESS;
}

CONFIGRET _CONFIGMG_Get_Alloc_Log_Conf(CMCONFIG* config, DEVNODE node, std::uint32_t) {
    if (config == nullptr) return CR_INVALID_POINTER;
    auto it = Nodes().find(node);
    if (it == Nodes().end()) return CR_NO_SUCH_DEVNODE;
    simpc::AtaController* ide = simpc::FindAtaController(host::Machine());
    simpc::AtaChannel* channel = it->second.channel < 0 || ide == nullptr
                                     ? nullptr
                                     : ide->Channel(static_cast<unsigned>(it->second.channel));
    if (channel == nullptr) return CR_NO_MORE_LOG_CONF;
    std::memset(config, 0, sizeof *config);
    config->wNumIOPorts = 2;
    config->wIOPortBase[0] = channel->CommandBase();
    config->wIOPortLength[0] = 8;
    config->wIOPortBase[1] = channel->ControlBase();
    config->wIOPortLength[1] = 1;
    config->wNumIRQs = 1;
    config->bIRQRegisters[0] = channel->Irq();
    return CR_SUCCESS;
}

}  // namespace vmm
