// SMART requests: version and device map, and ATA identification and SMART
// commands run on the simulated drive through its channel. Only the
// identification commands and the SMART features that read or switch
// SMART are accepted, so no request can write to a disk.
#include "smart.h"

#include <array>
#include <cstring>

#include "ata.h"
#include "host.h"
#include "machine.h"
#include "../shared/win32_errors.h"

namespace outside {

namespace {

constexpr std::uint32_t kGetVersion = 0x00074080;
constexpr std::uint32_t kSendDriveCommand = 0x0007C084;
constexpr std::uint32_t kReceiveDriveData = 0x0007C088;
using namespace win32_errors;

// DRIVERSTATUS.bDriverError.
constexpr std::uint8_t kIdeError = 1;
constexpr std::uint8_t kInvalidCommand = 3;
constexpr std::uint8_t kInvalidDrive = 5;

#pragma pack(push, 1)
// The three packed structs are the byte layouts of the caller's buffers and are copied whole, so
// the asserts below pin their sizes.
struct VersionParams {
    std::uint8_t version, revision, reserved, device_map;
    std::uint32_t capabilities;
    std::uint32_t reserved2[4];
};
struct InParams {
    std::uint32_t buffer_size;
    simpc::IdeRegs regs;
    std::uint8_t drive;
    std::uint8_t reserved[3];
    std::uint32_t reserved2[4];
};
// This header opens the output buffer; a sector or the returned registers follow directly behind
// it.
struct OutParams {
    std::uint32_t buffer_size;
    std::uint8_t driver_error, ide_error, reserved[2];
    std::uint32_t reserved2[2];
};
#pragma pack(pop)
static_assert(sizeof(VersionParams) == 24);
static_assert(sizeof(InParams) == 32);
static_assert(offsetof(InParams, drive) == 12);
static_assert(sizeof(OutParams) == 16);

simpc::AtaController* Ide() { return simpc::FindAtaController(vmm::host::Machine()); }

// Bits 0 to 3 mark hard disks and bits 4 to 7 packet devices, by drive number. A disk at 0 and a
// packet device at 2 give 01h | 40h = 41h. Without a controller the map is 0.
std::uint8_t DeviceMap() {
    std::uint8_t map = 0;
    simpc::AtaController* ide = Ide();
    for (unsigned drive = 0; ide != nullptr && drive < 4; ++drive)
        if (simpc::AtaDevice* d = ide->Drive(drive)) map |= d->Config().atapi ? (0x10 << drive) : (1 << drive);
    return map;
}

// Whether a command block is one the request may carry.
bool Allowed(const simpc::IdeRegs& r, bool with_data) {
    // The identification commands return a sector, so only the receiving request may carry them.
    if (r.command == 0xEC || r.command == 0xA1) return with_data;
    if (r.command != 0xB0 || r.cylinder_low != 0x4F || r.cylinder_high != 0xC2) return false;
    switch (r.features) {
    // These SMART features deliver a sector, the next three deliver none; each passes only with
    // the request of the matching kind.
    case 0xD0:
    case 0xD1: return with_data;
    case 0xD8:
    case 0xD9:
    case 0xDA: return !with_data;
    default: return false;
    }
}

std::uint32_t Version(vmm::DIOCParams& p) {
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(VersionParams)) return kErrorInsufficientBuffer;
    VersionParams v{};
    v.version = 1;
    v.revision = 1;
    v.device_map = DeviceMap();
    v.capabilities = 1 | 2 | 4;  // ATA and ATAPI identification, SMART
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &v, sizeof v);
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof v;
    return 0;
}

// Runs one command block. A fixed_drive of 0 or more overrides the drive number in the request.
// From the drive check on, refusals are also described in the output header.
std::uint32_t Command(vmm::DIOCParams& p, int fixed_drive, bool with_data) {
    const std::uint32_t out_needed = sizeof(OutParams) + (with_data ? simpc::ata::kSectorSize : 0);
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(InParams)) return kErrorInvalidParameter;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(OutParams)) return kErrorInsufficientBuffer;
    InParams in;
    // The request is copied out before anything is written, so input and output may share one
    // buffer.
    std::memcpy(&in, vmm::FromLinear<void>(p.lpvInBuffer), sizeof in);
    auto* out_bytes = vmm::FromLinear<std::uint8_t>(p.lpvOutBuffer);
    OutParams out{};
    // Writes the header and the byte count together; a return that bypasses it leaves the output
    // buffer untouched.
    auto finish = [&](std::uint32_t result, std::uint32_t bytes) {
        std::memcpy(out_bytes, &out, sizeof out);
        *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = bytes;
        return result;
    };
    int drive = fixed_drive >= 0 ? fixed_drive : in.drive;
    simpc::AtaController* ide = Ide();
    if (drive > 7 || ide == nullptr || ide->Drive(static_cast<unsigned>(drive)) == nullptr) {
        out.driver_error = kInvalidDrive;
        return finish(kErrorInvalidParameter, sizeof out);
    }
    if (!Allowed(in.regs, with_data)) {
        out.driver_error = kInvalidCommand;
        return finish(kErrorNotSupported, sizeof out);
    }
    // Tested only now, so a caller with room for just the header still learns of a wrong drive or
    // a refused command.
    if (p.cbOutBuffer < out_needed) return kErrorInsufficientBuffer;
    // Execute leaves the device's answer in this copy, while in.regs keeps the caller's feature
    // code for the test further down. With a drive_head of 00h, drive 2 gets A0h and drive 3 gets
    // B0h.
    simpc::IdeRegs regs = in.regs;
    // The unit comes from the drive number, whatever the caller put there.
    regs.drive_head = static_cast<std::uint8_t>((regs.drive_head & 0xEF) | ((drive & 1) << 4) | 0xA0);
    std::array<std::uint8_t, simpc::ata::kSectorSize> data{};
    if (!ide->Execute(static_cast<unsigned>(drive), regs, data)) {
        out.driver_error = kInvalidDrive;
        return finish(kErrorGenFailure, sizeof out);
    }
    // After the run the command field holds the status and the features field the error. A drive
    // error still returns 0, because the request itself was served; the caller finds the error in
    // the header.
    if (regs.command & 0x01) {  // ERR
        out.driver_error = kIdeError;
        out.ide_error = regs.features;
        return finish(0, sizeof out);
    }
    // The sector is mandatory and its room was checked above. The status registers are optional:
    // they need 16 + 8 = 24 bytes, and a smaller buffer gets the header alone.
    std::uint32_t bytes = sizeof out;
    if (with_data) {
        out.buffer_size = simpc::ata::kSectorSize;
        std::memcpy(out_bytes + sizeof out, data.data(), data.size());
        bytes += simpc::ata::kSectorSize;
    } else if (in.regs.features == 0xDA && p.cbOutBuffer >= sizeof out + sizeof regs) {
        // The status answer: the device's registers (cylinder 2CF4h when a
        // threshold is exceeded).
        out.buffer_size = sizeof regs;
        std::memcpy(out_bytes + sizeof out, &regs, sizeof regs);
        bytes += sizeof regs;
    }
    return finish(0, bytes);
}

}  // namespace

// n is counted down only at hard disks, because the tests before it stop the expression early.
// With disks at 0 and 3 and a packet device at 2, n = 1 gives drive 3.
int NthPresentDrive(unsigned n) {
    simpc::AtaController* ide = Ide();
    for (unsigned drive = 0; ide != nullptr && drive < 8; ++drive)
        if (simpc::AtaDevice* d = ide->Drive(drive); d != nullptr && !d->Config().atapi && n-- == 0)
            return static_cast<int>(drive);
    return -1;
}

// The last argument of Command tells whether a sector is returned, which decides both the commands
// allowed and the output room needed.
std::uint32_t ServeSmartRequest(vmm::DIOCParams& p, int drive) {
    switch (p.dwIoControlCode) {
    case kGetVersion: return Version(p);
    case kSendDriveCommand: return Command(p, drive, false);
    case kReceiveDriveData: return Command(p, drive, true);
    default: return kErrorNotSupported;
    }
}

}  // namespace outside
