// The library's WMI client on a Windows 2000 machine and on one without
// WMI: what Part of the library reads through it (an IDE disk's drive
// letters through the association class, the display adapter's memory),
// and its edge cases. Every reference and COM initialisation taken is
// given back.
#include <gtest/gtest.h>

#include <string>

#include "balanced.h"
#include "test_machine.h"
#include "wmi_connection.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

const char kVideo[] = "video:\n  - {name: Test Adapter, memory: 2MB, mode: 1024x768@60, bits_per_pixel: 16}\n";

// The thread's COM is back where it started: the next initialisation is
// the first again.
void ExpectComBalanced() {
  EXPECT_EQ(CoInitialize(nullptr), S_OK);
  CoUninitialize();
}

// The drive letters of a physical disk, walked as the IDE drive family
// does on Windows 2000: its partitions, each partition's logical disk.
DWORD DriveLettersByWmi(DWORD disk_index) {
  CWmiQuery wmi;
  if (!wmi.IsConnected()) return 0;
  IEnumWbemClassObject* partitions = wmi.EnumerateInstances(L"Win32_DiskPartition");
  if (partitions == nullptr) return 0;
  DWORD mask = 0;
  for (;;) {
    IWbemClassObject* partition = nullptr;
    ULONG n = 0;
    if (partitions->Next(static_cast<long>(WBEM_INFINITE), 1, &partition, &n) != WBEM_S_NO_ERROR || n != 1) break;
    VARIANT index;
    VariantInit(&index);
    if (SUCCEEDED(partition->Get(L"DiskIndex", 0, &index, nullptr, nullptr)) && index.vt == VT_I4 &&
        static_cast<DWORD>(index.lVal) == disk_index) {
      if (IWbemClassObject* logical = wmi.GetAssociators(partition, L"Win32_LogicalDiskToPartition")) {
        VARIANT id;
        VariantInit(&id);
        if (SUCCEEDED(logical->Get(L"DeviceID", 0, &id, nullptr, nullptr)) && id.vt == VT_BSTR)
          mask |= 1u << (id.bstrVal[0] - L'A');
        VariantClear(&id);
        logical->Release();
      }
    }
    VariantClear(&index);
    partition->Release();
  }
  partitions->Release();
  return mask;
}

// An object that counts every call made on it.
struct UntouchedObject final : IWbemClassObject {
  int calls = 0;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return ++calls, E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++calls, 1; }
  ULONG STDMETHODCALLTYPE Release() override { return ++calls, 1; }
  HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Get(LPCWSTR, long, VARIANT*, CIMTYPE*, long*) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Put(LPCWSTR, long, VARIANT*, CIMTYPE) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, long, VARIANT*, SAFEARRAY**) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginEnumeration(long) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Next(long, BSTR*, VARIANT*, CIMTYPE*, long*) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndEnumeration() override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return ++calls, E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject**) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetObjectText(long, BSTR*) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnDerivedClass(long, IWbemClassObject**) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SpawnInstance(long, IWbemClassObject**) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CompareTo(long, IWbemClassObject*) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, long, IWbemClassObject**, IWbemClassObject**) override {
    return ++calls, E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, long, IWbemClassObject*, IWbemClassObject*) override {
    return ++calls, E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(long) override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NextMethod(long, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
    return ++calls, E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return ++calls, E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
    return ++calls, E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return ++calls, E_NOTIMPL; }
};

using WmiClient = Balanced;

TEST_F(WmiClient, DriveLettersOfTheFirstIdeDiskAndTheAdapterMemoryOnWindows2000) {
  TestMachine machine{{.personality = "windows2000", .overrides = kVideo}};
  // The first IDE disk (drive 0, PhysicalDrive0) holds the machine's C: drive.
  EXPECT_EQ(DriveLettersByWmi(0), 1u << ('C' - 'A'));
  // The CD-ROM on the secondary channel is PhysicalDrive1: no partitions.
  EXPECT_EQ(DriveLettersByWmi(1), 0u);
  CWmiQuery wmi;
  ASSERT_TRUE(wmi.IsConnected());
  // As the display family stores it: the adapter's memory in megabytes.
  EXPECT_EQ(wmi.GetDwordProperty(L"Win32_VideoController", L"AdapterRAM", 0) >> 20, 2u);
  EXPECT_EQ(wmi.GetDwordProperty(L"Win32_VideoController", L"CurrentHorizontalResolution", 0), 1024u);
  EXPECT_EQ(wmi.GetDwordProperty(L"Win32_VideoController", L"CurrentBitsPerPixel", 0), 16u);
  // Failures read as 0.
  EXPECT_EQ(wmi.GetDwordProperty(L"Win32_VideoController", L"Name", 0), 0u);
  EXPECT_EQ(wmi.GetDwordProperty(L"Win32_NoSuchClass", L"AdapterRAM", 0), 0u);
  IWbemClassObject* os = wmi.QueryFirst(L"SELECT SystemDirectory FROM Win32_OperatingSystem");
  ASSERT_NE(os, nullptr);
  os->Release();
  EXPECT_EQ(wmi.QueryFirst(L"SELECT * FROM"), nullptr);
  EXPECT_EQ(wmi.QueryFirst(L"SELECT * FROM Win32_PortableBattery WHERE DeviceID = 'Battery1'"), nullptr)
      << "the portable has one battery";
}

TEST_F(WmiClient, GetPropertyOfAnInstanceThatIsNotThereGivesNoValue) {
  TestMachine machine{{.personality = "windows2000", .overrides = kVideo}};
  CWmiQuery wmi;
  VARIANT value;
  VariantInit(&value);
  ASSERT_EQ(wmi.GetProperty(L"Win32_VideoController", L"Name", &value, 0), 0);
  ASSERT_EQ(value.vt, VT_BSTR);
  EXPECT_EQ(std::wstring(value.bstrVal), L"Test Adapter");
  // A second display on a one-adapter machine gets no adapter data, rather
  // than the first adapter's reported as its own.
  EXPECT_EQ(wmi.GetProperty(L"Win32_VideoController", L"Name", &value, 1), WBEM_E_NOT_FOUND);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(wmi.GetDwordProperty(L"Win32_VideoController", L"AdapterRAM", 1), 0u);
  EXPECT_EQ(wmi.GetProperty(L"Win32_VideoController", L"Nothing", &value, 0), WBEM_E_NOT_FOUND);
  EXPECT_EQ(wmi.GetProperty(L"Win32_NoSuchClass", L"Name", &value, 0), kWmiNoClass);
  VariantClear(&value);
}

TEST_F(WmiClient, AnEmptyNamespaceIsTheLocalDefaultNamespace) {
  TestMachine machine{{.personality = "windows2000"}};
  {
    CWmiConnection wmi;
    ASSERT_EQ(wmi.Connect(L""), 0);
    EXPECT_TRUE(wmi.IsConnected());
    // root\default holds no Win32 classes; root\CIMV2 does.
    EXPECT_EQ(wmi.EnumerateInstances(L"Win32_VideoController"), nullptr);
    ASSERT_EQ(wmi.Connect(nullptr), 0);
    ASSERT_EQ(wmi.Connect(L"root\\CIMV2"), 0);
    IEnumWbemClassObject* adapters = wmi.EnumerateInstances(L"Win32_VideoController");
    ASSERT_NE(adapters, nullptr);
    adapters->Release();
    EXPECT_EQ(wmi.Connect(L"root\\nowhere"), WBEM_E_INVALID_NAMESPACE);
    EXPECT_FALSE(wmi.IsConnected());
  }
  ExpectComBalanced();
}

TEST_F(WmiClient, WithoutWmiNothingConnectsAndNothingIsTouched) {
  TestMachine machine{{.personality = "windows98"}};
  {
    CWmiQuery wmi;
    EXPECT_FALSE(wmi.IsConnected());
    EXPECT_EQ(wmi.Connect(L"root\\CIMV2"), REGDB_E_CLASSNOTREG);
    UntouchedObject object;
    EXPECT_EQ(wmi.GetAssociators(&object, L"Win32_LogicalDiskToPartition"), nullptr);
    EXPECT_EQ(object.calls, 0);
    EXPECT_EQ(wmi.EnumerateInstances(L"Win32_DiskPartition"), nullptr);
    EXPECT_EQ(wmi.QueryFirst(L"SELECT * FROM Win32_DiskPartition"), nullptr);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(wmi.GetProperty(L"Win32_VideoController", L"AdapterRAM", &value, 0), kWmiNoClass);
    EXPECT_EQ(wmi.GetDwordProperty(L"Win32_VideoController", L"AdapterRAM", 0), 0u);
    // A failed connection gave its COM initialisation back already.
    ExpectComBalanced();
  }
  EXPECT_EQ(DriveLettersByWmi(0), 0u);
  ExpectComBalanced();
}

TEST_F(WmiClient, ComInitialisedOnceAndGivenBack) {
  TestMachine machine{{.personality = "windows2000"}};
  // A thread in another model makes the connection fail with WMI's code.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    CWmiQuery wmi;
    EXPECT_FALSE(wmi.IsConnected());
    EXPECT_EQ(wmi.Connect(L"root\\CIMV2"), kWmiInitializationFailure);
  }
  CoUninitialize();
  {
    // Connecting again and again keeps one initialisation.
    CWmiQuery wmi;
    ASSERT_TRUE(wmi.IsConnected());
    ASSERT_EQ(wmi.Connect(L"root\\CIMV2"), 0);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    CoUninitialize();
    UntouchedObject object;
    EXPECT_EQ(wmi.GetAssociators(&object, L"Win32_LogicalDiskToPartition; DROP"), nullptr);
    EXPECT_EQ(object.calls, 0);
    wmi.Disconnect();
    ExpectComBalanced();
  }
  ExpectComBalanced();
}

}  // namespace
