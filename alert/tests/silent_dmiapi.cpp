// A management entry that takes every block and never answers it, for the
// probe's time-out.
#include <windows.h>

#include <cstdint>

WIN32_BEGIN_DECLS

WIN32_EXPORT std::uint32_t WINAPI DmiInvoke(void*) { return 0; }

WIN32_END_DECLS
