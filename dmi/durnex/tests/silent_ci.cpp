// An instrumentation library that takes every command block and never
// answers it.
#include <windows.h>

#include <cstdint>

WIN32_BEGIN_DECLS

WIN32_EXPORT std::uint32_t WINAPI DmiCiInvoke(void*) { return 0; }
WIN32_EXPORT std::uint32_t DmiCiCancel() { return 0; }

WIN32_END_DECLS

#include "win32_module.h"
MODULE_ORDINALS({8, "DmiCiCancel"}, {9, "DmiCiInvoke"});
