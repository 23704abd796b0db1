// The registry key object on the machine's registry: typed reads, bounded
// copies, enumeration indexes, tree deletes and the failures without a key.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "registry.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// The tests reach this key both through the fixture's object and by opening the same path again
// with a second object, so a change here changes both.
constexpr char kTestKey[] = "SOFTWARE\\RegistryTest";

// The parameter is the personality given to the simulated machine, so each test body runs once for
// each platform named at the end of the file.
class Registry : public ::testing::TestWithParam<const char*> {
 protected:
  Registry() : machine{{.personality = GetParam()}} {
    // A constructor cannot return early, so this is an EXPECT: a failed create is reported, but
    // the test body still runs.
    EXPECT_EQ(key.CreateKey(HKEY_LOCAL_MACHINE, kTestKey, nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  }

  // Writes through the API directly instead of through CRegistry, so that a value's type and its
  // byte count can disagree. A failed ASSERT leaves only this helper, not the calling test.
  void Raw(const char* name, DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetValueExA(key.GetKey(), name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  }

  // The machine is declared before the key, so it exists before the key is created and outlives
  // the key's destruction.
  TestMachine machine;
  CRegistry key{0};
};

TEST_P(Registry, TypedReads) {
  const BYTE four[] = {1, 2, 3, 4};
  const BYTE eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const BYTE two[] = {0x34, 0x12};
  const char multi[] = "first\0second\0";
  const char unterminated[] = {'a', 'b', 'c'};
  Raw("Four", REG_BINARY, four, sizeof four);
  Raw("Eight", REG_BINARY, eight, sizeof eight);
  Raw("Two", REG_DWORD, two, sizeof two);
  Raw("Multi", REG_MULTI_SZ, multi, sizeof multi);
  Raw("Bare", REG_SZ, unterminated, sizeof unterminated);
  ASSERT_EQ(key.SetDword("Big", 0x11223344u, TRUE), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("Text", "value"), ERROR_SUCCESS);

  // Bytes 1, 2, 3, 4 are read with the lowest first, giving 0x04030201. Eight bytes do not fit a
  // DWORD and answer as missing; they are not cut down to the first four.
  EXPECT_EQ(key.QueryDword("Four"), 0x04030201u);
  EXPECT_EQ(key.QueryDword("Eight"), kRegistryMissingDword);
  EXPECT_EQ(key.QueryDword("Two"), 0x1234u);  // short data is zero-filled
  EXPECT_EQ(key.QueryDword("Big"), 0x11223344u);
  EXPECT_EQ(key.QueryDword("Missing"), kRegistryMissingDword);
  EXPECT_EQ(key.QueryDword("Text"), kRegistryMissingDword);
  // The read ends at the first NUL of the list. The next value was stored as three bytes without a
  // terminator, so the object has to end the string itself; the lookups also ignore the case of
  // the name.
  EXPECT_STREQ(key.QueryString("Multi"), "first");
  EXPECT_STREQ(key.QueryString("bare"), "abc");
  EXPECT_STREQ(key.QueryString("TEXT"), "value");
  EXPECT_STREQ(key.QueryString("Four"), "");
  EXPECT_EQ(key.FindValue("tExT"), key.FindValue("Text"));
  EXPECT_EQ(key.FindValue("Missing"), -1);

  BYTE big[4];
  DWORD stored_type = 0;
  DWORD stored_size = sizeof big;
  // Reads past the object to see the bytes as stored: 0x11223344 was written with 0x11 first, and
  // QueryDword turned it back above.
  ASSERT_EQ(RegQueryValueExA(key.GetKey(), "Big", nullptr, &stored_type, big, &stored_size), ERROR_SUCCESS);
  EXPECT_EQ(stored_type, static_cast<DWORD>(REG_DWORD_BIG_ENDIAN));
  EXPECT_EQ(big[0], 0x11);
}

TEST_P(Registry, ResourceListsCopyWholeAndOnlyIntoRoom) {
  BYTE list[40];
  for (int i = 0; i < 40; ++i) list[i] = static_cast<BYTE>(i);
  Raw("List", REG_RESOURCE_LIST, list, sizeof list);

  BYTE out[48];
  std::memset(out, 0xEE, sizeof out);
  // The buffer has eight bytes more than the list. Byte 40 keeping its 0xEE shows that the copy
  // ends with the data and does not fill the rest.
  EXPECT_EQ(key.QueryValue("List", REG_RESOURCE_LIST, out, sizeof out), 40u);
  EXPECT_EQ(std::memcmp(out, list, 40), 0);
  EXPECT_EQ(out[40], 0xEE);

  std::memset(out, 0xEE, sizeof out);
  // Room for 39 bytes is one short of 40. The answer is 0 and the first byte is untouched, so
  // there is no partial copy.
  EXPECT_EQ(key.QueryValue("List", REG_RESOURCE_LIST, out, 39), 0u);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(key.QueryValue("List", REG_BINARY, out, sizeof out), 0u);  // the type must match
}

TEST_P(Registry, ReadsFollowTheKeyInformationUnlessAskedForTheOwnSize) {
  // Neither object refreshes its key information after opening. They differ in one option: the
  // second asks for the size of the value itself before reading, so it can read a value that
  // outgrew what was known at opening.
  CRegistry stale(REG_OPT_NO_REFRESH);
  ASSERT_EQ(stale.OpenKey(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ), ERROR_SUCCESS);
  CRegistry asking(REG_OPT_NO_REFRESH | REG_OPT_ASK_VALUE_SIZE);
  ASSERT_EQ(asking.OpenKey(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ), ERROR_SUCCESS);
  // Grown by another writer after both opened.
  key.SetString("Grown", "a text longer than anything the key held when it was opened");
  // The value that is too long comes back as an empty string, not as a truncated text.
  EXPECT_STREQ(stale.QueryString("Grown"), "");
  EXPECT_STREQ(asking.QueryString("Grown"), "a text longer than anything the key held when it was opened");
}

TEST_P(Registry, EnumerationIndexes) {
  for (const char* name : {"K0", "K1", "K2", "K3", "K4"}) {
    CRegistry sub(0);
    ASSERT_EQ(sub.CreateKey(&key, name, nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  }
  key.Close();
  ASSERT_EQ(key.OpenKey(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ), ERROR_SUCCESS);
  CString name;
  // Index 3 also sets the position: the following -1 means "the next one" and must give what index
  // 4 gives. Each result gets a CString of its own because all the calls share one name buffer.
  // Comparing results with each other avoids assuming an order of the names.
  CString at3 = key.EnumKey(name, nullptr, 3);
  CString next = key.EnumKey(name, nullptr, -1);
  CString at4 = key.EnumKey(name, nullptr, 4);
  EXPECT_FALSE(at3.IsEmpty());
  EXPECT_STREQ(next, at4);
  EXPECT_STRNE(next, at3);
  // Five subkeys have indexes 0 to 4, so 5 is the first one past the end.
  EXPECT_STREQ(key.EnumKey(name, nullptr, 5), "");
  EXPECT_EQ(key.GetLastResult(), ERROR_NO_MORE_ITEMS);
}

TEST_P(Registry, ListsLoadedOnOpen) {
  key.SetDword("A", 1);
  key.SetString("B", "text");
  CRegistry sub(0);
  sub.CreateKey(&key, "Child", nullptr, 0, KEY_ALL_ACCESS);
  CRegistry lists(REG_OPT_LOAD_SUBKEYS | REG_OPT_LOAD_VALUES);
  ASSERT_EQ(lists.OpenKey(HKEY_LOCAL_MACHINE, kTestKey, KEY_READ), ERROR_SUCCESS);
  ASSERT_EQ(lists.GetSubkeys().size(), 1u);
  EXPECT_STREQ(lists.GetSubkeys()[0].name, "Child");
  ASSERT_EQ(lists.GetValues().size(), 2u);
  // The largest data is "text" with its terminator, 5 bytes, against 4 for the DWORD. An unknown
  // information index answers 0.
  EXPECT_EQ(lists.GetKeyInfo(REG_INFO_MAX_VALUE_DATA), 5u);
  EXPECT_EQ(lists.GetKeyInfo(99), 0u);
}

TEST_P(Registry, DeleteKeyTreeRemovesEveryLevel) {
  CRegistry level1(0), level2(0), level3(0);
  ASSERT_EQ(level1.CreateKey(&key, "Tree", nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  level1.SetDword("v", 1);
  ASSERT_EQ(level2.CreateKey(&level1, "Middle", nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  level2.SetString("v", "x");
  ASSERT_EQ(level3.CreateKey(&level2, "Deep", nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  level3.SetString("v", "y");
  level3.SetString("w", "z");
  // Windows keeps a deleted key until its last handle is closed, so the handles go first.
  level1.Close();
  level2.Close();
  level3.Close();
  EXPECT_EQ(key.DeleteKeyTree("Tree"), ERROR_SUCCESS);
  CRegistry gone(0);
  EXPECT_EQ(gone.OpenKey(&key, "Tree", KEY_READ), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(gone.GetKey(), nullptr);
}

TEST_P(Registry, CreateUnderItsOwnKeyKeepsTheParentOpenUntilClose) {
  key.SetDword("Marker", 7);
  // The object is its own parent here, so its old handle must move to the parent's place and not
  // be closed when the new key takes over. Reading Marker through GetParentKey shows that handle
  // still works.
  ASSERT_EQ(key.CreateKey(&key, "Sub", nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_EQ(key.GetDisposition(), static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_STREQ(key.GetKeyName(), "Sub");
  DWORD marker = 0, size = sizeof marker;
  EXPECT_EQ(RegQueryValueExA(key.GetParentKey(), "Marker", nullptr, nullptr, reinterpret_cast<BYTE*>(&marker), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(marker, 7u);
}

TEST_P(Registry, NothingStartsWithoutAKeyOrAName) {
  CRegistry closed(0);
  CString name;
  BYTE buffer[4];
  // Setters and deletes answer with the "not called" code, while reads answer with their usual
  // value for missing data. The code is then found in GetLastResult.
  EXPECT_EQ(closed.SetString("a", "b"), kRegistryNotCalled);
  EXPECT_EQ(closed.DeleteValue("a"), kRegistryNotCalled);
  EXPECT_EQ(closed.QueryDword("a"), kRegistryMissingDword);
  EXPECT_STREQ(closed.QueryString("a"), "");
  EXPECT_EQ(closed.QueryValue("a", REG_BINARY, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(closed.EnumValue(name), "");
  EXPECT_EQ(closed.GetLastResult(), kRegistryNotCalled);
  // The key is open here, so the refusal comes from the arguments alone. The cast picks the string
  // overload over the resource number one.
  EXPECT_EQ(key.SetString(static_cast<LPCSTR>(nullptr), "b"), kRegistryNotCalled);
  EXPECT_EQ(key.SetBinary("a", buffer, 0), kRegistryNotCalled);
  EXPECT_EQ(closed.OpenKey(static_cast<HKEY>(nullptr), "x", KEY_READ), kRegistryNotCalled);
  // A resource number without a string runs with the name "".
  EXPECT_EQ(key.FindValue(static_cast<UINT>(4321)), -1);
}

// The resource forms take the name from the library's string table.
int MarkerName(UINT id, LPSTR buffer, int size) {
  // The buffer needs seven bytes, six letters and the NUL, while the returned length leaves the
  // NUL out. Zero means no such string.
  if (id != 7 || size < 7) return 0;
  std::strcpy(buffer, "Marker");
  return 6;
}

TEST_P(Registry, NamesFromTheStringTable) {
  // The loader is shared by the whole process, so the previous one is put back at the end. The
  // checks between are EXPECTs because an ASSERT would return before that.
  mfc::StringResourceLoader previous = mfc::SetStringResourceLoader(MarkerName);
  EXPECT_EQ(key.SetDword(static_cast<UINT>(7), 42), ERROR_SUCCESS);
  EXPECT_EQ(key.QueryDword("marker"), 42u);
  EXPECT_EQ(key.QueryDword(static_cast<UINT>(7)), 42u);
  CRegistry sub(0);
  // A subkey and a value may both be called Marker, since the registry keeps their names apart.
  EXPECT_EQ(sub.CreateKey(&key, static_cast<UINT>(7), nullptr, 0, KEY_ALL_ACCESS), ERROR_SUCCESS);
  EXPECT_STREQ(sub.GetKeyName(), "Marker");
  EXPECT_EQ(key.DeleteValue(static_cast<UINT>(7)), ERROR_SUCCESS);
  EXPECT_EQ(key.FindValue("Marker"), -1);
  mfc::SetStringResourceLoader(previous);
}

INSTANTIATE_TEST_SUITE_P(Platforms, Registry, ::testing::Values("windows98", "nt4"));

}  // namespace
