// Classes registered under HKEY_CLASSES_ROOT\CLSID\{clsid}, as the
// registry of the machine gives them. An in-process server
// (InprocServer32's default value, a module path) is loaded on the first
// creation and stays loaded for the process, as it would until
// CoFreeUnusedLibraries; its DllGetClassObject gives the class factory. A
// local server (LocalServer32) is a program of its own, reached through
// proxies, which this platform does not make: such a class is refused with
// the result of a server that could not be started.
#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>

#include "com_internal.h"
#include "comdiag.h"

namespace com {

namespace {

std::string ClsidKey(REFCLSID clsid) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(clsid.Data1), clsid.Data2, clsid.Data3, clsid.Data4[0], clsid.Data4[1],
                  clsid.Data4[2], clsid.Data4[3], clsid.Data4[4], clsid.Data4[5], clsid.Data4[6], clsid.Data4[7]);
    return std::string("CLSID\\") + text;
}

// The default text of HKCR\CLSID\{clsid}\server; false when the key or a
// text there is missing (a value of another type counts as missing).
bool ServerPath(REFCLSID clsid, const char* server, std::string& path) {
    HKEY key = nullptr;
    std::string name = ClsidKey(clsid) + "\\" + server;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char text[MAX_PATH + 1] = {};
    DWORD type = 0, size = MAX_PATH;
    LONG read = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
    text[std::min<DWORD>(size, MAX_PATH)] = '\0';
    path = text;
    return !path.empty();
}

std::mutex g_modules_lock;

// The server module's class object, the module loaded for good.
HRESULT InprocClassObject(REFCLSID clsid, const std::string& path, REFIID riid, void** ppv) {
    HMODULE module = nullptr;
    {
        // Kept loaded: the objects it made live in its code.
        std::lock_guard guard(g_modules_lock);
        module = LoadLibraryA(path.c_str());
    }
    if (module == nullptr) return CO_E_DLLNOTFOUND;
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (get == nullptr) return CO_E_ERRORINDLL;
    HRESULT hr = get(clsid, riid, ppv);
    if (FAILED(hr) && ppv != nullptr) *ppv = nullptr;
    return hr;
}

HRESULT ClassObject(REFCLSID clsid, DWORD context, REFIID riid, void** ppv) {
    std::string path;
    if ((context & CLSCTX_INPROC_SERVER) != 0 && ServerPath(clsid, "InprocServer32", path))
        return InprocClassObject(clsid, path, riid, ppv);
    if ((context & CLSCTX_LOCAL_SERVER) != 0 && ServerPath(clsid, "LocalServer32", path))
        return CO_E_SERVER_EXEC_FAILURE;
    return REGDB_E_CLASSNOTREG;
}

}  // namespace

HRESULT CreateRegistered(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv) {
    IClassFactory* factory = nullptr;
    HRESULT hr = ClassObject(clsid, context, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    if (factory == nullptr) return E_UNEXPECTED;
    hr = factory->CreateInstance(outer, riid, ppv);
    factory->Release();
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

}  // namespace com

extern "C" {

const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

HRESULT WINAPI CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid, LPVOID* ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (pvReserved != nullptr) return E_INVALIDARG;
    if (!com::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    return com::ClassObject(rclsid, dwClsContext, riid, ppv);
}

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
    if (lpsz == nullptr || cchMax < 39) return 0;
    std::string key = com::ClsidKey(rguid).substr(6);
    for (int i = 0; i < 38; ++i) lpsz[i] = static_cast<OLECHAR>(key[i]);
    lpsz[38] = 0;
    return 39;
}

DWORD WINAPI CoStandInApartment(void) { return com::CurrentApartment(); }

}  // extern "C"
