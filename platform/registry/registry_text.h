// The registry as text, for the machine tool: export and import of the whole
// registry or of one key with everything below it, and one key shown.
//
// The text is that of the platform's registry editor, version 4:
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Varnel]
//   @="the default value"
//   "Count"=dword:0000002a
//   "Data"=hex:01,02,03
//   "Path"=hex(2):25,53,79,73,00
//
// A section per key, in the platform's enumeration order, each key before its
// subkeys. A REG_SZ value whose bytes are printable text with one terminator
// at the end is written as a quoted string ("\\" and "\"" escaped; the
// terminator implied), a REG_DWORD of 4 bytes as dword:, a REG_BINARY as hex:,
// any other value as hex(type): with the type in hexadecimal, so every value
// comes back byte for byte. Value names are quoted the same way, a control
// character as \xHH; @ is the default value. A line ending in a backslash
// goes on on the next line. Lines starting with ';' are comments. Class names
// and last write times are not part of the text.
#pragma once

#include <string>
#include <string_view>

#include "registry_store.h"

namespace registry {

// A key by its full name, "HKEY_LOCAL_MACHINE\SOFTWARE\Varnel" or with a
// short root name (HKLM, HKCU, ...); HKEY_CURRENT_USER is HKEY_USERS\<user>.
// `create`: make the keys that are missing.
Result<KeyId> FindKeyByPath(RegistryStore& store, std::string_view path, std::string_view user, bool create);

// The whole registry (HKEY_LOCAL_MACHINE, HKEY_USERS, and HKEY_DYN_DATA on
// 9x), or one key and its subtree.
Result<std::string> ExportRegistry(RegistryStore& store);
Result<std::string> ExportKey(RegistryStore& store, KeyId key);

// What an import may hold: no more than a program can read back (a value's
// data in one call) and than export and every call handle (a key's depth and
// the length of its path below its root).
inline constexpr std::size_t kMaxImportValueData = 96 * 1024;
inline constexpr std::size_t kMaxImportKeyDepth = 512;
inline constexpr std::size_t kMaxImportKeyPath = 8192;

// Adds the keys and values of `text` in one transaction: all of them, or on
// the first fault none, with ERROR_INVALID_DATA and the line and reason in
// `*error`.
Status ImportRegistry(RegistryStore& store, std::string_view text, std::string_view user, std::string* error);

// One key for a person: its name, class, last write time, subkeys and values.
Result<std::string> ShowKey(RegistryStore& store, KeyId key);

}  // namespace registry
