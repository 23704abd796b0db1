// DFPPEER.VXD: another IOS driver beside NIMBARKO.VXD for the tests. It
// hears the same DCBs and can hand NIMBARKO.VXD a DCB copy with another unit
// number (code 1, input: the unit byte), or take so much per-request room in
// the first disk's chain that no further IOP can be had (code 2).
#include <cstring>

#include "ios.h"
#include "vmm.h"

using namespace vmm;

namespace {

DCB* g_first_disk = nullptr;
DCB g_copy{};

void Aep(AEP* aep) {
    aep->result = 0;
    if (aep->function == AEP_CONFIG_DCB && g_first_disk == nullptr && aep->dcb->device_type == DCB_TYPE_DISK)
        g_first_disk = aep->dcb;
}

ILB g_ilb{};
DRP g_drp = {{'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'}, 0x00020000, Aep, &g_ilb, {'D', 'F', 'P', ' ', 'P', 'E', 'E', 'R'},
             0, 0, 0, 0, 0, 0};

void PassOn(IOP* iop) { IOS_Next_Calldown(iop); }

std::uint32_t Control(std::uint32_t message, ControlRegs& regs) {
    if (message == Sys_Dynamic_Device_Init) {
        IOS_Register(&g_drp);
        return g_drp.reg_result == DRP_REGISTERED ? 0 : 1;
    }
    if (message == Sys_Dynamic_Device_Exit) {
        IOS_Remove_Calldowns(PassOn);
        IOS_Unregister(&g_drp);
        return 0;
    }
    if (message != W32_DeviceIoControl) return 0;
    auto& p = *FromLinear<DIOCParams>(regs.esi);
    if (p.dwIoControlCode == DIOC_OPEN || p.dwIoControlCode == DIOC_CLOSEHANDLE) return 0;
    if (g_first_disk == nullptr) return 21;
    if (p.dwIoControlCode == 1 && p.cbInBuffer == 1) {
        DDB* nimbarko = Get_DDB(0, "NIMBARKO");
        if (nimbarko == nullptr) return 2;
        g_copy = *g_first_disk;
        g_copy.unit = *FromLinear<std::uint8_t>(p.lpvInBuffer);
        auto* drp = static_cast<DRP*>(nimbarko->reference_data);
        AEP configure{AEP_CONFIG_DCB, 0, &g_copy, drp->load_group, 0};
        drp->aep(&configure);
        AEP boot{AEP_BOOT_COMPLETE, 0, nullptr, drp->load_group, 0};
        drp->aep(&boot);
        return 0;
    }
    if (p.dwIoControlCode == 2) {
        ISP_Insert_Calldown isp{};
        isp.header.function = ISP_INSERT_CALLDOWN;
        isp.dcb = g_first_disk;
        isp.proc = PassOn;
        isp.expansion_length = 0x10000;
        g_ilb.service_request(&isp.header);
        return isp.header.result;
    }
    return 50;
}

}  // namespace

VXD_DESCRIPTOR(DFPPEER, "DFPPEER", 1, 0, 0, 0x80000000, Control, nullptr, nullptr, nullptr);
