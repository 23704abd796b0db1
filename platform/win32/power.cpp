// The system power status and the setup library's battery interfaces, over
// the machine's power devices (platform/shared/power_devices.h). A device
// information set holds the batteries present when it was made, as the
// setup library's does; a battery taken out since fails at its device.
#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>
#include <winpower.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "../shared/power_devices.h"

namespace {

// Answers power queries by opening the machine's power devices and asking them through
// DeviceIoControl. SetupDiGetClassDevsA probes the battery slots once and returns a heap-allocated
// DeviceSet as the HDEVINFO; enumeration turns an index into a slot, and the detail call turns
// that slot into a device path. Between those two calls the slot travels in the Reserved field of
// the caller's SP_DEVICE_INTERFACE_DATA. The caller owns the set until
// SetupDiDestroyDeviceInfoList deletes it.
constexpr GUID kBatteryClass = {0x72631E54, 0x78A4, 0x11D0, {0xBC, 0xF7, 0x00, 0xAA, 0x00, 0xB7, 0xB3, 0x2A}};
constexpr DWORD kSetMagic = 0x42415453;  // "SATB"

struct DeviceSet {
    DWORD magic = kSetMagic;
    std::vector<unsigned> slots;  // the batteries present, in slot order
};

DeviceSet* SetOf(HDEVINFO set) {
    // SetupDiGetClassDevsA reports failure as INVALID_HANDLE_VALUE, so that value and null are
    // ruled out before magic is read through the pointer.
    auto* s = static_cast<DeviceSet*>(set);
    return s != nullptr && s != INVALID_HANDLE_VALUE && s->magic == kSetMagic ? s : nullptr;
}

std::string BatteryPath(unsigned slot) { return power_devices::kBatteryPathPrefix + std::to_string(slot); }

bool BatteryIn(unsigned slot) {
    HANDLE device = CreateFileA(BatteryPath(slot).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return false;
    // A wait of 0 makes the tag query answer at once instead of waiting for a battery to arrive.
    // Only its success matters, and a device that cannot be opened counts as an empty slot.
    DWORD wait = 0, tag = 0, returned = 0;
    const bool in = DeviceIoControl(device, IOCTL_BATTERY_QUERY_TAG, &wait, sizeof wait, &tag, sizeof tag, &returned,
                                    nullptr) != FALSE;
    CloseHandle(device);
    return in;
}

}  // namespace

WIN32_BEGIN_DECLS

WIN32_EXPORT BOOL WINAPI GetSystemPowerStatus(LPSYSTEM_POWER_STATUS lpSystemPowerStatus) {
    if (lpSystemPowerStatus == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    HANDLE device = CreateFileA(power_devices::kSystemPowerPath, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return FALSE;
    // Filled locally so that the caller's structure stays untouched unless the device returns a
    // whole status.
    SYSTEM_POWER_STATUS status{};
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(device, power_devices::kQueryPowerStatus, nullptr, 0, &status, sizeof status,
                                    &returned, nullptr) &&
                    returned == sizeof status;
    CloseHandle(device);
    if (ok) *lpSystemPowerStatus = status;
    return ok;
}

WIN32_EXPORT HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, LPCSTR, HWND, DWORD Flags) {
    auto* set = new (std::nothrow) DeviceSet;
    if (set == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    // Only the battery interfaces are served; any other class is empty.
    const bool batteries = ClassGuid != nullptr && (Flags & DIGCF_DEVICEINTERFACE) &&
                           std::memcmp(ClassGuid, &kBatteryClass, sizeof kBatteryClass) == 0;
    // Without DIGCF_DEVICEINTERFACE, too, the loop never runs; the caller still gets a valid
    // handle that it must destroy.
    for (unsigned slot = 0; batteries && slot < power_devices::kBatterySlots; ++slot)
        if (BatteryIn(slot)) set->slots.push_back(slot);
    return set;
}

WIN32_EXPORT BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    set->magic = 0;
    delete set;
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PVOID, const GUID* InterfaceClassGuid,
                                                     DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA data) {
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || InterfaceClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    // MemberIndex counts the batteries found, not the slots: with a battery in slot 1 only, slots
    // is {1}, so index 0 gives slot 1 and index 1 ends the enumeration.
    if (std::memcmp(InterfaceClassGuid, &kBatteryClass, sizeof kBatteryClass) != 0 || MemberIndex >= set->slots.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->InterfaceClassGuid = kBatteryClass;
    data->Flags = 1;  // active
    data->Reserved = set->slots[MemberIndex];
    return TRUE;
}

WIN32_EXPORT BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA data,
                                                          PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD size,
                                                          PDWORD required, PVOID) {
    DeviceSet* set = SetOf(DeviceInfoSet);
    if (set == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reserved is checked only against the slot range and no device is opened, so a battery taken
    // out since still gets its path.
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
        data->Reserved >= power_devices::kBatterySlots) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string path = BatteryPath(static_cast<unsigned>(data->Reserved));
    // DevicePath is a variable-length tail: at offset 4, a 20-character path needs 4 + 20 + 1 = 25
    // bytes, the last for its zero.
    const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (required != nullptr) *required = needed;
    // A call with no buffer and size 0 asks for the size: it fails, but required is already set.
    if (detail == nullptr && size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // cbSize holds the fixed structure's size, not the buffer's length, which comes in size.
    if (detail == nullptr || detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
}

WIN32_END_DECLS
