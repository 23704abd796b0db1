// What the COM, automation and WMI stand-ins share inside the platform
// library: the counts of live objects and small wide-text helpers.
#pragma once

#include <objbase.h>

#include <atomic>
#include <string>
#include <string_view>

namespace com {

extern std::atomic<LONG> g_objects;
extern std::atomic<LONG> g_strings;
extern std::atomic<LONG> g_arrays;

// The reference count every object of the stand-in carries; the object
// counts itself alive from construction to destruction.
class RefCounted {
public:
    RefCounted() { ++g_objects; }
    virtual ~RefCounted() { --g_objects; }
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;

    ULONG AddRefImpl() { return static_cast<ULONG>(++refs_); }
    ULONG ReleaseImpl() {
        LONG left = --refs_;
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

private:
    std::atomic<LONG> refs_{1};
};

// A caller's wide text up to its terminator, but never more than `limit`
// characters: false when there is no terminator within the limit.
bool BoundedText(const OLECHAR* text, std::size_t limit, std::wstring& out);

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
bool EqualNoCase(std::wstring_view a, std::wstring_view b);
std::wstring Upper(std::wstring_view text);

// Whether COM was initialised on the calling thread.
bool ThreadInitialized();
inline constexpr DWORD kMultithreadedApartment = 0xFFFFFFFFu;
// The calling thread's apartment, as CoStandInApartment answers it.
DWORD CurrentApartment();
// Proxies made: the process's security is fixed from then on.
void NoteProxyMade();
// The impersonation level the process's security gives new proxies.
DWORD DefaultImpersonation();

// CoCreateInstance of a class registered under HKEY_CLASSES_ROOT\CLSID
// (com_classes.cpp); the thread is initialised and *ppv cleared.
HRESULT CreateRegistered(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

}  // namespace com
