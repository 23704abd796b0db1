/*
 * Answers mouse queries from the simulated machine's device tree, looked up afresh on each call.
 */
#include "vmd.h"

#include "host.h"
#include "machine.h"
#include "machine/devnodes.h"

namespace vmm {

std::uint32_t VMD_Get_Version() { return kVmdVersion; }

VmdMouseData VMD_Get_Mouse_Data() {
    VmdMouseData data;
    simpc::DeviceTree* tree = simpc::FindDeviceTree(host::Machine());
    // Without a tree or a mouse, the zero defaults are the answer.
    if (tree == nullptr || !tree->Mouse().present) return data;
    const simpc::MouseConfig& mouse = tree->Mouse();
    data.ah = mouse.type;
    data.al = mouse.irq;
    data.ecx = mouse.type == 2 ? mouse.port : 0;
    data.dh = mouse.buttons;
    return data;
}

}  // namespace vmm
