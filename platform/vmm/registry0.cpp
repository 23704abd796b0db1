// The ring-0 registry: the machine's registry as the system account sees it.
#include <cstring>
#include <string_view>

#include "host.h"
#include "key_table.h"
#include "vmm.h"

namespace vmm {

namespace {
// The ring-0 calls carry no access mask of their own, so open and create both ask for full access.
constexpr std::uint32_t kAllAccess = 0xF003F;
// A string_view must not be built from a null pointer; a null name becomes the empty one.
std::string_view Text(const char* s) { return s ? std::string_view(s) : std::string_view(); }
}  // namespace

std::uint32_t _RegOpenKey(VMMHKEY key, const char* subkey, VMMHKEY* result) {
    // 87 is ERROR_INVALID_PARAMETER, answered before the registry is touched.
    if (result == nullptr) return 87;
    return host::Registry().OpenKey(key, Text(subkey), kAllAccess, result);
}

std::uint32_t _RegCreateKey(VMMHKEY key, const char* subkey, VMMHKEY* result) {
    if (result == nullptr) return 87;
    return host::Registry().CreateKey(key, Text(subkey), {}, 0, kAllAccess, result, nullptr);
}

std::uint32_t _RegCloseKey(VMMHKEY key) { return host::Registry().CloseKey(key); }

// The unnamed reserved parameter is ignored.
std::uint32_t _RegQueryValueEx(VMMHKEY key, const char* name, std::uint32_t*, std::uint32_t* type, void* data,
                               std::uint32_t* size) {
    return host::Registry().QueryValueEx(key, Text(name), type, static_cast<std::uint8_t*>(data), size);
}

std::uint32_t _RegSetValueEx(VMMHKEY key, const char* name, std::uint32_t, std::uint32_t type, const void* data,
                             std::uint32_t size) {
    // Null data with size zero passes and stores an empty value; null with a size would describe
    // bytes that are not there.
    if (data == nullptr && size != 0) return 87;
    return host::Registry().SetValueEx(key, Text(name), type, {static_cast<const std::uint8_t*>(data), size});
}

}  // namespace vmm
