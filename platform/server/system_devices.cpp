// The devices of Windows 9x itself that the system opens: VWIN32 (its DOS
// services for the drive map) and the system's SMART driver, which answers
// the published SMART requests on the simulated drives when it is installed
// (SYSTEM\IOSUBSYS\SMARTVSD.VXD, as on the real system).
#include "system_devices.h"

#include <cstring>

#include "ata.h"
#include "devices.h"
#include "hardware.h"
#include "ios.h"
#include "smart.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace server {

namespace {

constexpr std::uint32_t kDosIoctl = 1;  // VWIN32_DIOC_DOS_IOCTL
constexpr std::uint32_t kDosInt25 = 2;  // VWIN32_DIOC_DOS_INT25
using namespace win32_errors;

#pragma pack(push, 1)
struct DiocRegisters {
    std::uint32_t ebx, edx, ecx, eax, edi, esi, flags;
};
struct DriveMapInfo {
    std::uint8_t allocation_length, info_length, flags, int13_unit;
    std::uint32_t associated_drive_map;
    std::uint64_t partition_start;
};
// INT 25h's packet (CX FFFFh): first sector, count, the caller's buffer.
struct DiskIo {
    std::uint32_t start_sector;
    std::uint16_t sectors;
    std::uint32_t buffer;
};
#pragma pack(pop)
static_assert(sizeof(DiskIo) == 10);
static_assert(sizeof(DiocRegisters) == 28);
static_assert(sizeof(DriveMapInfo) == 16);

// The INT 13h unit of the machine's one hard-disk volume, C:: the first
// hard disk (80h), when the machine has one.
bool DriveCUnit(std::uint8_t* unit) {
    simpc::AtaController* ide = simpc::FindAtaController(Hardware());
    if (ide == nullptr) return false;
    for (unsigned drive = 0; drive < 8; ++drive) {
        simpc::AtaDevice* device = ide->Drive(drive);
        if (device != nullptr && !device->Config().atapi) {
            *unit = 0x80;
            return true;
        }
    }
    return false;
}

// INT 21h AX 440Dh, CX 086Fh: the drive map of a letter (BL, 0 = the
// current drive C:); other functions answer carry with error 1.
std::uint32_t DosIoctl(vmm::DIOCParams& p) {
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(DiocRegisters) || p.lpvOutBuffer == 0 ||
        p.cbOutBuffer < sizeof(DiocRegisters))
        return kErrorInvalidParameter;
    DiocRegisters regs;
    std::memcpy(&regs, vmm::FromLinear<void>(p.lpvInBuffer), sizeof regs);
    auto fail = [&](std::uint16_t code) {
        regs.eax = (regs.eax & 0xFFFF0000u) | code;
        regs.flags |= 1;
    };
    regs.flags &= ~1u;
    std::uint8_t unit = 0;
    if ((regs.eax & 0xFFFF) != 0x440D || (regs.ecx & 0xFFFF) != 0x086F) {
        fail(1);
    } else if (std::uint8_t drive = regs.ebx & 0xFF; (drive != 0 && drive != 3) || !DriveCUnit(&unit)) {
        fail(0x0F);  // invalid drive
    } else {
        DriveMapInfo map;
        if (!vmm::CopyFromCaller(regs.edx, &map, sizeof map)) return kErrorNoAccess;
        if (map.allocation_length < sizeof map) {
            fail(0x18);  // bad request structure length
        } else {
            map.info_length = sizeof map;
            map.flags = 0;
            map.int13_unit = unit;
            map.associated_drive_map = 0;
            map.partition_start = 63;
            if (!vmm::CopyToCaller(regs.edx, &map, sizeof map)) return kErrorNoAccess;
        }
    }
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &regs, sizeof regs);
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof regs;
    return 0;
}

// INT 25h, absolute disk read: AL the drive (0 = A:), DS:BX the packet;
// the sectors come through the disk stack, one request each.
std::uint32_t DosInt25(vmm::DIOCParams& p) {
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(DiocRegisters) || p.lpvOutBuffer == 0 ||
        p.cbOutBuffer < sizeof(DiocRegisters))
        return kErrorInvalidParameter;
    DiocRegisters regs;
    std::memcpy(&regs, vmm::FromLinear<void>(p.lpvInBuffer), sizeof regs);
    regs.flags &= ~1u;
    DiskIo io{};
    std::uint16_t error = 0;
    if ((regs.ecx & 0xFFFF) != 0xFFFF || !vmm::CopyFromCaller(regs.ebx, &io, sizeof io)) {
        error = 0x0207;  // bad request
    } else {
        std::uint8_t sector[512];
        for (std::uint32_t i = 0; i < io.sectors && error == 0; ++i) {
            std::uint16_t status = vmm::ios::ReadSector(static_cast<std::uint8_t>(regs.eax), io.start_sector + i, sector);
            if (status == vmm::IORS_INVALID_COMMAND)
                error = 0x0201;  // unknown unit
            else if (status != vmm::IORS_SUCCESS)
                error = 0x8002;  // not ready
            else if (!vmm::CopyToCaller(io.buffer + i * 512, sector, sizeof sector))
                return kErrorNoAccess;
        }
    }
    if (error != 0) {
        regs.eax = (regs.eax & 0xFFFF0000u) | error;
        regs.flags |= 1;
    }
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &regs, sizeof regs);
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof regs;
    return 0;
}

std::uint32_t Vwin32Control(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    switch (p.dwIoControlCode) {
    case vmm::DIOC_OPEN:
    case vmm::DIOC_CLOSEHANDLE: return 0;
    case kDosIoctl: return DosIoctl(p);
    case kDosInt25: return DosInt25(p);
    default: return kErrorNotSupported;
    }
}

std::uint32_t SmartVsdControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    return outside::ServeSmartRequest(p, -1);
}

vmm::DDB g_vwin32 = {vmm::Name8("VWIN32"), 4, 0, 0x002A, 0, Vwin32Control, nullptr, nullptr, nullptr, sizeof(vmm::DDB)};
vmm::DDB g_smartvsd = {vmm::Name8("SMARTVSD"), 4, 0, 0, 0, SmartVsdControl, nullptr, nullptr, nullptr, sizeof(vmm::DDB)};

}  // namespace

void RegisterSystemDevices() {
    vmm::devices::AddBuiltin("VWIN32", &g_vwin32);
    // As on the real system, the SMART driver runs only once it has been
    // copied into the I/O subsystem's folder.
    if (vmm::devices::SystemFileExists("IOSUBSYS/SMARTVSD.VXD")) vmm::devices::AddBuiltin("SMARTVSD", &g_smartvsd);
}

}  // namespace server
