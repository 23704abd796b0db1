// COM's run-time: apartments per thread, the process's security, the
// classes the platform serves (the WMI locator where WMI is installed; the
// registered classes in com_classes.cpp) and the proxy blanket. Objects are all in-process here, so an
// apartment is only a count and a mode per thread.
#include <wctype.h>

#include <atomic>
#include <mutex>

#include "com_internal.h"
#include "comdiag.h"
#include "wbemcli.h"
#include "wmi_internal.h"

namespace com {

std::atomic<LONG> g_objects{0};
std::atomic<LONG> g_strings{0};
std::atomic<LONG> g_arrays{0};

namespace {

struct Apartment {
    unsigned count = 0;
    DWORD mode = COINIT_APARTMENTTHREADED;
};
thread_local Apartment t_apartment;

std::mutex g_security_lock;
bool g_security_set = false;
DWORD g_impersonation = RPC_C_IMP_LEVEL_IDENTIFY;

}  // namespace

bool ThreadInitialized() { return t_apartment.count > 0; }

DWORD CurrentApartment() {
    if (t_apartment.count == 0) return 0;
    // One apartment per apartment-threaded thread; one multithreaded one.
    return t_apartment.mode == COINIT_APARTMENTTHREADED ? GetCurrentThreadId() : kMultithreadedApartment;
}

void NoteProxyMade() {
    // The first proxy fixes the process's security with the defaults, as
    // the platform does when nobody called CoInitializeSecurity before.
    std::lock_guard guard(g_security_lock);
    g_security_set = true;
}

DWORD DefaultImpersonation() {
    std::lock_guard guard(g_security_lock);
    return g_impersonation;
}

bool BoundedText(const OLECHAR* text, std::size_t limit, std::wstring& out) {
    out.clear();
    if (text == nullptr) return false;
    for (std::size_t i = 0; i <= limit; ++i) {
        if (text[i] == 0) {
            out.assign(text, i);
            return true;
        }
    }
    return false;
}

std::wstring Widen(std::string_view text) {
    std::wstring out;
    for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string Narrow(std::wstring_view text) {
    std::string out;
    for (wchar_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
    return out;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (towupper(a[i]) != towupper(b[i])) return false;
    return true;
}

std::wstring Upper(std::wstring_view text) {
    std::wstring out(text);
    for (wchar_t& c : out) c = static_cast<wchar_t>(towupper(c));
    return out;
}

}  // namespace com

extern "C" {

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IClientSecurity = {0x0000013D, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr) return E_INVALIDARG;
    com::Apartment& a = com::t_apartment;
    DWORD mode = dwCoInit & COINIT_APARTMENTTHREADED;
    if (a.count > 0) {
        // A thread keeps the model it first chose.
        if (a.mode != mode) return RPC_E_CHANGED_MODE;
        ++a.count;
        return S_FALSE;
    }
    a.mode = mode;
    a.count = 1;
    return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
    if (com::t_apartment.count > 0) --com::t_apartment.count;
}

HRESULT WINAPI CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, SOLE_AUTHENTICATION_SERVICE*, void*,
                                    DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD, void*) {
    if (!com::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    if (dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
    std::lock_guard guard(com::g_security_lock);
    // Once per process: set by an earlier call or by the first proxy.
    if (com::g_security_set) return RPC_E_TOO_LATE;
    com::g_security_set = true;
    if (dwImpLevel != RPC_C_IMP_LEVEL_DEFAULT) com::g_impersonation = dwImpLevel;
    return S_OK;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (!com::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    // The locator is an in-process server, registered where WMI is installed.
    if (!IsEqualCLSID(rclsid, CLSID_WbemLocator)) return com::CreateRegistered(rclsid, pUnkOuter, dwClsContext, riid, ppv);
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0 || !wmi::Installed()) return REGDB_E_CLASSNOTREG;
    if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
    IWbemLocator* locator = wmi::NewLocator();
    if (locator == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = locator->QueryInterface(riid, ppv);
    locator->Release();
    return hr;
}

HRESULT WINAPI CoSetProxyBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR* pServerPrincName,
                                 DWORD dwAuthnLevel, DWORD dwImpLevel, RPC_AUTH_IDENTITY_HANDLE pAuthInfo,
                                 DWORD dwCapabilities) {
    if (pProxy == nullptr) return E_INVALIDARG;
    IClientSecurity* security = nullptr;
    HRESULT hr = pProxy->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security));
    if (FAILED(hr)) return hr;
    hr = security->SetBlanket(pProxy, dwAuthnSvc, dwAuthzSvc, pServerPrincName, dwAuthnLevel, dwImpLevel, pAuthInfo,
                              dwCapabilities);
    security->Release();
    return hr;
}

void WINAPI CoStandInCounts(COM_STANDIN_COUNTS* counts) {
    if (counts == nullptr) return;
    counts->objects = com::g_objects.load();
    counts->strings = com::g_strings.load();
    counts->arrays = com::g_arrays.load();
}

}  // extern "C"
