// Wexpod: a device node's allocated resources, registry key and status by
// its device id, through the configuration manager, and the virtual mouse
// device's version and mouse data.
#include <cstring>

#include "configmg.h"
#include "vmd.h"
#include "vmm.h"
#include "wexpod_protocol.h"

using namespace vmm;
using namespace wexpod;

namespace {

// Shared by the size request and the key request, so that both speak of the same key.
constexpr std::uint32_t kKeyFlags = CM_REGISTRY_CONFIG;
// GetDevnodeInfo copies the first kResourcesSize bytes of a CMCONFIG; a smaller structure would be
// read past its end.
static_assert(sizeof(CMCONFIG) >= kResourcesSize);

// Fills the block in stages and returns at the first one that fails, so what the block holds after
// an error depends on how far it got. Configuration manager errors go back to the caller
// unchanged.
std::uint32_t GetDevnodeInfo(DIOCParams& p) {
    // Sizes must match exactly; a larger buffer is refused like a smaller one.
    if (p.lpvInBuffer == 0 || p.cbInBuffer != sizeof(DevnodeInfoRequest) || p.lpvOutBuffer == 0 ||
        p.cbOutBuffer != sizeof(DevnodeInfoBlock) || p.lpcbBytesReturned == 0)
        return kResultInvalidPointer;
    const auto& request = *FromLinear<DevnodeInfoRequest>(p.lpvInBuffer);
    if (request.reserved != 0) return kResultInvalidPointer;
    auto& block = *FromLinear<DevnodeInfoBlock>(p.lpvOutBuffer);
    // An id without its zero is read to the end of its field only.
    char id[kDeviceIdSize + 1];
    std::memcpy(id, request.device_id, kDeviceIdSize);
    id[kDeviceIdSize] = '\0';

    DEVNODE node = 0;
    if (CONFIGRET r = _CONFIGMG_Locate_DevNode(&node, id, 0); r != CR_SUCCESS) return r;
    std::uint32_t status = 0, problem = 0;
    if (CONFIGRET r = _CONFIGMG_Get_DevNode_Status(&status, &problem, node, 0); r != CR_SUCCESS) return r;
    // Stored ahead of the started test, so the caller has the status even with kResultNotStarted.
    block.status = status;
    if (!(status & DN_STARTED)) return kResultNotStarted;

    std::uint32_t size = 0;
    CONFIGRET r = _CONFIGMG_Get_DevNode_Key_Size(&size, node, nullptr, kKeyFlags);
    if (r == CR_SUCCESS) {
        // Leaves room for the zero written below: a key of 130 characters is cut to 127 and the
        // zero goes to index 127.
        if (size > kKeySize - 1) size = kKeySize - 1;
        r = _CONFIGMG_Get_DevNode_Key(node, nullptr, block.key, size, kKeyFlags);
    }
    if (r != CR_SUCCESS) {
        Out_Debug_String("WEXPOD.VXD: [Error] GetDevnodeInfo->CM_Get_DevNode_Key()");
        return r;
    }
    block.key[size] = '\0';
    *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof(DevnodeInfoBlock);
    block.devnode = node;

    CMCONFIG config{};
    r = _CONFIGMG_Get_Alloc_Log_Conf(&config, node, ALLOC_LOG_CONF);
    // A node that has no allocated resources is no error; its resources read as zeros.
    if (r == CR_NO_MORE_LOG_CONF) {
        std::memset(block.resources, 0, kResourcesSize);
        return kResultDone;
    }
    if (r != CR_SUCCESS) return r;
    std::memcpy(block.resources, &config, kResourcesSize);
    return kResultDone;
}

// Takes no input and does not look at the input fields. A missing mouse is not refused; the data
// then say so.
std::uint32_t GetMouseInfo(DIOCParams& p) {
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer != sizeof(MouseInfoBlock) || p.lpcbBytesReturned == 0)
        return kResultInvalidPointer;
    auto& block = *FromLinear<MouseInfoBlock>(p.lpvOutBuffer);
    block.version = VMD_Get_Version();
    VmdMouseData data = VMD_Get_Mouse_Data();
    block.ah = data.ah;
    block.al = data.al;
    block.ecx = data.ecx;
    block.dh = data.dh;
    block.dl = data.dl;
    *FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof(MouseInfoBlock);
    return kResultDone;
}

std::uint32_t DevnodeIoControl(DIOCParams& p) {
    switch (p.dwIoControlCode) {
    // Zero accepts the open; another value would make CreateFile fail.
    case DIOC_OPEN:
        return 0;
    case DIOC_CLOSEHANDLE:
        return 1;
    case IOCTL_WEXPOD_GET_DEVNODE_INFO:
        return GetDevnodeInfo(p);
    case IOCTL_WEXPOD_GET_MOUSE_INFO:
        return GetMouseInfo(p);
    default:
        return kResultNotSupported;
    }
}

std::uint32_t WexpodControlProc(std::uint32_t message, ControlRegs& regs) {
    if (message != W32_DeviceIoControl) return 0;
    // For this message ESI holds the linear address of the request's parameters.
    return DevnodeIoControl(*FromLinear<DIOCParams>(regs.esi));
}

}  // namespace

VXD_DESCRIPTOR(WEXPOD, "WEXPOD", 1, 0, 0, 0x1680FFFF, WexpodControlProc, nullptr, nullptr, nullptr);
