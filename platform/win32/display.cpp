// GDI's display model: the adapters of the machine's `video` section with
// their mode lists and current modes, and the monitors of its `displays`,
// read from the machine at each call so that a changed monitor shows at
// once. GDI display g is adapter g; the driver escape's index e on it
// answers monitor g + e (a portable's panel and its external monitor share
// adapter 0).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "client.h"
#include "kept_answers.h"
#include "display_model.h"
#include "gdi.h"

namespace win32::display {

namespace {

constexpr int kEdidEscape = 0xF005;
constexpr char kMonitorClass[] = "{4D36E96E-E325-11CE-BFC1-08002BE10318}";

// The leading tab in the tag ties the match to the start of a key, so "width" cannot match inside
// a longer key that ends in it. The value runs to the next tab or the end of the line. A missing
// key and an empty value both come back as an empty string.
std::string Field(const std::string& line, const char* key) {
    std::string tag = std::string("\t") + key + "=";
    std::size_t at = line.find(tag);
    if (at == std::string::npos) return {};
    at += tag.size();
    return line.substr(at, line.find('\t', at) - at);
}

// A missing or non-numeric field reads as 0, so Read takes an absent flag as false.
unsigned Number(const std::string& line, const char* key) {
    return static_cast<unsigned>(std::strtoul(Field(line, key).c_str(), nullptr, 10));
}

// Lowercase digits are refused too, so the hex in the inventory has to be uppercase.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "640x480@60,800x600@75" gives two modes in that order, and the position becomes the mode number
// EnumDisplaySettingsA takes. An entry that does not give all three numbers is dropped, and later
// ones move down by one.
std::vector<Mode> Modes(const std::string& list) {
    std::vector<Mode> out;
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        Mode m;
        if (std::sscanf(list.substr(at, end - at).c_str(), "%ux%u@%u", &m.width, &m.height, &m.refresh) == 3)
            out.push_back(m);
        at = end + 1;
    }
    return out;
}

}  // namespace

// Adapters and monitors are numbered by the order of their lines in the text. If the inventory
// cannot be read the model is empty, and callers take that as having no such display.
Model Read() {
    Model model;
    std::string text;
    if (win32::InventoryText(text) != 0) return model;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.starts_with("video\t")) {
            Adapter a;
            a.name = Field(line, "name");
            a.current = {Number(line, "width"), Number(line, "height"), Number(line, "refresh")};
            a.bits_per_pixel = Number(line, "bits_per_pixel");
            a.modes = Modes(Field(line, "modes"));
            model.adapters.push_back(a);
        } else if (line.starts_with("display\t")) {
            Monitor m;
            m.present = Number(line, "present") != 0;
            m.escape = Number(line, "escape") != 0;
            std::string hex = Field(line, "edid");
            // The block is accepted only at its exact length, two digits for each byte.
            if (hex.size() == 2 * m.edid.size()) {
                m.has_edid = true;
                for (std::size_t i = 0; i < m.edid.size(); ++i) {
                    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
                    // One bad digit clears the flag for good, since the loop never sets it again.
                    // Bytes already decoded stay in the array, so has_edid must be checked before
                    // edid is used.
                    if (hi < 0 || lo < 0) m.has_edid = false;
                    else m.edid[i] = static_cast<std::uint8_t>(hi << 4 | lo);
                }
            }
            model.monitors.push_back(m);
        }
    }
    return model;
}

// The pointer reaches into this model's vector, so the model must outlive it. An absent monitor
// keeps its index but answers null, as an index past the end does.
const Monitor* Model::MonitorAt(std::size_t n) const {
    return n < monitors.size() && monitors[n].present ? &monitors[n] : nullptr;
}

// Turns "\\.\DISPLAY2" into 1, in any letter case; a null name means display 0. Anything after the
// number, such as a monitor suffix, makes the name invalid (-1).
int DisplayOfName(LPCSTR name) {
    if (name == nullptr) return 0;
    if (strncasecmp(name, "\\\\.\\DISPLAY", 11) != 0) return -1;
    char* end = nullptr;
    long n = std::strtol(name + 11, &end, 10);
    if (end == name + 11 || *end != '\0' || n < 1 || n > 255) return -1;
    return static_cast<int>(n - 1);
}

bool HasMonitorCount() {
    arena::SystemPage* page = EnsureProcess() ? Page() : nullptr;
    // Platform 2 is the NT family, where the major version decides: 4 fails, 5 passes. On the
    // other branch the minor version does: 4.0 fails, 4.10 passes.
    if (page == nullptr) return false;
    // Windows 98 and Windows 2000 count monitors; Windows 95 and NT 4 do not.
    return page->platform == 2 ? page->major_version >= 5 : page->minor_version >= 10;
}

// 0 means the platform has no such count; otherwise the answer is at least 1. Only monitors whose
// index is also an adapter's are counted, so one adapter with two monitors gives 1.
int MonitorCount() {
    if (!HasMonitorCount()) return 0;
    Model model = Read();
    int n = 0;
    for (std::size_t g = 0; g < model.adapters.size(); ++g)
        if (model.MonitorAt(g) != nullptr) ++n;
    return n == 0 ? 1 : n;
}

int Caps(int display, int index, int fallback) {
    Model model = Read();
    if (display < 0 || static_cast<std::size_t>(display) >= model.adapters.size()) return fallback;
    const Adapter& a = model.adapters[display];
    const Monitor* m = model.MonitorAt(display);
    switch (index) {
    case HORZRES: return static_cast<int>(a.current.width);
    case VERTRES: return static_cast<int>(a.current.height);
    case BITSPIXEL: return static_cast<int>(a.bits_per_pixel);
    // EDID bytes 21 and 22 hold the picture size in whole centimetres, while these caps are in
    // millimetres: 34 becomes 340. Zero means the size is not stated, so the fallback stands.
    case HORZSIZE: return m != nullptr && m->has_edid && m->edid[21] != 0 ? m->edid[21] * 10 : fallback;
    case VERTSIZE: return m != nullptr && m->has_edid && m->edid[22] != 0 ? m->edid[22] * 10 : fallback;
    default: return fallback;
    }
}

}  // namespace win32::display

using namespace win32::display;

extern "C" {

BOOL WINAPI EnumDisplaySettingsA(LPCSTR lpszDeviceName, DWORD iModeNum, LPDEVMODEA lpDevMode) {
    int display = DisplayOfName(lpszDeviceName);
    if (lpDevMode == nullptr || display < 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Model model = Read();
    if (static_cast<std::size_t>(display) >= model.adapters.size()) return FALSE;
    const Adapter& a = model.adapters[display];
    Mode mode;
    // The two special values are very large as DWORDs, so they are tested before the index. Both
    // answer the current mode.
    if (iModeNum == ENUM_CURRENT_SETTINGS || iModeNum == ENUM_REGISTRY_SETTINGS) mode = a.current;
    else if (iModeNum < a.modes.size()) mode = a.modes[iModeNum];
    else return FALSE;
    // Saved first because the memset below would wipe the caller's value.
    WORD driver_extra = lpDevMode->dmDriverExtra;
    std::memset(lpDevMode, 0, sizeof *lpDevMode);
    lpDevMode->dmSpecVersion = DM_SPECVERSION;
    lpDevMode->dmSize = sizeof *lpDevMode;
    lpDevMode->dmDriverExtra = driver_extra;
    lpDevMode->dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
    lpDevMode->dmBitsPerPel = a.bits_per_pixel;
    lpDevMode->dmPelsWidth = mode.width;
    lpDevMode->dmPelsHeight = mode.height;
    lpDevMode->dmDisplayFrequency = mode.refresh;
    return TRUE;
}

BOOL WINAPI EnumDisplayDevicesA(LPCSTR lpDevice, DWORD iDevNum, PDISPLAY_DEVICEA lpDisplayDevice, DWORD) {
    if (lpDisplayDevice == nullptr || lpDisplayDevice->cb < sizeof(DISPLAY_DEVICEA)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Model model = Read();
    // Filled locally and copied out only at the end, so a failed call leaves the caller's
    // structure untouched.
    DISPLAY_DEVICEA out{};
    out.cb = sizeof out;
    if (lpDevice == nullptr) {
        // Running past the last adapter is how a caller's enumeration loop ends.
        if (iDevNum >= model.adapters.size()) return FALSE;
        // Numbered from 1, and DisplayOfName ignores case, so this name can be passed back in as
        // lpDevice.
        std::snprintf(out.DeviceName, sizeof out.DeviceName, "\\\\.\\Display%u", static_cast<unsigned>(iDevNum + 1));
        std::snprintf(out.DeviceString, sizeof out.DeviceString, "%s", model.adapters[iDevNum].name.c_str());
        out.StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (iDevNum == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
        std::snprintf(out.DeviceID, sizeof out.DeviceID, "PCI\\VEN_0000&DEV_%04u", static_cast<unsigned>(iDevNum));
    } else {
        int display = DisplayOfName(lpDevice);
        const Monitor* m = display >= 0 && static_cast<std::size_t>(display) < model.adapters.size()
                               ? model.MonitorAt(display)
                               : nullptr;
        // Each adapter lists at most one monitor here, at index 0.
        if (m == nullptr || iDevNum != 0) return FALSE;
        std::snprintf(out.DeviceName, sizeof out.DeviceName, "%s\\Monitor0", lpDevice);
        std::snprintf(out.DeviceString, sizeof out.DeviceString, "%s",
                      m->has_edid ? "Plug and Play Monitor" : "Default Monitor");
        out.StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
        std::string id = MonitorId(*m);
        std::snprintf(out.DeviceID, sizeof out.DeviceID, "MONITOR\\%s\\%s\\%04d", id.c_str(), kMonitorClass, display);
    }
    *lpDisplayDevice = out;
    return TRUE;
}

// Answers 0 for an escape it does not support, -1 on failure, the block's size when there is no
// output buffer, and 1 once the block is copied.
int WINAPI ExtEscape(HDC hdc, int iEscape, int cjInput, LPCSTR lpInData, int cjOutput, LPSTR lpOutData) {
    int display = win32::gdi::DisplayOfDc(hdc);
    if (display < 0) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (iEscape != kEdidEscape) return 0;
    if (cjInput < 4 || lpInData == nullptr) return -1;
    DWORD escape_index = 0;
    // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
    std::memcpy(&escape_index, lpInData, sizeof escape_index);
    Model model = Read();
    // The limit keeps the unsigned sum from wrapping round to a low index. Display 0 with index 1
    // reaches monitor 1.
    const Monitor* m = escape_index < 256 ? model.MonitorAt(display + escape_index) : nullptr;
    if (m == nullptr || !m->escape || !m->has_edid) return -1;
    if (cjOutput == 0 || lpOutData == nullptr) return static_cast<int>(m->edid.size());
    if (cjOutput < static_cast<int>(m->edid.size())) return -1;
    std::memcpy(lpOutData, m->edid.data(), m->edid.size());
    return 1;
}

}  // extern "C"

namespace win32::display {

// "VRN1100" from the block's maker letters and product code; the default
// monitor's id without one.
std::string MonitorId(const Monitor& m) {
    if (!m.has_edid) return "Default_Monitor";
    // Three letters are packed five bits each, high byte first, with 1 standing for A. Bytes 5A 4E
    // give 22, 18 and 14, which is "VRN".
    unsigned w = m.edid[8] << 8 | m.edid[9];
    char id[16];
    // The product code is stored low byte first, so byte 11 is printed before byte 10: 00 then 11
    // reads "1100".
    std::snprintf(id, sizeof id, "%c%c%c%02X%02X", static_cast<char>(((w >> 10) & 31) + 64),
                  static_cast<char>(((w >> 5) & 31) + 64), static_cast<char>((w & 31) + 64), m.edid[11], m.edid[10]);
    return id;
}

}  // namespace win32::display
