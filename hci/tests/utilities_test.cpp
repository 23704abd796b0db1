// The library's small shared routines: dates, names, identifier texts,
// registry value texts and the Plug and Play registry walks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jedec_makers.h"
#include "pci_vendors.h"
#include "platform_version.h"
#include "registry.h"
#include "test_machine.h"
#include "utilities.h"

using testing_machine::TestMachine;

namespace {

TEST(Utilities, DatesAndBcd) {
  EXPECT_EQ(BcdToBinary(0x59), 59);
  // The two-digit years turn at 96: 96 and above belong to the 1900s, anything below to the 2000s.
  EXPECT_EQ(ExpandTwoDigitYear(95), 2095);
  EXPECT_EQ(ExpandTwoDigitYear(96), 1996);
  EXPECT_EQ(ExpandTwoDigitYear(0), 2000);
  TestMachine machine;  // the time conversions are the platform's
  struct Case {
    int year, week;
    int day, month;
  } const cases[] = {{1999, 1, 27, 12}, {1970, 60, 21, 12}, {1980, 52, 21, 12}, {2000, 1, 26, 12}, {1999, 2, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + " week " + std::to_string(c.week));
    // The flag picks which half of the date is returned: FALSE the day, TRUE the month.
    EXPECT_EQ(WeekStartDate(c.year, c.week, FALSE), c.day);
    EXPECT_EQ(WeekStartDate(c.year, c.week, TRUE), c.month);
  }
}

TEST(Utilities, NamesAndIdentifiers) {
  CString name;
  EXPECT_EQ(GetJedecManufacturerName("7F01", name), 1);
  EXPECT_STREQ(name, "Cirrus Logic");
  EXPECT_EQ(GetJedecManufacturerName("89", name), 1);
  EXPECT_STREQ(name, "Intel");
  // FF counts as found although its name is "Unknown". The name it leaves behind lets the next
  // check show that a failed lookup empties the string.
  EXPECT_EQ(GetJedecManufacturerName("FF", name), 1);
  EXPECT_STREQ(name, "Unknown");
  EXPECT_EQ(GetJedecManufacturerName("XX", name), 0);
  EXPECT_STREQ(name, "");
  EXPECT_EQ(GetJedecManufacturerName("7f01", name), 0);  // exact comparison

  // Strictly ascending means both sorted and free of duplicate ids, so a new vendor has to go in
  // at its place.
  for (unsigned i = 1; i < kPciVendorCount; ++i) ASSERT_LT(kPciVendorTable[i - 1].vendor_id, kPciVendorTable[i].vendor_id);
  EXPECT_STREQ(GetPciVendorName(0x8086), "Intel Corporation");
  EXPECT_STREQ(GetPciVendorName(0x0002), "");
  // Being listed is separate from having a name: 0x8086 has one in the table above but is not on
  // this list.
  EXPECT_TRUE(IsListedPciVendor(0x104C));
  EXPECT_FALSE(IsListedPciVendor(0x8086));

  // The high word packs three letters of five bits each, A being 1: 0x41D0 holds 16, 14, 16, which
  // is PNP. The low word follows in hex.
  EXPECT_STREQ(FormatPnpId(0x41D00501), "PNP0501");
  // A special case: by the packing rule 0x104C would read DBL, but this id must come out as "TI ",
  // padded to three letters.
  EXPECT_STREQ(FormatPnpId(0x104C8031), "TI 8031");
  char eisa[8];
  // Filled with x so that a missing terminator after the seven characters would show in the
  // comparison.
  std::memset(eisa, 'x', sizeof eisa);
  FormatEisaId(0x050141D0, eisa);  // letters from the low word, the high word in hex
  EXPECT_STREQ(eisa, "PNP0501");
  FormatEisaId(0x8031104C, eisa);
  EXPECT_STREQ(eisa, "TI 8031");

  // The argument is the dwMaxBaud mask of COMMPROP. The programmable-rate bit alone names no rate
  // and gives 0.
  EXPECT_EQ(GetMaxBaudRate(0x10000000), 0u);
  // The highest rate wins, not the highest bit: 0x10000 stands for 128000 and the larger 0x20000
  // only for 115200.
  EXPECT_EQ(GetMaxBaudRate(0x30000), 128000u);
  EXPECT_EQ(GetMaxBaudRate(0x20000), 115200u);
  // The programmable bit is ignored and the best of the remaining bits, 0x1000, gives 14400.
  EXPECT_EQ(GetMaxBaudRate(0x10001FFF), 14400u);
  EXPECT_EQ(GetMaxBaudRate(0), 0u);
}

TEST(Utilities, WideToAnsi) {
  EXPECT_STREQ(WideToAnsi(L"Intel Pentium"), "Intel Pentium");
  EXPECT_STREQ(WideToAnsi(L"Caf\u00e9"), "Caf\xe9");       // Latin-1 passes
  EXPECT_STREQ(WideToAnsi(L"x\u20acy"), "x?y");            // outside the page: the default
  EXPECT_STREQ(WideToAnsi(L""), "");
  EXPECT_STREQ(WideToAnsi(nullptr), "");
  // Long enough to show that the result is not cut at a small fixed buffer.
  std::wstring long_text(3000, L'a');
  EXPECT_EQ(WideToAnsi(long_text.c_str()).GetLength(), 3000);
}

TEST(Utilities, CommPortProperties) {
  TestMachine machine;  // COM1 and COM2 by default
  COMMPROP properties{};
  ASSERT_EQ(GetCommPortProperties("COM2", &properties), 1);
  EXPECT_EQ(GetMaxBaudRate(properties.dwMaxBaud), 115200u);
  // The cast is needed because a bare nullptr has a type of its own, and the list's element type
  // could then not be deduced.
  for (const char* name : {"COM4", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name == nullptr ? "NULL" : name);
    EXPECT_EQ(GetCommPortProperties(name, &properties), 0);
  }
}

TEST(Utilities, NicAddressesOfTheDefaultMachine) {
  TestMachine machine;
  NicAddressList list;
  // The fill makes sure that the zeros checked below were written by the call and were not there
  // before.
  std::memset(&list, 0xCC, sizeof list);
  GetNicAddresses(&list);
  ASSERT_EQ(list.count, 1u);
  const BYTE expected[6] = {0x00, 0xA0, 0xC9, 0xE3, 0x1D, 0x4B};
  EXPECT_EQ(std::memcmp(list.address[0], expected, 6), 0);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(std::memcmp(list.address[i], "\0\0\0\0\0\0", 6), 0) << i;
  // A null list must be accepted without a crash.
  GetNicAddresses(nullptr);
}

TEST(Utilities, NicAddressesWithoutAdapterAreNone) {
  // NetBIOS enumerates no adapter: that is an answer, not a reason for a UUID.
  TestMachine machine{{.overrides = "network: []\n"}};
  NicAddressList list;
  // With this fill an untouched count would read 0xCCCCCCCC, so 0 has to be stored even when there
  // is no adapter.
  std::memset(&list, 0xCC, sizeof list);
  GetNicAddresses(&list);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(std::memcmp(list.address[0], "\0\0\0\0\0\0", 6), 0);
}

TEST(Utilities, NicAddressesOfSeveralAdapters) {
  // The adapter off NetBIOS and the dial-up "DEST" address are left out.
  TestMachine machine{{.overrides = "network:\n"
                                    "  - {address: 02-00-00-00-00-01}\n"
                                    "  - {address: 02-00-00-00-00-02, netbios: false}\n"
                                    "  - {address: 44-45-53-54-00-00}\n"
                                    "  - {address: 02-00-00-00-00-04}\n"}};
  // The last byte of each address tells the adapters apart. The first and fourth remain, packed
  // together in their original order.
  NicAddressList list;
  GetNicAddresses(&list);
  ASSERT_EQ(list.count, 2u);
  EXPECT_EQ(list.address[0][5], 1);
  EXPECT_EQ(list.address[1][5], 4);
}

// Gives each test its own NT 4 machine and an open scratch key. The machine is declared before the
// key, so it exists when the key is opened and is still there when the key is destroyed.
class RegistryText : public ::testing::Test {
 protected:
  RegistryText() { key.CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\TextTest", nullptr, 0, KEY_ALL_ACCESS); }
  // Stores the bytes exactly as given, with no terminator added and no size check, so a test can
  // plant values that do not fit their type.
  void Set(const char* name, DWORD type, std::vector<uint8_t> data) {
    RegSetValueExA(key.GetKey(), name, 0, type, data.data(), static_cast<DWORD>(data.size()));
  }
  TestMachine machine{{.personality = "nt4"}};
  CRegistry key{0};
};

TEST_F(RegistryText, EachTypeAsText) {
  Set("sz", REG_SZ, {'a', 'b', 0});
  Set("bare", REG_SZ, {'a', 'b'});
  Set("printable", REG_BINARY, {0x41, 0x42, 0x00});
  Set("hex", REG_BINARY, {0x01, 0x02});
  Set("wide", REG_BINARY, {'H', 0, 'i', 0, 0, 0});
  Set("dword", REG_DWORD, {0x2A, 0, 0, 0});
  Set("big", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 0});
  Set("multi", REG_MULTI_SZ, {'o', 'n', 'e', 0, 't', 'w', 'o', 0, 0});
  Set("expand", REG_EXPAND_SZ, {'%', 'N', 'O', 'P', 'E', '%', 0});
  struct Case {
    const char* name;
    LONG result;
    const char* text;
    // The marker 0xEEEE is no type used here, so finding it afterwards shows that a failed query
    // left the caller's variable alone.
    DWORD type;  // stored when asked; untouched on a failure
  } const cases[] = {{"sz", 0, "ab", REG_SZ},
                     {"bare", 0, "ab", REG_SZ},
                     {"printable", 0, "AB", REG_BINARY},
                     {"hex", 0, "0102", REG_BINARY},
                     {"wide", 0, "Hi", REG_BINARY},
                     {"dword", 0, "42", REG_DWORD},
                     {"big", 0, "256", REG_DWORD_BIG_ENDIAN},
                     {"multi", 0, "one,two", REG_MULTI_SZ},
                     {"expand", 0, "%NOPE%", REG_EXPAND_SZ},
                     {"missing", ERROR_FILE_NOT_FOUND, "", 0xEEEE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CString text;
    DWORD type = 0xEEEE;
    EXPECT_EQ(QueryRegistryValueText(key.GetKey(), c.name, &type, &text), c.result);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(type, c.type);
  }
  // Values that exist but have no text form: no data at all, two bytes where a DWORD needs four,
  // and types that are not converted. The empty one has an error code of its own.
  Set("empty", REG_BINARY, {});
  Set("short", REG_DWORD, {1, 2});
  Set("none", REG_NONE, {1});
  Set("list", REG_RESOURCE_LIST, {1, 2, 3, 4});
  CString text;
  EXPECT_EQ(QueryRegistryValueText(key.GetKey(), "empty", nullptr, &text), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(QueryRegistryValueText(key.GetKey(), "short", nullptr, &text), ERROR_INVALID_DATA);
  EXPECT_EQ(QueryRegistryValueText(key.GetKey(), "none", nullptr, &text), ERROR_INVALID_DATA);
  EXPECT_EQ(QueryRegistryValueText(key.GetKey(), "list", nullptr, &text), ERROR_INVALID_DATA);
  // The failure is also left as the thread's last error, so this check must directly follow the
  // query.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
  EXPECT_EQ(QueryRegistryValueText(key.GetKey(), nullptr, nullptr, &text), ERROR_INVALID_PARAMETER);
}

// A multi-string is joined by the user's list separator, which depends on
// the locale (a semicolon where the comma is the decimal separator).
TEST(RegistryTextLocale, MultiStringsJoinedByTheListSeparator) {
  struct Case {
    const char* overrides;
    const char* text;
  } const cases[] = {{"", "one,two,three"}, {"language: 0x0407\n", "one;two;three"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overrides);
    TestMachine machine{{.overrides = c.overrides}};
    CRegistry key{0};
    key.CreateKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\TextTest", nullptr, 0, KEY_ALL_ACCESS);
    // The written \0 after "three" and the one the compiler adds form the double terminator of a
    // multi-string. Passing sizeof stores both.
    const char multi[] = "one\0two\0three\0";
    RegSetValueExA(key.GetKey(), "multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi);
    CString text;
    EXPECT_EQ(QueryRegistryValueText(key.GetKey(), "multi", nullptr, &text), ERROR_SUCCESS);
    EXPECT_STREQ(text, c.text);
  }
}

// Binary data that the system's Unicode test takes for text (either byte
// order) is that text; an expansion longer than any fixed buffer is whole.
TEST_F(RegistryText, UnicodeBinaryAndLongExpansions) {
  Set("little", REG_BINARY, {'O', 0, 'k', 0, ' ', 0, '1', 0});
  Set("big", REG_BINARY, {0, 'O', 0, 'k', 0, 0});
  // As UTF-16 these bytes would be two control characters, which do not count as text, so the
  // value falls back to hex.
  Set("control", REG_BINARY, {1, 0, 2, 0});
  std::string many;
  for (int i = 0; i < 300; ++i) many += "%windir%";
  Set("long", REG_EXPAND_SZ, std::vector<uint8_t>(many.begin(), many.end() + 1));
  char windir[MAX_PATH] = {};
  ASSERT_NE(GetEnvironmentVariableA("windir", windir, sizeof windir), 0u);
  std::string expanded;
  // Built from the machine's own windir, so the expected text holds wherever the Windows folder
  // is.
  for (int i = 0; i < 300; ++i) expanded += windir;
  struct Case {
    const char* name;
    std::string text;
  } const cases[] = {{"little", "Ok 1"}, {"big", "Ok"}, {"control", "01000200"}, {"long", expanded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CString text;
    EXPECT_EQ(QueryRegistryValueText(key.GetKey(), c.name, nullptr, &text), ERROR_SUCCESS);
    EXPECT_EQ(std::string(text), c.text);
  }
}

// Port instances under the NT enumerator: resources and port names.
TEST_F(RegistryText, PortResourcesOfTheNthInstance) {
  // Creates one enumerated port the way NT keeps it: service and assigned resources under Control,
  // the port name under Device Parameters.
  auto instance = [](const char* path, const char* service, const char* port, uint16_t base) {
    CRegistry control(0), parameters(0);
    std::string p = std::string("SYSTEM\\CurrentControlSet\\Enum\\") + path;
    control.CreateKey(HKEY_LOCAL_MACHINE, (p + "\\Control").c_str(), nullptr, 0, KEY_ALL_ACCESS);
    control.SetString("ActiveService", service);
    // An NT resource list: a four-byte count, a 16-byte full descriptor and one 16-byte partial
    // descriptor. The count of partials is the last field of the full descriptor, at offset 16,
    // and the partial itself starts at 20.
    uint8_t list[4 + 16 + 16] = {1};
    list[4 + 12] = 1;  // one partial
    NtPartialResource partial{NT_RES_PORT, 1, 0, base, 0, 8};
    std::memcpy(list + 20, &partial, sizeof partial);
    RegSetValueExA(control.GetKey(), "AllocConfig", 0, REG_RESOURCE_LIST, list, sizeof list);
    parameters.CreateKey(HKEY_LOCAL_MACHINE, (p + "\\Device Parameters").c_str(), nullptr, 0, KEY_ALL_ACCESS);
    parameters.SetString("PortName", port);
  };
  // The two serial ports spell their service differently. Index 1 finds COM2 below only if both
  // are counted without regard to case.
  instance("Root\\*PNP0501\\0000", "Serenum", "COM1", 0x3F8);
  instance("Root\\*PNP0501\\0001", "serenum", "COM2", 0x2F8);
  instance("Root\\*PNP0400\\0000", "Parport", "LPT1", 0x378);

  DeviceResourceBlock block;
  char port[8];
  ASSERT_EQ(FindPortResources("serenum", 1, &block, port, sizeof port), 1);
  EXPECT_STREQ(port, "COM2");
  EXPECT_EQ(+block.resources.io_base[0], 0x2F8);
  // Too small for "LPT1": the name is cut to two characters and the terminator, and the call still
  // succeeds.
  char small[3];
  ASSERT_EQ(FindPortResources("PARPORT", 0, &block, small, sizeof small), 1);
  EXPECT_STREQ(small, "LP");
  // The third instance belongs to another service, so it does not count and index 2 is past the
  // end.
  EXPECT_EQ(FindPortResources("serenum", 2, &block, port, sizeof port), 0);
  EXPECT_EQ(FindPortResources(nullptr, 0, &block, port, sizeof port), 0);

  CRegistry device(0);
  // The key already exists through its subkeys, so this opens it. The value has to sit on the
  // instance key itself, whose path the search returns.
  device.CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0501\\0001", nullptr, 0,
                   KEY_ALL_ACCESS);
  device.SetString("FriendlyName", "Second Port");
  EXPECT_STREQ(FindEnumInstanceByValue(1, "FriendlyName", "second port"),
               "SYSTEM\\CurrentControlSet\\Enum\\Root\\*PNP0501\\0001");
  // With 0 as the first argument the instance is not found under this path, though the value is
  // there.
  EXPECT_STREQ(FindEnumInstanceByValue(0, "FriendlyName", "second port"), "");
}

TEST_F(RegistryText, DosDeviceNamesAndFileVersions) {
  EXPECT_STREQ(GetDosDeviceName("\\Device\\Harddisk0\\Partition1"), "C:");
  EXPECT_STREQ(GetDosDeviceName("\\Device\\Harddisk0\\partition1"), "");  // exact comparison
  EXPECT_STREQ(GetDosDeviceName(nullptr), "");
  VS_FIXEDFILEINFO info;
  // A module with a version resource, in the system folder.
  std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  std::filesystem::create_directories(machine.dir() + "/C/WINNT/SYSTEM32");
  std::filesystem::copy_file(bin + "/TSTMOD.DLL", machine.dir() + "/C/WINNT/SYSTEM32/TSTMOD.DLL");
  ASSERT_EQ(GetSystemFileVersion("TSTMOD.DLL", &info), 1);
  EXPECT_EQ(info.dwFileVersionMS, 0x00050000u);
  // Cleared so that the signature checked below can only come from the second call, which takes a
  // full path where the first took a bare name.
  std::memset(&info, 0, sizeof info);
  ASSERT_EQ(GetSystemFileVersion("C:\\WINNT\\SYSTEM32\\TSTMOD.DLL", &info), 1);
  EXPECT_EQ(info.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(GetSystemFileVersion("NOSUCH.DLL", &info), 0);
  EXPECT_EQ(GetFileFixedVersion("C:\\NOSUCH.DLL", &info), 0);
  EXPECT_EQ(GetSystemFileVersion(nullptr, &info), 0);
}

TEST_F(RegistryText, PciDeviceDescription) {
  CRegistry device(0);
  // The vendor and device ids name one key level and the bus location the next. The lookup has to
  // build both from its numbers, so changing one location number at the end finds nothing.
  device.CreateKey(HKEY_LOCAL_MACHINE, "ENUM\\PCI\\VEN_8086&DEV_7190\\BUS_00&DEV_00&FUNC_00", nullptr, 0,
                   KEY_ALL_ACCESS);
  device.SetString("DeviceDesc", "Host bridge");
  CString text;
  EXPECT_TRUE(GetPciDeviceDesc(0, 0, 0, 0x8086, 0x7190, text));
  EXPECT_STREQ(text, "Host bridge");
  EXPECT_FALSE(GetPciDeviceDesc(0, 1, 0, 0x8086, 0x7190, text));
}

}  // namespace
