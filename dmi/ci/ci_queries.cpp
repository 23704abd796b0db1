// The path queries of a query consumer: DM_QueryScalar and DM_QueryTable,
// answered on the caller's thread from the attribute source.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "ci_framework.h"

namespace {

// Packs four ids into one number, a byte each from the top: component 1, group 2, attribute 2, key
// 3 give 0x01020203. Each id is cut to its low byte, so key 256 would come out as key 0; row loops
// must stop before that.
std::uint32_t CounterId(std::uint32_t component, std::uint32_t group, std::uint32_t attribute, std::uint32_t key) {
  return (component & 0xFF) << 24 | (group & 0xFF) << 16 | (attribute & 0xFF) << 8 | (key & 0xFF);
}

// A decimal number as "%d" reads it: leading digits, the rest ignored.
bool Number(const std::string& part, std::uint32_t& value) {
  const char* text = part.c_str();
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  // No digits read: the output keeps its old value and the path is refused.
  if (end == text) return false;
  value = static_cast<std::uint32_t>(n);
  return true;
}

// The value of one counter as the query answers it (texts with their
// terminating zero); empty: no value.
std::vector<std::uint8_t> QueryCounterValue(std::uint32_t counter) {
  std::uint32_t key = counter & 0xFF;
  AttributeValue keys[1] = {{1, 5, &key}};
  std::vector<std::uint8_t> out;
  // The lock is held until the bytes are copied out, because a source may keep its answer in one
  // store that the next get overwrites.
  LockAttributeSource();
  AttributeValue* value = CiGetAttribute1x(counter >> 24, counter >> 16 & 0xFF, counter >> 8 & 0xFF, 1, keys);
  std::uint32_t size = AttributeValueSize(value);
  if (size != 0 && value->data != nullptr) {
    auto* data = static_cast<const std::uint8_t*>(value->data);
    // Types 7 and 8 start with a four-byte length word, which is dropped. "Alpha" has size 9 in
    // the source and leaves here as 6 bytes, five letters and the zero. An empty text still gives
    // one byte, so it counts as a value.
    if (value->type == 7 || value->type == 8) {
      out.assign(data + 4, data + size);
      out.push_back(0);
    } else {
      out.assign(data, data + size);
    }
  }
  UnlockAttributeSource();
  return out;
}

// Counts by asking: keys from 1 upwards until one has no value. With three rows, keys 1 to 3
// answer, key 4 is empty and the result is 3. Each probe is a full get, and a gap in the keys ends
// the count.
std::uint32_t CountTableRows(std::uint32_t component, std::uint32_t group, std::uint32_t attribute) {
  // A group that answers every key (a single-row group) ends at the last
  // key a counter id can hold.
  std::uint32_t key = 1;
  for (; key <= kMaxQueryRows; ++key)
    if (QueryCounterValue(CounterId(component, group, attribute, key)).empty()) break;
  return key - 1;
}

std::uint32_t QueryTableValues(QueryValueList* list, std::uint8_t* buffer, DWORD* size) {
  // The path plays no part here, since each entry carries its own counter. Without a buffer the
  // same loop only adds up the sizes and leaves the entries untouched.
  if (list == nullptr || size == nullptr) return kQueryBadPath;
  std::uint32_t capacity = *size;
  *size = 0;
  std::uint32_t total = 0;
  // The caller's count is left as it was: it still tells how many entries
  // the list holds.
  for (std::uint32_t i = 0; i < list->count; ++i) {
    QueryValueEntry& entry = list->entries[i];
    std::vector<std::uint8_t> value = QueryCounterValue(entry.counter);
    std::uint32_t n = static_cast<std::uint32_t>(value.size());
    if (buffer != nullptr) {
      // While a buffer is filled, total stays at or below capacity, so the subtraction cannot
      // wrap. On a short buffer the size reports the bytes already placed, and the entries served
      // so far stay filled.
      if (n > capacity - total) {
        *size = total;
        return kQueryBufferTooSmall;
      }
      // A counter without a value still gets its entry, with size 0 and the current offset.
      if (n != 0) std::memcpy(buffer + total, value.data(), n);
      entry.offset = total;
      entry.size = n;
    }
    total += n;
  }
  *size = total;
  return 0;
}

// Fills the buffer from both ends: the count word and 12-byte entries grow up from the start, the
// names grow down from the end. The size asked for allows 16 bytes a row, 12 for the entry and up
// to 4 for a name such as "255" with its zero.
std::uint32_t QueryTableRowNames(const char* path, std::uint8_t* buffer, DWORD* size) {
  std::uint32_t component, group, attribute;
  if (size == nullptr || !ParseQueryPath(path, component, group, attribute)) return kQueryBadPath;
  std::uint32_t rows = CountTableRows(component, group, attribute);
  if (buffer == nullptr) {
    *size = 16 * rows + 15;
    return 0;
  }
  std::uint32_t capacity = *size;
  if (capacity < 4) return kQueryBufferTooSmall;
  std::uint32_t type = AttributeCounterType(group, attribute);
  std::uint32_t names = capacity;  // the lowest name placed so far
  std::uint32_t written = 0;
  std::uint32_t status = 0;
  for (std::uint32_t r = 1; r <= rows; ++r) {
    char name[16];
    int n = std::snprintf(name, sizeof name, "%u", r);
    std::uint32_t entry_end = 4 + 12 * r;
    std::uint32_t bytes = static_cast<std::uint32_t>(n) + 1;
    // The first test keeps the unsigned subtraction from wrapping; the second keeps the name clear
    // of this row's entry. In a 128-byte buffer, row 1's name goes to 126 and its entry ends at
    // 16.
    if (names < bytes || names - bytes < entry_end) {
      status = kQueryBufferTooSmall;
      break;
    }
    names -= bytes;
    std::memcpy(buffer + names, name, bytes);
    QueryCounterEntry entry{CounterId(component, group, attribute, r), type, names};
    std::memcpy(buffer + 4 + 12 * (r - 1), &entry, sizeof entry);
    ++written;
  }
  // Written last and also after a break, so the count matches the rows that were really placed.
  std::memcpy(buffer, &written, 4);
  return status;
}

}  // namespace

// Splits at backslashes and drops empty parts, so doubled or leading ones do not matter; parts
// after the fifth are ignored. "DesktopManagement\Data\1\3\,4" gives 1, 3 and 4. On false, some of
// the outputs may already be written.
bool ParseQueryPath(const char* path, std::uint32_t& component, std::uint32_t& group, std::uint32_t& attribute) {
  if (path == nullptr) return false;
  std::vector<std::string> parts;
  std::string copy(path);
  for (std::size_t at = 0; at <= copy.size();) {
    std::size_t next = copy.find('\\', at);
    if (next == std::string::npos) next = copy.size();
    if (next > at) parts.push_back(copy.substr(at, next - at));
    at = next + 1;
  }
  if (parts.size() < 5 || ::strcasecmp(parts[0].c_str(), "DesktopManagement") != 0 ||
      ::strcasecmp(parts[1].c_str(), "Data") != 0)
    return false;
  std::string last = parts[4];
  if (!last.empty() && last[0] == ',') last.erase(0, 1);
  return Number(parts[2], component) && Number(parts[3], group) && Number(last, attribute);
}

extern "C" {

// A null path is refused before the mode is looked at, though only mode 2 parses it. Mode 0 takes
// the counter from the list's first entry, mode 2 describes the counter of row 1.
WIN32_EXPORT DWORD WINAPI DM_QueryScalar(const char* path, QueryValueList* list, DWORD mode, void* buffer,
                                         DWORD* size) {
  if (path == nullptr) return kQueryBadPath;
  auto* out = static_cast<std::uint8_t*>(buffer);
  switch (mode) {
    case 0: {
      if (list == nullptr || list->count == 0 || size == nullptr) return kQueryBadPath;
      std::uint32_t capacity = *size;
      *size = 0;
      std::vector<std::uint8_t> value = QueryCounterValue(list->entries[0].counter);
      std::uint32_t n = static_cast<std::uint32_t>(value.size());
      if (out != nullptr) {
        if (capacity < n) return kQueryBufferTooSmall;
        if (n != 0) std::memcpy(out, value.data(), n);
        list->entries[0].offset = 0;
        list->entries[0].size = n;
      }
      *size = n;
      return 0;
    }
    case 1: return kQueryUnsupportedMode;
    case 2: {
      std::uint32_t component, group, attribute;
      if (size == nullptr || !ParseQueryPath(path, component, group, attribute)) return kQueryBadPath;
      constexpr char kName[] = "Value";
      // The count is at 0, the one entry at 4 to 15, zeros up to 28, then "Value" with its zero:
      // 28 + 6 = 34 bytes.
      constexpr std::uint32_t kNameAt = 28;
      constexpr std::uint32_t kNeeded = kNameAt + sizeof kName;  // 34
      if (out == nullptr) {
        *size = kNeeded;
        return 0;
      }
      if (*size < kNeeded) return kQueryBufferTooSmall;
      std::memset(out, 0, kNameAt);
      std::uint32_t count = 1;
      std::memcpy(out, &count, 4);
      QueryCounterEntry entry{CounterId(component, group, attribute, 1), AttributeCounterType(group, attribute),
                              kNameAt};
      std::memcpy(out + 4, &entry, sizeof entry);
      std::memcpy(out + kNameAt, kName, sizeof kName);
      *size = kNeeded;
      return 0;
    }
    default: return 0;
  }
}

// Mode 0 works from the list alone and accepts a null path; mode 2 works from the path alone and
// accepts a null list.
WIN32_EXPORT DWORD WINAPI DM_QueryTable(const char* path, QueryValueList* list, DWORD mode, void* buffer,
                                        DWORD* size) {
  switch (mode) {
    case 0: return QueryTableValues(list, static_cast<std::uint8_t*>(buffer), size);
    case 2: return QueryTableRowNames(path, static_cast<std::uint8_t*>(buffer), size);
    default: return kQueryUnsupportedMode;
  }
}

}  // extern "C"
