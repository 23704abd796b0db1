// The management instrumentation stand-in on a Windows 2000 machine: the
// namespaces, WQL and its errors, enumerators, objects and the classes made
// from the simulated PC.
#include <wbemcli.h>

#include <random>
#include <string>
#include <vector>

#include "balanced.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Gives each test a connected root\cimv2 session. The machine is a member, so it exists before
// SetUp and outlasts TearDown, and both interface pointers live and die within its lifetime. They
// start as null so that TearDown can tell how far SetUp got.
class Wmi : public Balanced {
protected:
    // Each step needs the one before: COM for the locator, the locator for the connection. An
    // ASSERT that fails here leaves the function and skips the test body, but TearDown still runs.
    void SetUp() override {
        Balanced::SetUp();
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                   reinterpret_cast<void**>(&locator_)),
                  S_OK);
        ASSERT_EQ(Connect(L"root\\cimv2", &services_), WBEM_S_NO_ERROR);
    }
    void TearDown() override {
        // Released in the reverse order of SetUp, and before CoUninitialize, because interface
        // pointers must not be used after COM is shut down on their thread. The null checks cover
        // a SetUp that stopped early.
        if (services_) services_->Release();
        if (locator_) locator_->Release();
        CoUninitialize();
        Balanced::TearDown();
    }

    // A null name is passed on as a null BSTR, so that tests can tell a missing name from an empty
    // one. The string is freed here whatever the answer is; on success the caller owns the
    // services pointer.
    HRESULT Connect(const wchar_t* name, IWbemServices** out) {
        BSTR resource = name ? SysAllocString(name) : nullptr;
        HRESULT hr = locator_->ConnectServer(resource, nullptr, nullptr, nullptr, 0, nullptr, nullptr, out);
        SysFreeString(resource);
        return hr;
    }

    // Runs a query to its end and appends the objects to the vector without clearing it first. The
    // caller owns one reference to each object and gives them back through Release. The result is
    // ExecQuery's own, so parsing and lookup errors reach the test unchanged.
    HRESULT Query(const std::wstring& wql, std::vector<IWbemClassObject*>& out, long flags = WBEM_FLAG_FORWARD_ONLY,
                  const wchar_t* language = L"WQL") {
        BSTR lang = SysAllocString(language), text = SysAllocString(wql.c_str());
        IEnumWbemClassObject* results = nullptr;
        HRESULT hr = services_->ExecQuery(lang, text, flags, nullptr, &results);
        SysFreeString(lang);
        SysFreeString(text);
        if (FAILED(hr)) {
            // A failed query must leave no enumerator behind, so there is nothing to release on
            // this path.
            EXPECT_EQ(results, nullptr);
            return hr;
        }
        // Fetches one object at a time and waits without limit. The count decides when to stop, so
        // an error from Next also ends the loop instead of repeating for ever, and the check then
        // reports it, as only WBEM_S_FALSE is a proper end.
        for (;;) {
            IWbemClassObject* o = nullptr;
            ULONG n = 0;
            HRESULT next = results->Next(static_cast<long>(WBEM_INFINITE), 1, &o, &n);
            if (n == 0) {
                EXPECT_EQ(next, WBEM_S_FALSE);
                break;
            }
            out.push_back(o);
        }
        results->Release();
        return hr;
    }

    // Reads a property for comparison. Markers stand for a failed Get, a null value and any type
    // that is not a string, so tests can expect "<null>" and a wrong type fails its comparison
    // without the union being misread.
    static std::wstring Text(IWbemClassObject* o, const wchar_t* name) {
        VARIANT v;
        VariantInit(&v);
        HRESULT hr = o->Get(name, 0, &v, nullptr, nullptr);
        // The text is copied into a string of its own before VariantClear frees the one it came
        // from.
        std::wstring out = FAILED(hr) ? L"<fails>" : v.vt == VT_BSTR ? v.bstrVal : v.vt == VT_NULL ? L"<null>" : L"<?>";
        VariantClear(&v);
        return out;
    }

    // Emptying the vector matters as much as releasing: the tests use it again for the next query,
    // and stale entries would spoil the counts and be released twice.
    static void Release(std::vector<IWbemClassObject*>& objects) {
        for (IWbemClassObject* o : objects) o->Release();
        objects.clear();
    }

    // The tests read these values back: the adapter's memory and mode in the video class, and the
    // addresses in the network class. The second network adapter deliberately has no IP settings,
    // so that the null case can be checked.
    TestMachine machine_{{.personality = "windows2000",
                          .overrides = "video:\n  - {name: Test Adapter, memory: 4MB, mode: 800x600@72, "
                                       "bits_per_pixel: 24}\n"
                                       "network:\n  - {address: 00-A0-C9-E3-1D-4B, ip_addresses: [192.168.0.5, "
                                       "10.1.2.3], ip_subnets: [255.255.255.0, 255.0.0.0], gateways: [192.168.0.1]}\n"
                                       "  - {address: 00-A0-C9-00-00-02}\n"}};
    IWbemLocator* locator_ = nullptr;
    IWbemServices* services_ = nullptr;
};

// Names match without regard to case, and either kind of slash will do. A machine prefix is
// accepted when it is a dot or the machine's own name, and refused for another machine. An empty
// name is a wrong namespace, while a null one is a wrong parameter.
TEST_F(Wmi, NamespacesOfTheLocalMachine) {
    struct Row {
        const wchar_t* name;
        HRESULT hr;
    } rows[] = {
        {L"root\\cimv2", WBEM_S_NO_ERROR},     {L"ROOT\\CimV2", WBEM_S_NO_ERROR},
        {L"\\\\.\\root\\default", WBEM_S_NO_ERROR}, {L"//./root/cimv2", WBEM_S_NO_ERROR},
        {L"\\\\MACHINE\\root\\CIMV2", WBEM_S_NO_ERROR},
        {L"root\\security", WBEM_E_INVALID_NAMESPACE}, {L"\\\\elsewhere\\root\\cimv2", WBEM_E_INVALID_NAMESPACE},
        {L"", WBEM_E_INVALID_NAMESPACE},        {nullptr, WBEM_E_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name ? std::string(row.name, row.name + wcslen(row.name)) : "NULL");
        // Not null at first, so that a refused connection has to write the null that is checked
        // below.
        IWbemServices* s = reinterpret_cast<IWbemServices*>(1);
        EXPECT_EQ(Connect(row.name, &s), row.hr);
        // Only a successful connection hands over a reference, and it is released at once because
        // the row only asks whether the name is accepted.
        if (row.hr == WBEM_S_NO_ERROR) s->Release();
        else EXPECT_EQ(s, nullptr);
    }
}

// Separates an empty answer from an error. A value that matches nothing, such as drive E:,
// succeeds with no objects, while an unknown property is an invalid query and an unknown class has
// an error of its own. Forty nested brackets and a literal of 4100 characters also show that depth
// and length are limited, each with its own error.
TEST_F(Wmi, QueriesAnswerTheirObjectsOrTheirErrors) {
    // The rows rely on there being one disk, with Index 0. In the combined condition, for example,
    // Index = 0 is true, NOT (Index > 5) is true and Index = 9 is false, so the disk is selected.
    struct Row {
        std::wstring wql;
        HRESULT hr;
        std::size_t objects;
    } rows[] = {
        {L"SELECT * FROM Win32_DiskDrive", WBEM_S_NO_ERROR, 1},  // the CD-ROM is no disk drive
        {L"select DeviceID from win32_logicaldisk where DeviceID = 'C:'", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_LogicalDisk WHERE DeviceID = \"D:\"", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_LogicalDisk WHERE DeviceID = \"E:\"", WBEM_S_NO_ERROR, 0},
        {L"SELECT * FROM Win32_DiskDrive WHERE Index = 0 AND NOT (Index > 5) OR Index = 9", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_DiskDrive WHERE Index <> 0", WBEM_S_NO_ERROR, 0},
        {L"SELECT * FROM Win32_DiskDrive WHERE 1 > Index", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_DiskDrive WHERE Size > 1000000", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_DiskDrive WHERE Model = 'hdd dk23ba-10'", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_DiskPartition WHERE Bootable = TRUE", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_OperatingSystem WHERE CSDVersion IS NOT NULL", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_OperatingSystem WHERE InstallDate IS NULL", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_PortableBattery", WBEM_S_NO_ERROR, 1},  // the portable's one battery
        {L"SELECT * FROM CIM_Battery", WBEM_S_NO_ERROR, 1},
        {L"SELECT * FROM Win32_PortableBattery WHERE DeviceID = 'Battery1'", WBEM_S_NO_ERROR, 0},
        {L"SELECT * FROM Win32_NoSuchClass", WBEM_E_INVALID_CLASS, 0},
        {L"SELECT Nothing FROM Win32_DiskDrive", WBEM_E_INVALID_QUERY, 0},
        {L"SELECT * FROM Win32_DiskDrive WHERE Nothing = 1", WBEM_E_INVALID_QUERY, 0},
        {L"SELEC * FROM Win32_DiskDrive", WBEM_E_INVALID_QUERY, 0},
        {L"SELECT FROM Win32_DiskDrive", WBEM_E_INVALID_QUERY, 0},
        {L"SELECT * FROM Win32_DiskDrive WHERE Model = 'open", WBEM_E_INVALID_QUERY, 0},
        {L"SELECT * FROM Win32_DiskDrive WHERE", WBEM_E_INVALID_QUERY, 0},
        {L"SELECT * FROM Win32_DiskDrive; DROP", WBEM_E_INVALID_QUERY, 0},
        {L"SELECT * FROM Win32_DiskDrive WHERE " + std::wstring(40, L'(') + L"Index = 0" + std::wstring(40, L')'),
         WBEM_E_INVALID_QUERY, 0},
        {L"SELECT * FROM Win32_DiskDrive WHERE Model = '" + std::wstring(4100, L'x') + L"'", WBEM_E_QUOTA_VIOLATION,
         0},
    };
    for (const Row& row : rows) {
        // Cut at 80 characters so that the row with the 4100-character literal does not flood the
        // failure message.
        SCOPED_TRACE(std::string(row.wql.begin(), row.wql.begin() + std::min<std::size_t>(row.wql.size(), 80)));
        std::vector<IWbemClassObject*> objects;
        EXPECT_EQ(Query(row.wql, objects), row.hr);
        // Failing rows expect 0 here, since Query returns before it collects anything.
        EXPECT_EQ(objects.size(), row.objects);
        Release(objects);
    }
    std::vector<IWbemClassObject*> objects;
    // The text is a query that succeeds in the table above, so only the language name can be the
    // cause of this error.
    EXPECT_EQ(Query(L"SELECT * FROM Win32_DiskDrive", objects, 0, L"SQL"), WBEM_E_INVALID_QUERY_TYPE);
}

// Follows the link between partition and drive letter in both directions, then breaks the query in
// four ways, each of which must give a different error.
TEST_F(Wmi, AssociatorsOfAPartitionAndOfALogicalDisk) {
    std::vector<IWbemClassObject*> objects;
    // The class after AssocClass names the link to follow, not the class that comes back: the
    // partition leads to a Win32_LogicalDisk.
    ASSERT_EQ(Query(L"ASSOCIATORS OF {Win32_DiskPartition.DeviceID=\"Disk #0, Partition #0\"} "
                    L"WHERE AssocClass = Win32_LogicalDiskToPartition",
                    objects),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0], L"__CLASS"), L"Win32_LogicalDisk");
    EXPECT_EQ(Text(objects[0], L"DeviceID"), L"C:");
    Release(objects);
    // The object path may carry the machine and namespace in front. Without a WHERE clause the
    // links are not narrowed by class, and the answer is still the one partition.
    ASSERT_EQ(Query(L"associators of {\\\\MACHINE\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"C:\"}", objects),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0], L"DeviceID"), L"Disk #0, Partition #0");
    Release(objects);
    // Well formed, but there is no such object. The next query names an existing disk and an
    // unknown association, so there the class is blamed instead.
    EXPECT_EQ(Query(L"ASSOCIATORS OF {Win32_LogicalDisk.DeviceID=\"Q:\"}", objects), WBEM_E_NOT_FOUND);
    EXPECT_EQ(Query(L"ASSOCIATORS OF {Win32_LogicalDisk.DeviceID=\"C:\"} WHERE AssocClass = Win32_Nothing", objects),
              WBEM_E_INVALID_CLASS);
    // The closing brace is missing, so the query fails as text before the unknown class X matters.
    EXPECT_EQ(Query(L"ASSOCIATORS OF {Win32_LogicalDisk.DeviceID=\"C:\" WHERE AssocClass = X", objects),
              WBEM_E_INVALID_QUERY);
    // The braces are closed, but the key has no value. The path is blamed, not the class X,
    // although X is unknown too.
    EXPECT_EQ(Query(L"ASSOCIATORS OF {Win32_LogicalDisk.DeviceID=} WHERE AssocClass = X", objects),
              WBEM_E_INVALID_OBJECT_PATH);
    // None of the four failures may have added an object to the vector emptied above.
    EXPECT_TRUE(objects.empty());
}

// Covers one object's named reads, its enumeration and the effect of a narrower SELECT. The same
// VARIANT serves several calls, which shows both what a good Get stores and that a failed one
// leaves it alone.
TEST_F(Wmi, ObjectsAnswerTheirPropertiesAndSystemProperties) {
    std::vector<IWbemClassObject*> objects;
    ASSERT_EQ(Query(L"SELECT * FROM Win32_LogicalDisk WHERE DriveType = 3", objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    IWbemClassObject* disk = objects[0];
    EXPECT_EQ(Text(disk, L"__CLASS"), L"Win32_LogicalDisk");
    // The relative path is built from the class name, the key property and its quoted value. The
    // full path below puts the machine and namespace in front of the same text.
    EXPECT_EQ(Text(disk, L"__RELPATH"), L"Win32_LogicalDisk.DeviceID=\"C:\"");
    EXPECT_EQ(Text(disk, L"__PATH"), L"\\\\MACHINE\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"C:\"");
    // Property names ignore case: this one is asked for in lower case, while the class spells it
    // FileSystem.
    EXPECT_EQ(Text(disk, L"filesystem"), L"NTFS");
    VARIANT v;
    VariantInit(&v);
    CIMTYPE type = 0;
    long flavor = -1;
    EXPECT_EQ(disk->Get(L"DriveType", 0, &v, &type, &flavor), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt, VT_I4);  // unsigned 32-bit properties come as VT_I4
    EXPECT_EQ(v.lVal, 3);
    // The VARIANT's type alone hides that the property is unsigned. A caller who needs to know
    // reads it from this separate CIM type.
    EXPECT_EQ(type, CIM_UINT32);
    EXPECT_EQ(flavor, WBEM_FLAVOR_ORIGIN_LOCAL);
    EXPECT_EQ(disk->Get(L"Nothing", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
    EXPECT_EQ(disk->Get(nullptr, 0, &v, nullptr, nullptr), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(v.vt, VT_I4);  // untouched by the failures

    // Every property once, system properties first, then the class's.
    ASSERT_EQ(disk->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY), WBEM_S_NO_ERROR);
    int count = 0;
    BSTR name = nullptr;
    VARIANT value;
    VariantInit(&value);
    // Each successful step hands over a name and a value that the caller must free before the next
    // one overwrites them. Any other result ends the loop, so the count below also catches an
    // enumeration that stops early on an error.
    while (disk->Next(0, &name, &value, nullptr, nullptr) == WBEM_S_NO_ERROR) {
        // The backward search is limited to position 0, so it returns 0 only for a name that
        // starts with two underscores, the mark of a system property.
        EXPECT_NE(std::wstring(name).rfind(L"__", 0), 0u);
        SysFreeString(name);
        VariantClear(&value);
        ++count;
    }
    EXPECT_EQ(count, 10);
    EXPECT_EQ(disk->EndEnumeration(), WBEM_S_NO_ERROR);
    // Next needs an enumeration that has been begun. After EndEnumeration it is a wrong operation
    // rather than an ordinary end.
    EXPECT_EQ(disk->Next(0, &name, &value, nullptr, nullptr), WBEM_E_INVALID_OPERATION);
    Release(objects);

    // A selection leaves out the rest; without its key there is no path.
    ASSERT_EQ(Query(L"SELECT Size FROM Win32_LogicalDisk WHERE DeviceID = 'C:'", objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    // The WHERE clause could still test DeviceID, so conditions see properties that the selection
    // then leaves out of the result.
    EXPECT_EQ(objects[0]->Get(L"FileSystem", 0, &v, nullptr, nullptr), WBEM_E_NOT_FOUND);
    // Null and not a failure: the system property still exists, but without DeviceID there is no
    // key to build it from.
    EXPECT_EQ(Text(objects[0], L"__RELPATH"), L"<null>");
    EXPECT_EQ(Text(objects[0], L"__CLASS"), L"Win32_LogicalDisk");
    Release(objects);
    // Asking for the path itself is enough to get it, even though the key is not in the list.
    ASSERT_EQ(Query(L"SELECT __RELPATH FROM Win32_LogicalDisk WHERE DriveType = 3", objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0], L"__RELPATH"), L"Win32_LogicalDisk.DeviceID=\"C:\"");
    Release(objects);
}

// Uses Win32_DiskPartition because the machine has exactly one, so each count is known. The first
// enumerator may be rewound, the second is forward-only, and the last part asks a namespace that
// lacks the class.
TEST_F(Wmi, EnumeratorsTellTheEndAndResetUnlessForwardOnly) {
    BSTR cls = SysAllocString(L"Win32_DiskPartition");
    IEnumWbemClassObject* all = nullptr;
    ASSERT_EQ(services_->CreateInstanceEnum(cls, WBEM_FLAG_SHALLOW, nullptr, &all), WBEM_S_NO_ERROR);
    IWbemClassObject* got[3] = {};
    // A value no call here could return, so that the count checked below must have been written by
    // Next.
    ULONG n = 99;
    // Asking for three when one exists gives WBEM_S_FALSE, which is a success code. The count, not
    // the result, says how many pointers are valid and must be released.
    EXPECT_EQ(all->Next(static_cast<long>(WBEM_INFINITE), 3, got, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 1u);
    got[0]->Release();
    EXPECT_EQ(all->Next(0, 1, got, &n), WBEM_S_FALSE);
    EXPECT_EQ(n, 0u);
    // Negative time-outs are refused apart from WBEM_INFINITE, which is -1.
    EXPECT_EQ(all->Next(-2, 1, got, &n), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(all->Next(0, 1, nullptr, &n), WBEM_E_INVALID_PARAMETER);
    EXPECT_EQ(all->Reset(), WBEM_S_NO_ERROR);
    // The same object comes again after the Reset. The full number asked for was delivered, so the
    // answer is WBEM_S_NO_ERROR even though nothing is left behind it.
    EXPECT_EQ(all->Next(1000, 1, got, &n), WBEM_S_NO_ERROR);
    EXPECT_EQ(n, 1u);
    got[0]->Release();
    all->Release();

    IEnumWbemClassObject* once = nullptr;
    ASSERT_EQ(services_->CreateInstanceEnum(cls, WBEM_FLAG_SHALLOW | WBEM_FLAG_FORWARD_ONLY, nullptr, &once),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(once->Reset(), WBEM_E_INVALID_OPERATION);
    IEnumWbemClassObject* clone = nullptr;
    // The refused clone leaves its pointer null, so only the original enumerator is released.
    EXPECT_EQ(once->Clone(&clone), WBEM_E_INVALID_OPERATION);
    // Skip passes over the only partition, so the Next that follows finds the end at once.
    EXPECT_EQ(once->Skip(0, 1), WBEM_S_NO_ERROR);
    EXPECT_EQ(once->Next(0, 1, got, &n), WBEM_S_FALSE);
    once->Release();
    SysFreeString(cls);

    // root\default holds none of these classes.
    IWbemServices* other = nullptr;
    // A second connection from the fixture's locator. The fixture does not know of it, so the test
    // has to release it.
    ASSERT_EQ(Connect(L"root\\default", &other), WBEM_S_NO_ERROR);
    BSTR video = SysAllocString(L"Win32_VideoController");
    // Starts as something other than null, to show that the failed call clears it.
    IEnumWbemClassObject* none = reinterpret_cast<IEnumWbemClassObject*>(1);
    EXPECT_EQ(other->CreateInstanceEnum(video, WBEM_FLAG_SHALLOW, nullptr, &none), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(none, nullptr);
    SysFreeString(video);
    other->Release();
}

// Compares the classes with the settings given to the fixture's machine and with what its Windows
// 2000 personality supplies, property by property.
TEST_F(Wmi, ClassesComeFromTheMachine) {
    std::vector<IWbemClassObject*> objects;
    ASSERT_EQ(Query(L"SELECT * FROM Win32_VideoController", objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    VARIANT v;
    VariantInit(&v);
    ASSERT_EQ(objects[0]->Get(L"AdapterRAM", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(v.vt, VT_I4);
    // The configured 4MB in bytes, 4 << 20 = 4194304.
    EXPECT_EQ(v.lVal, 4 << 20);
    EXPECT_EQ(Text(objects[0], L"Name"), L"Test Adapter");
    // The configured 24 bits per pixel become 2 to the power of 24 = 16777216 colours. The refresh
    // rate of 72 does not appear in the description.
    EXPECT_EQ(Text(objects[0], L"VideoModeDescription"), L"800 x 600 x 16777216 colors");
    EXPECT_EQ(Text(objects[0], L"CurrentNumberOfColors"), L"16777216");  // 64-bit numbers as text
    Release(objects);

    ASSERT_EQ(Query(L"SELECT * FROM Win32_DiskDrive", objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0], L"DeviceID"), L"\\\\.\\PHYSICALDRIVE0");
    EXPECT_EQ(Text(objects[0], L"Model"), L"HDD DK23BA-10");
    // The product is 10056130560, too large for 32 bits, so it is calculated as unsigned long
    // long. The property has to come as text, since a number would make the helper answer "<?>".
    EXPECT_EQ(Text(objects[0], L"Size"), std::to_wstring(19640880ull * 512));
    Release(objects);

    ASSERT_EQ(Query(L"SELECT * FROM Win32_OperatingSystem", objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0], L"Version"), L"5.0.2195");
    EXPECT_EQ(Text(objects[0], L"WindowsDirectory"), L"C:\\WINNT");
    // A CIM date starts with a four-digit year and two digits each for month, day, hour, minute
    // and second: 4 + 5 * 2 = 14 digits before the dot. The time itself varies, so only its form
    // is checked.
    EXPECT_EQ(Text(objects[0], L"LastBootUpTime").find(L'.'), 14u);
    Release(objects);

    ASSERT_EQ(Query(L"SELECT Index, MACAddress, IPAddress, GatewayCostMetric FROM Win32_NetworkAdapterConfiguration",
                    objects),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 2u);
    // The address is configured with dashes and answered with colons. It also shows that the
    // adapters come in the order of the configuration.
    EXPECT_EQ(Text(objects[0], L"MACAddress"), L"00:A0:C9:E3:1D:4B");
    // Addresses as an array of strings, gateway metrics as one of numbers.
    ASSERT_EQ(objects[0]->Get(L"IPAddress", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_BSTR);
    // Two addresses in a zero-based array give an upper bound of 1, so index 1 is the second
    // address.
    LONG high = -1, at = 1;
    EXPECT_EQ(SafeArrayGetUBound(v.parray, 1, &high), S_OK);
    EXPECT_EQ(high, 1);
    BSTR second = nullptr;
    EXPECT_EQ(SafeArrayGetElement(v.parray, &at, &second), S_OK);
    EXPECT_EQ(std::wstring(second), L"10.1.2.3");
    SysFreeString(second);
    // Frees the whole string array before the variable takes the next property. The string read
    // above was a separate copy and has already been freed.
    VariantClear(&v);
    ASSERT_EQ(objects[0]->Get(L"GatewayCostMetric", 0, &v, nullptr, nullptr), WBEM_S_NO_ERROR);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_I4);
    LONG metric = 0;
    at = 0;
    EXPECT_EQ(SafeArrayGetElement(v.parray, &at, &metric), S_OK);
    EXPECT_EQ(metric, 1);
    VariantClear(&v);
    // The second adapter is not bound to TCP/IP.
    EXPECT_EQ(Text(objects[1], L"IPAddress"), L"<null>");
    CIMTYPE type = 0;
    // The value pointer may be null when only the type is wanted. The type still says array of
    // strings, though this adapter's value is null, so a caller can learn it without any data.
    EXPECT_EQ(objects[1]->Get(L"IPAddress", 0, nullptr, &type, nullptr), WBEM_S_NO_ERROR);
    EXPECT_EQ(type, CIM_STRING | CIM_FLAG_ARRAY);
    Release(objects);
}

// Reads and changes the security settings of the services proxy by two routes, the IClientSecurity
// interface and the COM functions, and shows that both work on the same settings. The locator
// serves as the counterexample, an in-process object with no such settings.
TEST_F(Wmi, TheProxyBlanketIsKeptAndConnectingFixesTheProcessSecurity) {
    IClientSecurity* security = nullptr;
    ASSERT_EQ(services_->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security)), S_OK);
    DWORD authn = 0, level = 0, impersonation = 0;
    EXPECT_EQ(security->QueryBlanket(services_, &authn, nullptr, nullptr, &level, &impersonation, nullptr, nullptr),
              S_OK);
    // The level before anything was set on the proxy. It differs from the one chosen next, so the
    // later reading proves a change.
    EXPECT_EQ(impersonation, static_cast<DWORD>(RPC_C_IMP_LEVEL_IDENTIFY));
    EXPECT_EQ(CoSetProxyBlanket(services_, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    // Set through the COM function and read through the interface: the values must survive that
    // path unchanged.
    EXPECT_EQ(security->QueryBlanket(services_, &authn, nullptr, nullptr, &level, &impersonation, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(authn, static_cast<DWORD>(RPC_C_AUTHN_WINNT));
    EXPECT_EQ(level, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_CALL));
    EXPECT_EQ(impersonation, static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE));
    // The interface belongs to the services proxy and refuses to act for another object. The COM
    // function below instead asks the object itself for the interface, which the locator lacks,
    // and so the error is a different one.
    EXPECT_EQ(security->SetBlanket(locator_, RPC_C_AUTHN_WINNT, 0, nullptr, 2, 3, nullptr, 0), E_INVALIDARG);
    security->Release();
    EXPECT_EQ(CoSetProxyBlanket(locator_, RPC_C_AUTHN_WINNT, 0, nullptr, 2, 3, nullptr, 0), E_NOINTERFACE);
    // A proxy exists, so the process's security was set with the defaults.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
}

// Checks names and grammar only. An unknown class or property would make a query fail, but a class
// may well have no objects on this machine, so the number found is not checked.
TEST_F(Wmi, TheTrayReportsQueriesAllParse) {
    // The property lists the tray program's report selects, class by class.
    const wchar_t* const queries[] = {
        L"select StandardName from Win32_TimeZone",
        L"select Caption,Version,CSDVersion,BuildType,SerialNumber,RegisteredUser,Organization,InstallDate,"
        L"WindowsDirectory,TotalVirtualMemorySize,FreeVirtualMemory,FreePhysicalMemory,PlusProductId,"
        L"PlusVersionNumber,LastBootUpTime,LocalDateTime,OSLanguage from Win32_OperatingSystem",
        L"select DisplayName,State,StartMode,Status,PathName from Win32_SystemDriver",
        L"select DisplayName,State,StartMode,Status,PathName from Win32_Service",
        L"select Name,Version,Vendor,InstallDate,IdentifyingNumber from Win32_Product",
        L"select Name,CoolSwitch,BorderWidth,CursorBlinkRate,GridGranularity,DragFullWindows,IconSpacing,"
        L"IconTitleFaceName,IconTitleSize,IconTitleWrap,Pattern,ScreenSaverActive,ScreenSaverExecutable,"
        L"ScreenSaverSecure,ScreenSaverTimeout,Wallpaper,WallpaperStretched,WallpaperTiled from Win32_Desktop",
        L"select UserName,GroupName from Win32_ProgramGroup",
        L"select LocalName,RemoteName,Persistent from Win32_NetworkConnection",
        L"select ServerName,ShareName,DriverName from Win32_Printer",
        L"select Name,Path,Description from Win32_Share",
        L"select Name,Domain from Win32_ComputerSystem",
        L"select * from Win32_PortableBattery",
        L"select Description,IPEnabled,IPAddress,IPSubnet,DefaultIPGateway,IPSecPermitIPProtocols,"
        L"IPSecPermitTCPPorts,IPSecPermitUDPPorts,IPXEnabled,IPXAddress,IPXFrameType,IPXMediaType,IPXNetworkNumber,"
        L"IPXVirtualNetNumber,DHCPEnabled,DHCPServer,DHCPLeaseObtained,DHCPLeaseExpires,DNSHostName,DNSDomain,"
        L"DNSServerSearchOrder,DNSDomainSuffixSearchOrder,WINSPrimaryServer,WINSSecondaryServer,"
        L"DNSEnabledForWINSResolution,WINSScopeID,WINSEnableLMHostsLookup,WINSHostLookupFile,MACAddress,"
        L"IPFilterSecurityEnabled,GatewayCostMetric,IPPortSecurityEnabled from Win32_NetworkAdapterConfiguration",
        L"select SystemDirectory from Win32_OperatingSystem",
    };
    for (const wchar_t* q : queries) {
        // The first 60 characters are enough to tell the class lists apart without printing the
        // longest ones in full.
        SCOPED_TRACE(std::string(q, q + std::min<std::size_t>(wcslen(q), 60)));
        std::vector<IWbemClassObject*> objects;
        EXPECT_EQ(Query(q, objects), WBEM_S_NO_ERROR);
        Release(objects);
    }
}

// Queries before and after writing the keys over the same connection, so the second answer shows
// that services are read when asked for and not fixed when connecting.
TEST_F(Wmi, ServicesAndDriversAreTheServiceManagersKeysAsTheyAreNow) {
    std::vector<IWbemClassObject*> objects;
    ASSERT_EQ(Query(L"SELECT * FROM Win32_Service WHERE Name = 'WmiTest'", objects), WBEM_S_NO_ERROR);
    EXPECT_TRUE(objects.empty());
    // As the queries below show, type 0x10 appears as a service and 0x1 as a driver, while start 2
    // reads as Auto and 3 as Manual.
    struct Entry {
        const char* name;
        DWORD type, start;
    } entries[] = {{"WmiTest", 0x10, 2}, {"WmiTestDriver", 0x1, 3}};
    for (const Entry& e : entries) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                                  (std::string("SYSTEM\\CurrentControlSet\\Services\\") + e.name).c_str(), 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "Type", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&e.type), 4);
        RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&e.start), 4);
        const char path[] = "%SystemRoot%\\System32\\wmitest.exe";
        // The size includes the closing zero, as the registry expects of strings. The expandable
        // type goes with the %SystemRoot% in the path, which the query must return resolved.
        RegSetValueExA(key, "ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
        RegCloseKey(key);
    }
    ASSERT_EQ(Query(L"SELECT * FROM Win32_Service WHERE Name = 'wmitest'", objects), WBEM_S_NO_ERROR);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(Text(objects[0], L"StartMode"), L"Auto");
    // The key has no display name of its own, so its key name is used, in the case it was created
    // with, although the query asked in lower case.
    EXPECT_EQ(Text(objects[0], L"DisplayName"), L"WmiTest");
    // As the service manager runs it: its environment names expanded.
    EXPECT_EQ(Text(objects[0], L"PathName"), L"C:\\WINNT\\System32\\wmitest.exe");
    Release(objects);
    ASSERT_EQ(Query(L"SELECT * FROM Win32_SystemDriver WHERE StartMode = 'Manual' AND Name = 'WmiTestDriver'",
                    objects),
              WBEM_S_NO_ERROR);
    EXPECT_EQ(objects.size(), 1u);
    Release(objects);
    // The driver's key sits beside the service's, so only its type keeps it out of this class.
    ASSERT_EQ(Query(L"SELECT * FROM Win32_Service WHERE Name = 'WmiTestDriver'", objects), WBEM_S_NO_ERROR);
    EXPECT_TRUE(objects.empty());
}

TEST_F(Wmi, MangledQueriesAnswerAnErrorAndNothingElse) {
    // Pieces of good queries cut, doubled and mixed: each answer is a
    // result or one of the query errors, never a crash or a leak.
    const std::wstring seeds[] = {
        L"SELECT DeviceID, Size FROM Win32_LogicalDisk WHERE (DeviceID = 'C:' OR NOT Size < 10) AND FileSystem <> \"x\"",
        L"ASSOCIATORS OF {Win32_DiskPartition.DeviceID=\"Disk #0, Partition #0\"} WHERE AssocClass = "
        L"Win32_LogicalDiskToPartition ResultClass = Win32_LogicalDisk",
        L"select * from Win32_OperatingSystem where Caption IS NOT NULL and OSLanguage >= -1.5",
    };
    const std::wstring alphabet = L"(){}'\"\\=<>!,.*: \t-09AZaz_#";
    // A fixed seed gives the same numbers on each run, so a query that fails once can be produced
    // again.
    std::mt19937 random(16);
    for (int round = 0; round < 1500; ++round) {
        std::wstring q = seeds[random() % 3];
        // Makes one to four edits, as the remainder runs from 0 to 3. Each works on the result of
        // the one before, so damage piles up.
        for (int edits = 1 + random() % 4; edits > 0; --edits) {
            // The position may equal the length, which lets insertions append at the end. On an
            // empty text the remainder by 1 is 0, so the edits still have a valid position.
            std::size_t at = random() % (q.size() + 1);
            switch (random() % 4) {
            case 0: q.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            // Takes out one to eight characters; erase stops at the end of the text when fewer
            // remain.
            case 1: if (at < q.size()) q.erase(at, 1 + random() % 8); break;
            // May leave nothing at all, so an empty query is among the cases that have to answer
            // properly.
            case 2: q = q.substr(0, at); break;
            // Copies up to 12 characters from elsewhere in the same text. substr makes its copy
            // before the insertion starts, so the overlap does no harm.
            default: q.insert(at, q.substr(random() % (q.size() + 1), 12)); break;
            }
        }
        std::vector<IWbemClassObject*> objects;
        HRESULT hr = Query(q, objects);
        // The quota error is left out on purpose of the check: an edit adds at most 12 characters,
        // so four add at most 48 and the text never comes near the long literal that earns it.
        EXPECT_TRUE(hr == WBEM_S_NO_ERROR || hr == WBEM_E_INVALID_QUERY || hr == WBEM_E_INVALID_CLASS ||
                    hr == WBEM_E_NOT_FOUND || hr == WBEM_E_INVALID_OBJECT_PATH)
            << std::hex << hr << " for " << std::string(q.begin(), q.end());
        // A mangled query can still be a good one, and then its objects must be released like any
        // others.
        Release(objects);
    }
}

}  // namespace

// A machine whose WMI takes its time over each object: Next answers what
// has come within its time-out, and WBEM_S_TIMEDOUT when that was not all.
TEST(WmiDelay, NextAndSkipWaitForEachObjectWithinTheirTimeOut) {
    // Objects become ready 50 ms apart on a virtual clock. The test stands outside the fixture
    // because it needs this machine, and so it sets up and releases everything itself.
    TestMachine machine{{.personality = "windows2000", .virtual_clock = true, .overrides = "wmi_delay: 50ms\n"}};
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IWbemLocator* locator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(&locator)),
              S_OK);
    BSTR name_space = SysAllocString(L"root\\cimv2"), language = SysAllocString(L"WQL"),
         query = SysAllocString(L"SELECT Name FROM Win32_SystemDriver");
    IWbemServices* services = nullptr;
    ASSERT_EQ(locator->ConnectServer(name_space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services), S_OK);
    IEnumWbemClassObject* results = nullptr;
    ASSERT_EQ(services->ExecQuery(language, query, WBEM_FLAG_FORWARD_ONLY, nullptr, &results), S_OK);
    // Taken after the query has started, so the lower limits below are measured from about the
    // moment the first object begins to take its time.
    const DWORD start = GetTickCount();
    // The difference is unsigned, so it stays right even if the tick count wraps round to zero in
    // between.
    auto since = [start] { return GetTickCount() - start; };
    IWbemClassObject* got[3] = {};
    ULONG n = 9;
    // A time-out of 0 only looks and does not wait, which is why less than 50 ms may have passed
    // afterwards.
    EXPECT_EQ(results->Next(0, 1, got, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_LT(since(), 50u);
    // About 20 ms have now passed of the 50 that the first object needs. The unlimited wait that
    // follows has only the rest to sit out, because a call that timed out does not start the delay
    // again.
    EXPECT_EQ(results->Next(20, 1, got, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    EXPECT_GE(since(), 20u);
    EXPECT_EQ(results->Next(static_cast<long>(WBEM_INFINITE), 1, got, &n), WBEM_S_NO_ERROR);
    ASSERT_EQ(n, 1u);
    EXPECT_GE(since(), 50u);
    got[0]->Release();
    // Two more come 50 ms apart; a time-out that covers one gives one.
    EXPECT_EQ(results->Next(60, 2, got, &n), WBEM_S_TIMEDOUT);
    // The call starts at about 50 ms and ends by about 110. One object is due at 100 and the next
    // at 150, so one arrives. It is handed over despite the time-out result and has to be
    // released.
    ASSERT_EQ(n, 1u);
    got[0]->Release();
    EXPECT_GE(since(), 100u);
    // The next object is due at about 150 ms, so a Skip that does not wait passes over nothing.
    // The unlimited one then waits for it, which the last check confirms.
    EXPECT_EQ(results->Skip(0, 1), WBEM_S_TIMEDOUT);
    EXPECT_EQ(results->Skip(static_cast<long>(WBEM_INFINITE), 1), WBEM_S_NO_ERROR);
    EXPECT_GE(since(), 150u);
    // The interfaces go before CoUninitialize, the enumerator first and the locator last, in the
    // reverse of the order they were obtained.
    results->Release();
    services->Release();
    locator->Release();
    SysFreeString(name_space);
    SysFreeString(language);
    SysFreeString(query);
    CoUninitialize();
}
