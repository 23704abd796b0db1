// The maker's NT driver "\\.\VRNClntMgmt": the BIOS-services requests the
// library sends on Windows NT, answered on the simulated firmware.
#include "devices.h"
#include "vmm.h"

namespace outside {

namespace {

std::uint32_t ClientManagementControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    return 50;
}

vmm::DDB g_client_management = {vmm::Name8("VRNCLNTM"), 1, 0, 0, 0, ClientManagementControl, nullptr, nullptr,
                                nullptr, sizeof(vmm::DDB)};

}  // namespace

void RegisterClientManagement() { vmm::devices::AddBuiltin("VRNClntMgmt", &g_client_management); }

}  // namespace outside
