// machine-wmi: runs one WQL query on a machine as a program of the machine
// would (the machine tool's `wmi` verb starts it), and prints each object
// it answers: its path, then one property a line.
#include <comdiag.h>
#include <wbemcli.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Narrow(const wchar_t* text, std::size_t length) {
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += text[i] < 0x100 ? static_cast<char>(text[i]) : '?';
    return out;
}

// Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes
// 0x00E9, not 0xFFE9.
std::wstring Widen(const std::string& text) {
    std::wstring out;
    for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string Scalar(VARIANT& v) {
    switch (v.vt) {
    case VT_EMPTY: return "<empty>";
    case VT_NULL: return "<null>";
    case VT_BOOL: return v.boolVal ? "TRUE" : "FALSE";
    // A null BSTR is a valid empty string in COM, so it prints as nothing rather than as "<null>".
    case VT_BSTR: return v.bstrVal ? Narrow(v.bstrVal, SysStringLen(v.bstrVal)) : "";
    default: break;
    }
    VARIANT text;
    VariantInit(&text);
    // Numbers, dates and the like are left to VariantChangeType; this text stands only when the
    // conversion fails, so an odd type still shows its number.
    std::string out = "<value of type " + std::to_string(v.vt) + ">";
    if (SUCCEEDED(VariantChangeType(&text, &v, 0, VT_BSTR))) out = Narrow(text.bstrVal, SysStringLen(text.bstrVal));
    VariantClear(&text);
    return out;
}

// Prints an array as "{a, b, c}" by passing each element through Scalar, and any other value
// through Scalar directly. Only the first dimension is walked.
std::string Text(VARIANT& v) {
    if (!(v.vt & VT_ARRAY)) return Scalar(v);
    // Masking drops the VT_ARRAY flag and leaves the element type: 0x2008 (array of BSTR) becomes
    // 8, VT_BSTR.
    VARTYPE element = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
    // These starting bounds describe an empty array, so if the real ones cannot be read the loop
    // does not run and the result is "{}".
    LONG low = 0, high = -1;
    SafeArrayGetLBound(v.parray, 1, &low);
    SafeArrayGetUBound(v.parray, 1, &high);
    std::string out = "{";
    for (LONG i = low; i <= high; ++i) {
        VARIANT item;
        VariantInit(&item);
        item.vt = element;
        // SafeArrayGetElement writes the bare element into the union, and the type set above says
        // how to read it. For a BSTR it hands out a copy, which VariantClear frees below; after a
        // failure the type becomes VT_EMPTY so that nothing is freed.
        if (FAILED(SafeArrayGetElement(v.parray, &i, element == VT_BSTR ? static_cast<void*>(&item.bstrVal)
                                                                         : static_cast<void*>(&item.llVal))))
            item.vt = VT_EMPTY;
        out += (i == low ? "" : ", ") + Scalar(item);
        VariantClear(&item);
    }
    return out + "}";
}

void Print(IWbemClassObject* object) {
    VARIANT path;
    VariantInit(&path);
    object->Get(L"__RELPATH", 0, &path, nullptr, nullptr);
    // An object without a path, such as a query result that lacks its key properties, gives no
    // string here and is headed by its class name instead.
    if (path.vt != VT_BSTR) {
        VariantClear(&path);
        object->Get(L"__CLASS", 0, &path, nullptr, nullptr);
    }
    std::printf("%s\n", Text(path).c_str());
    VariantClear(&path);
    // Leaves out the system properties, those that start with two underscores.
    object->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY);
    BSTR name = nullptr;
    VARIANT value;
    VariantInit(&value);
    // Each round hands over a new name and value that belong to this loop, so both are released
    // before the next call overwrites them.
    while (object->Next(0, &name, &value, nullptr, nullptr) == WBEM_S_NO_ERROR) {
        std::printf("  %s = %s\n", Narrow(name, SysStringLen(name)).c_str(), Text(value).c_str());
        SysFreeString(name);
        VariantClear(&value);
    }
    object->EndEnumeration();
}

const char* Meaning(HRESULT hr) {
    switch (hr) {
    case WBEM_E_INVALID_QUERY: return "the query does not parse";
    case WBEM_E_INVALID_QUERY_TYPE: return "not a WQL query";
    case WBEM_E_INVALID_CLASS: return "no such class";
    case WBEM_E_INVALID_NAMESPACE: return "no such namespace";
    case WBEM_E_NOT_FOUND: return "no such object";
    case WBEM_E_INVALID_OBJECT_PATH: return "the object path does not parse";
    case WBEM_E_QUOTA_VIOLATION: return "the query is longer than 4096 characters";
    case REGDB_E_CLASSNOTREG: return "WMI is not installed on this machine";
    default: return "failed";
    }
}

// Returns the exit code 1, so that a caller can report and leave in one statement; main uses 2 for
// wrong usage and 3 for leftovers.
int Fail(const char* step, HRESULT hr) {
    std::fprintf(stderr, "machine: %s: %s (0x%08lX)\n", step, Meaning(hr), static_cast<unsigned long>(hr));
    return 1;
}

// Goes from locator to services to enumerator, releasing each as soon as the next call has been
// made, so the early returns have nothing left to free.
int Run(const std::string& query, const std::string& name_space) {
    IWbemLocator* locator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&locator));
    if (FAILED(hr)) return Fail("wmi", hr);
    // The WMI interfaces take BSTRs, which carry their length in front of the text; a plain wide
    // string would not do.
    BSTR resource = SysAllocString(Widen(name_space).c_str());
    IWbemServices* services = nullptr;
    hr = locator->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services);
    SysFreeString(resource);
    locator->Release();
    if (FAILED(hr)) return Fail(name_space.c_str(), hr);
    BSTR language = SysAllocString(L"WQL"), text = SysAllocString(Widen(query).c_str());
    IEnumWbemClassObject* results = nullptr;
    hr = services->ExecQuery(language, text, WBEM_FLAG_FORWARD_ONLY, nullptr, &results);
    SysFreeString(language);
    SysFreeString(text);
    services->Release();
    if (FAILED(hr)) return Fail("query", hr);
    int count = 0;
    for (;;) {
        IWbemClassObject* object = nullptr;
        ULONG n = 0;
        // Waits without limit for one object at a time; n stays 0 when none came, and that ends
        // the loop.
        results->Next(static_cast<long>(WBEM_INFINITE), 1, &object, &n);
        if (n == 0) break;
        if (count++ > 0) std::printf("\n");
        Print(object);
        object->Release();
    }
    results->Release();
    if (count == 0) std::printf("no objects\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string query, name_space = "root\\cimv2";
    // A second bare word clears the query and moves i to the end, so that the usage text is
    // printed instead of a query being guessed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--namespace") == 0 && i + 1 < argc) name_space = argv[++i];
        else if (query.empty()) query = argv[i];
        else query.clear(), i = argc;
    }
    if (query.empty()) {
        std::fputs("usage: machine wmi QUERY [--namespace NS]\n", stderr);
        return 2;
    }
    if (FAILED(CoInitialize(nullptr))) return Fail("wmi", E_FAIL);
    // Run has released its interfaces by the time it returns, which has to come before
    // CoUninitialize.
    int result = Run(query, name_space);
    CoUninitialize();
    // What the tool took it gives back; its tests read this line.
    COM_STANDIN_COUNTS left{};
    CoStandInCounts(&left);
    // Leftovers override the result of the query: even a successful run ends with 3.
    if (left.objects != 0 || left.strings != 0 || left.arrays != 0) {
        std::fprintf(stderr, "machine: wmi left %ld objects, %ld strings and %ld arrays\n", left.objects,
                     left.strings, left.arrays);
        return 3;
    }
    return result;
}
