// String resources and the locales that choose among their languages.
//
// The system's language is the machine description's `language` (0x0409
// when it has none); the user's is the same. A thread's locale can be set
// on Windows NT only; it starts as the user's.
//
// A resource in several languages is chosen in this order: the language
// asked for, its primary language with SUBLANG_NEUTRAL, then with
// SUBLANG_DEFAULT, the neutral language, the user's and the system's
// default (neutral with SUBLANG_DEFAULT, SUBLANG_SYS_DEFAULT), English
// (U.S.), and last whichever language the module has.
//
// String resources are kept as UTF-8; LoadStringA answers them in the
// system's ANSI code page, as Windows converts its Unicode tables.
#include "client.h"
#include "code_page.h"
#include "module_table.h"
#include "resource_format.h"
#include "resource_lookup.h"

namespace {

thread_local LCID t_locale = 0;  // 0: not set

LANGID SystemLanguage() {
    std::uint32_t language = win32::Page()->language;
    return static_cast<LANGID>(language != 0 ? language : 0x0409);
}

}  // namespace

namespace win32 {

bool FindResourceEntry(const rsrc::Table& table, std::uint16_t type, std::uint32_t id, LANGID language,
                       rsrc::Entry& found) {
    const LANGID order[] = {
        language,
        static_cast<LANGID>(MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL)),
        static_cast<LANGID>(MAKELANGID(PRIMARYLANGID(language), SUBLANG_DEFAULT)),
        MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT),
        MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
    };
    for (LANGID candidate : order)
        if (table.Find(type, id, candidate, found)) return true;
    return table.FindAny(type, id, found);
}

LANGID ThreadLanguage() { return LANGIDFROMLCID(GetThreadLocale()); }

}  // namespace win32

extern "C" {

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr || cchBufferMax <= 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    lpBuffer[0] = '\0';
    std::shared_ptr<const std::string> section = win32::ModuleResources(hInstance);
    if (section == nullptr) {
        ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    rsrc::Table table;
    rsrc::Entry entry;
    if (!table.Open(reinterpret_cast<const std::uint8_t*>(section->data()), section->size()) ||
        !win32::FindResourceEntry(table, rsrc::kString, uID, win32::ThreadLanguage(), entry)) {
        ::SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    // As many whole characters as fit before the terminator.
    std::string text = win32::Utf8ToCodePage(
        std::string_view(reinterpret_cast<const char*>(table.bytes(entry)), entry.size), GetACP(),
        static_cast<std::size_t>(cchBufferMax - 1));
    std::memcpy(lpBuffer, text.data(), text.size());
    lpBuffer[text.size()] = '\0';
    return static_cast<int>(text.size());
}

LANGID WINAPI GetSystemDefaultLangID(void) { return SystemLanguage(); }
LANGID WINAPI GetUserDefaultLangID(void) { return SystemLanguage(); }
LCID WINAPI GetSystemDefaultLCID(void) { return MAKELCID(SystemLanguage(), SORT_DEFAULT); }
LCID WINAPI GetUserDefaultLCID(void) { return MAKELCID(SystemLanguage(), SORT_DEFAULT); }

LCID WINAPI GetThreadLocale(void) { return t_locale != 0 ? t_locale : GetUserDefaultLCID(); }

BOOL WINAPI SetThreadLocale(LCID Locale) {
    if (!win32::IsNt()) {
        ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    if (LANGIDFROMLCID(Locale) == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_locale = Locale;
    return TRUE;
}

}  // extern "C"
