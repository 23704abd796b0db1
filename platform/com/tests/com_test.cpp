// COM's run-time and OLE automation's types: apartments, process security,
// class creation, BSTR, VARIANT conversions and SAFEARRAY.
#include <wbemcli.h>

#include <string>
#include <thread>

#include "balanced.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

using Com = Balanced;

// Each success on a thread, S_OK or S_FALSE, owes one CoUninitialize, while a refusal owes none.
// The main thread has two successes and one RPC_E_CHANGED_MODE, so exactly two calls follow the
// join.
TEST_F(Com, ApartmentsCountPerThreadAndKeepTheirModel) {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // The main thread is still in its single-threaded apartment while this one runs, so S_OK for
    // the multithreaded model shows that the model belongs to the thread and not to the process.
    std::thread other([] {
        // Another thread starts afresh and chooses its own model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
        // One call only: the refused CoInitialize above added nothing to this thread's count.
        CoUninitialize();
    });
    other.join();
    CoUninitialize();
    CoUninitialize();
    // Balanced: the next initialisation is the first again.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    // The reserved pointer must be null. This refusal also adds no count, so the test ends without
    // another CoUninitialize.
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);
}

// The same call is made three times with the same arguments, and only the state around it changes:
// before COM is initialised, the first time after, and once more. The different answers therefore
// come from that state alone.
TEST_F(Com, SecurityIsSetOncePerProcess) {
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              CO_E_NOTINITIALIZED);
    // An ASSERT, because the two calls below say nothing about security if COM is not running.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              S_OK);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IDENTIFY,
                                   nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    CoUninitialize();
}

// Each row builds its own machine, and the override alone turns the refusal on windows98 and nt4
// into success. Within a row the class is asked for twice, before and after CoInitialize, since an
// uninitialised thread must get CO_E_NOTINITIALIZED whether or not the class is registered.
TEST_F(Com, TheLocatorIsRegisteredWhereWmiIsInstalled) {
    struct Row {
        const char* personality;
        const char* overrides;
        HRESULT expected;
    } rows[] = {
        {"windows2000", "", S_OK},
        {"windows98", "", REGDB_E_CLASSNOTREG},
        {"windows98", "wmi: true", S_OK},
        {"windows95", "", REGDB_E_CLASSNOTREG},
        {"nt4", "", REGDB_E_CLASSNOTREG},
        {"nt4", "wmi: true", S_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.personality) + " " + row.overrides);
        // Declared inside the loop so that each row starts on a fresh machine, which is taken down
        // only after the row's CoUninitialize.
        TestMachine machine{{.personality = row.personality, .overrides = row.overrides}};
        // Starting from a pointer that is not null proves that the failing call itself writes
        // null, rather than leaving the caller's value in place.
        IWbemLocator* locator = reinterpret_cast<IWbemLocator*>(1);
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(locator, nullptr);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator)),
                  row.expected);
        // Tests the pointer and not the expected result, so that a row that fails its EXPECT above
        // still neither calls through null nor leaks a locator.
        if (locator != nullptr) {
            // Only the in-process server, only its interfaces, no aggregation.
            IWbemLocator* other = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_LOCAL_SERVER, IID_IWbemLocator,
                                       reinterpret_cast<void**>(&other)),
                      REGDB_E_CLASSNOTREG);
            // IID_IUnknown is what an aggregating caller has to ask for. With it the refusal can
            // only be about the outer object, not about the interface.
            EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, locator, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                       reinterpret_cast<void**>(&other)),
                      CLASS_E_NOAGGREGATION);
            EXPECT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices,
                                       reinterpret_cast<void**>(&other)),
                      E_NOINTERFACE);
            EXPECT_EQ(other, nullptr);
            locator->Release();
        }
        CoUninitialize();
    }
}

// Checks the binary layout that callers compiled elsewhere rely on: the order of the slots and the
// calling convention. On 32-bit x86 a stdcall callee removes its own arguments, so a mismatch
// would upset the caller's stack even if the right function were reached.
TEST_F(Com, MethodsAreStdcallSlotsOfTheVtable) {
    TestMachine machine{{.personality = "windows2000"}};
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    // Called as a C caller would: through the table, the object first.
    using AddRefFn = ULONG(__attribute__((stdcall)) *)(void*);
    using ConnectFn = HRESULT(__attribute__((stdcall)) *)(void*, BSTR, BSTR, BSTR, BSTR, long, BSTR, void*, void**);
    using EnumFn = HRESULT(__attribute__((stdcall)) *)(void*, BSTR, long, void*, void**);
    // A COM object begins with the pointer to its table. Slots 0 to 2 are QueryInterface, AddRef
    // and Release, so the locator's first method of its own, ConnectServer, is slot 3.
    void** table = *reinterpret_cast<void***>(locator);
    // Slots 1 and 2 share one function type, as both take just the object and return the count.
    // Going from 1 to 2 and back to 1 tells them apart and leaves the single reference that is
    // released at the end.
    EXPECT_EQ(reinterpret_cast<AddRefFn>(table[1])(locator), 2u);
    EXPECT_EQ(reinterpret_cast<AddRefFn>(table[2])(locator), 1u);
    BSTR name = SysAllocString(L"root\\cimv2");
    void* services = nullptr;
    ASSERT_EQ(reinterpret_cast<ConnectFn>(table[3])(locator, name, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                                    &services),
              WBEM_S_NO_ERROR);
    // IWbemServices: CreateInstanceEnum is slot 18.
    BSTR cls = SysAllocString(L"Win32_NoSuchClass");
    // Not null at first, so that the null expected below must have been written by the call.
    void* instances = reinterpret_cast<void*>(1);
    void** services_table = *static_cast<void***>(services);
    // The unknown class name makes the answer telling: the call has to land in the right slot and
    // read its second argument correctly to come back with WBEM_E_INVALID_CLASS.
    EXPECT_EQ(reinterpret_cast<EnumFn>(services_table[18])(services, cls, WBEM_FLAG_SHALLOW, nullptr, &instances),
              WBEM_E_INVALID_CLASS);
    EXPECT_EQ(instances, nullptr);
    // The pointer arrived untyped, but each COM interface starts with IUnknown's slots, so this
    // cast is enough to release it.
    static_cast<IUnknown*>(services)->Release();
    SysFreeString(cls);
    SysFreeString(name);
    locator->Release();
    CoUninitialize();
}

TEST_F(Com, BstrKnowsItsLength) {
    BSTR s = SysAllocString(L"root");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 4u);
    // The byte length leaves out the closing zero, which is nevertheless there, as the next check
    // shows.
    EXPECT_EQ(SysStringByteLen(s), 4 * sizeof(OLECHAR));
    EXPECT_EQ(s[4], 0);
    SysFreeString(s);
    const OLECHAR text[] = {L'a', 0, L'b'};
    // The length is stored and not searched for. Counting up to the first zero would give 1 here
    // instead of 3 and lose the L'b'.
    BSTR embedded = SysAllocStringLen(text, 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[2], L'b');
    SysFreeString(embedded);
    // Null stands for the empty string throughout: allocating from null gives null, its length is
    // 0, and freeing it does nothing.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

// Writes the widest member whatever the type is. The union's members overlap and the machine is
// little-endian, so the narrower ones read the low bytes: -1 stored here reads as -1 through lVal,
// iVal or boolVal.
VARIANT Number(VARTYPE vt, LONGLONG n) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    v.llVal = n;
    return v;
}

// The result owns its string, so the caller must pass it to VariantClear.
VARIANT Text(const wchar_t* t) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(t);
    return v;
}

// Any other type gives a marker instead of reading a union member that is not a string, so a wrong
// type shows up as a failed comparison.
std::wstring TextOf(const VARIANT& v) { return v.vt == VT_BSTR ? std::wstring(v.bstrVal) : L"?"; }

// The two failures are kept apart: a number that does not fit, such as 300 in a byte that ends at
// 255, is an overflow, while text that is no number is a type mismatch. VT_EMPTY converts as zero
// or as an empty string, but VT_NULL converts to neither.
TEST_F(Com, VariantChangeTypeConvertsTheTypesWmiUses) {
    struct Row {
        VARIANT source;
        VARTYPE to;
        HRESULT hr;
        LONGLONG number;
        const wchar_t* text;
    } rows[] = {
        {Number(VT_I4, 8388608), VT_UI4, S_OK, 8388608, nullptr},
        {Number(VT_I4, -1), VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
        {Number(VT_I4, 300), VT_UI1, DISP_E_OVERFLOW, 0, nullptr},
        {Number(VT_UI1, 200), VT_I2, S_OK, 200, nullptr},
        {Number(VT_I4, 1024), VT_BSTR, S_OK, 0, L"1024"},
        {Number(VT_BOOL, VARIANT_TRUE), VT_BSTR, S_OK, 0, L"-1"},
        {Number(VT_BOOL, VARIANT_TRUE), VT_I4, S_OK, -1, nullptr},
        {Text(L"10047344640"), VT_UI8, S_OK, 10047344640LL, nullptr},
        {Text(L"10047344640"), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {Text(L" 42 "), VT_I4, S_OK, 42, nullptr},
        {Text(L"C:"), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {Text(L"true"), VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
        {Number(VT_EMPTY, 0), VT_I4, S_OK, 0, nullptr},
        {Number(VT_EMPTY, 0), VT_BSTR, S_OK, 0, L""},
        {Number(VT_NULL, 0), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {Number(VT_NULL, 0), VT_BSTR, DISP_E_TYPEMISMATCH, 0, nullptr},
    };
    // The rows are not const because their sources own strings, which the loop frees.
    for (Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "from " << row.source.vt << " to " << row.to);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &row.source, 0, row.to), row.hr);
        if (row.hr == S_OK) {
            EXPECT_EQ(out.vt, row.to);
            // Reads the member that belongs to the target type, since the bytes beyond it are not
            // checked. VT_UI4 can go through the signed lVal because its one good value, 8388608,
            // is far below the sign bit.
            if (row.text != nullptr) EXPECT_EQ(TextOf(out), row.text);
            else if (row.to == VT_UI8) EXPECT_EQ(static_cast<LONGLONG>(out.ullVal), row.number);
            else if (row.to == VT_I2 || row.to == VT_BOOL) EXPECT_EQ(out.iVal, row.number);
            else EXPECT_EQ(out.lVal, row.number);
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY);  // a failed conversion leaves the target alone
        }
        VariantClear(&out);
        VariantClear(&row.source);
    }
    // In place: the source's string is freed, the number stays.
    VARIANT v = Text(L"77");
    EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_UI4), S_OK);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, 77u);
    VARIANT alpha = Number(VT_BOOL, VARIANT_FALSE);
    // The flag picks words over numbers: without it a true value became "-1" in the table above.
    // The result is a string held by the same VARIANT, so it needs clearing afterwards.
    EXPECT_EQ(VariantChangeType(&alpha, &alpha, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(TextOf(alpha), L"False");
    VariantClear(&alpha);
}

TEST_F(Com, SafeArraysOfStringsAndNumbers) {
    // A lower bound of 0 and two elements give the valid indexes 0 and 1, which is why index 2 is
    // refused below.
    SAFEARRAY* addresses = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(addresses, nullptr);
    LONG index = 0;
    BSTR first = SysAllocString(L"192.168.0.5");
    EXPECT_EQ(SafeArrayPutElement(addresses, &index, first), S_OK);  // copied in
    SysFreeString(first);
    index = 2;
    EXPECT_EQ(SafeArrayPutElement(addresses, &index, nullptr), DISP_E_BADINDEX);
    // Both bounds are inclusive, so the upper one is 0 + 2 - 1 = 1. Dimensions count from 1, which
    // makes dimension 2 one too many for a vector.
    LONG low = -1, high = -1;
    EXPECT_EQ(SafeArrayGetLBound(addresses, 1, &low), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(addresses, 1, &high), S_OK);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(SafeArrayGetUBound(addresses, 2, &high), DISP_E_BADINDEX);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(addresses, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);

    // A VARIANT holding the array copies it whole and frees it whole.
    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_BSTR;
    // From here the VARIANT owns the array. Clearing it at the end replaces SafeArrayDestroy, and
    // doing both would free the array twice.
    holder.parray = addresses;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    EXPECT_NE(copy.parray, addresses);
    BSTR read = nullptr;
    index = 0;
    // The element comes out as a new string that belongs to the caller, separate from the one
    // inside the array.
    EXPECT_EQ(SafeArrayGetElement(copy.parray, &index, &read), S_OK);
    EXPECT_EQ(std::wstring(read), L"192.168.0.5");
    SysFreeString(read);
    // Element 1 was never set, so it reads as a null string, and the call succeeds all the same.
    index = 1;
    EXPECT_EQ(SafeArrayGetElement(copy.parray, &index, &read), S_OK);
    EXPECT_EQ(read, nullptr);
    EXPECT_EQ(VariantClear(&copy), S_OK);
    EXPECT_EQ(VariantClear(&holder), S_OK);

    // Lower bound 1 and three elements give the valid indexes 1 to 3. The raw data still counts
    // from zero, so data[2] is the element read back below as index 3.
    SAFEARRAY* ports = SafeArrayCreateVector(VT_I4, 1, 3);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(ports, &data), S_OK);
    static_cast<LONG*>(data)[2] = 139;
    // A locked array is not destroyed under its user.
    EXPECT_EQ(SafeArrayDestroy(ports), DISP_E_ARRAYISLOCKED);
    // Lifts the lock, without which the last SafeArrayDestroy would be refused like the one above.
    EXPECT_EQ(SafeArrayUnaccessData(ports), S_OK);
    LONG port = 0;
    index = 3;
    EXPECT_EQ(SafeArrayGetElement(ports, &index, &port), S_OK);
    EXPECT_EQ(port, 139);
    // Zero is below this array's lower bound, though it would be valid in a zero-based one.
    index = 0;
    EXPECT_EQ(SafeArrayGetElement(ports, &index, &port), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(ports), S_OK);
    EXPECT_EQ(SafeArrayCreateVector(static_cast<VARTYPE>(0x7F), 0, 1), nullptr);
}

}  // namespace
