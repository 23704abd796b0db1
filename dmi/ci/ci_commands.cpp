// The command blocks: get (768), set, reserve and release (769-771), and the
// row commands (772-774), each answered through the block's response
// function with a CiResponseHeader.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ci_framework.h"

namespace {

// A longer key list is not converted: BuildCiValueList answers kNone and the command goes on with
// a null list and the count it was given.
constexpr std::uint32_t kValueCapacity = 6;

using GetFn = AttributeValue*(WINAPI*)(DWORD, DWORD, DWORD, DWORD, AttributeValue*);
using ChangeFn = DWORD(WINAPI*)(DWORD, DWORD, DWORD, DWORD, AttributeValue*, void*);

// State of the command being run. RunCiCommand fills the source functions, the value array and the
// block; ProcessCiCommand fills the rest before it picks a handler. There is one context, so two
// commands must not run at once.
struct DmiCiContext {
  CiCommandBlock* block = nullptr;
  std::uint8_t* confirm = nullptr;
  void(WINAPI* response)(CiResponseHeader*) = nullptr;
  // Atomic because DmiCiCancel may set it from another thread while a command waits for its
  // source.
  std::atomic<bool> cancelled{false};
  CiResponseHeader header{};
  // Points at value_array. The data pointers in it lead into the block or the confirm buffer, so
  // the list is good only while that buffer is.
  AttributeValue* values = nullptr;
  std::uint32_t capacity = 0;
  GetFn get = nullptr;
  GetFn get_next = nullptr;
  ChangeFn release = nullptr;
  ChangeFn reserve = nullptr;
  ChangeFn set = nullptr;
  std::uint32_t last_status = 0;
  AttributeValue value_array[kValueCapacity]{};
};

DmiCiContext g_context;
// Recursive, so a thread that already holds it through LockAttributeSource can lock it again
// without blocking itself.
std::recursive_mutex g_source;

// A range of the provider's memory that a command may touch.
struct Range {
  const std::uint8_t* begin = nullptr;
  const std::uint8_t* end = nullptr;
  // Compares the room left with the size instead of adding the size to the pointer, which could
  // wrap. A range with a null begin holds nothing.
  bool Holds(const void* at, std::size_t bytes) const {
    auto* p = static_cast<const std::uint8_t*>(at);
    return begin != nullptr && p >= begin && p <= end && static_cast<std::size_t>(end - p) >= bytes;
  }
  // For a range of 100 bytes, offset 96 with 4 bytes fits and offset 97 does not. With 0 bytes it
  // only tests that the offset lies in the range, its end included.
  bool HoldsAt(std::uint32_t offset, std::size_t bytes) const {
    return begin != nullptr && offset <= static_cast<std::size_t>(end - begin) &&
           static_cast<std::size_t>(end - begin) - offset >= bytes;
  }
};

// Copies with memcpy, so the address need not be aligned. On failure `out` keeps its old content.
template <class T>
bool Read(const Range& r, const void* at, T& out) {
  if (!r.Holds(at, sizeof(T))) return false;
  std::memcpy(&out, at, sizeof(T));
  return true;
}

// The block and its confirm buffer, as far as the command may reach.
struct Bounds {
  Range block;
  Range confirm;  // from the confirm buffer's start to the free area's end
};

// Takes the length word as it stands; DmiCiInvoke has already turned away blocks shorter than the
// structure. On false the confirm range stays empty, and ProcessCiCommand then runs no handler.
bool MakeBounds(CiCommandBlock* block, Bounds& b) {
  auto* base = reinterpret_cast<const std::uint8_t*>(block);
  std::uint32_t length = block->length;
  b.block = {base, base + length};
  const std::uint8_t* confirm = block->confirm;
  const std::uint8_t* free_base = block->free_base;
  std::uint32_t free_bytes = block->free_bytes;
  // The last test stops the end of the free area from wrapping: a base of 0xFFFFFFF0 with 0x20
  // free bytes is refused. A base below the confirm buffer would make the offsets in PlaceValue
  // negative.
  if (confirm == nullptr || free_base == nullptr || free_base < confirm ||
      reinterpret_cast<std::uintptr_t>(free_base) > UINTPTR_MAX - free_bytes)
    return false;
  b.confirm = {confirm, free_base + free_bytes};
  return true;
}

// The key list, checked entry by entry and its data against `data`.
enum class KeyList { kNone, kBuilt, kBad };

// Fills the context's shared array, so each call overwrites the list built before. Data offsets
// count from the start of `data_in`: the block for most commands, the confirm buffer for
// CiGetRowCommand. Callers fail only on kBad; kNone means they go on without keys.
KeyList BuildCiValueList(const Range& entries_in, const std::uint8_t* entries, std::uint32_t count,
                         const Range& data_in, AttributeValue*& out) {
  out = nullptr;
  if (count == 0 || count > g_context.capacity) return KeyList::kNone;
  for (std::uint32_t i = 0; i < count; ++i) {
    CiValueEntry e;
    // Four bytes must be there before the size is asked, since AttributeValueSize reads a text's
    // length word. The full size is checked after that: a text of length 10 needs 14 bytes.
    if (!Read(entries_in, entries + i * sizeof e, e) || !data_in.HoldsAt(e.data, 4)) return KeyList::kBad;
    AttributeValue v{e.attribute, e.type, data_in.begin + e.data};
    std::uint32_t size = AttributeValueSize(&v);
    if (!data_in.HoldsAt(e.data, size)) return KeyList::kBad;
    g_context.values[i] = v;
  }
  out = g_context.values;
  return KeyList::kBuilt;
}

// Copies the value so that it ends where the free area ends; its offset
// from the confirm buffer's start, or false when `margin` more bytes than
// its size do not fit.
bool PlaceValue(const AttributeValue& value, std::uint32_t size, std::uint32_t margin, std::uint32_t& offset) {
  CiCommandBlock* block = g_context.block;
  std::uint32_t free_bytes = block->free_bytes;
  // Tested in two steps so that the subtraction cannot wrap. With 100 free bytes and a margin of
  // 16, a value of 84 bytes fits and one of 85 does not.
  if (free_bytes < margin || free_bytes - margin < size) return false;
  // With 100 free bytes, a value of 20 bytes starts 80 bytes after the base. The block's free_base
  // and free_bytes are left as they were.
  std::uint8_t* at = block->free_base + free_bytes - size;
  std::memcpy(at, value.data, size);
  offset = static_cast<std::uint32_t>(at - block->confirm);
  return true;
}

// Calls the source and copies its answer before another caller may
// overwrite the source's statics; 0: no value.
std::uint32_t Fetch(GetFn fn, DWORD component, DWORD group, DWORD attribute, DWORD keys, AttributeValue* list,
                    AttributeValue& value, std::uint8_t* copy, std::uint32_t capacity) {
  std::lock_guard<std::recursive_mutex> hold(g_source);
  AttributeValue* answer = fn(component, group, attribute, keys, list);
  // An answer for another attribute than the one asked counts as no value.
  if (answer == nullptr || answer->data == nullptr || answer->id != attribute) return 0;
  std::uint32_t size = AttributeValueSize(answer);
  if (size == 0 || size > capacity) return 0;
  std::memcpy(copy, answer->data, size);
  // Points the value at the copy, so it stays valid once the lock is released and the source is
  // called again.
  value = {answer->id, answer->type, copy};
  return size;
}

// The largest value a source answers: a text store of 4 + 4096 bytes.
constexpr std::uint32_t kMaxValue = 8192;

// Reads the request and its keys from the block, fetches the value, puts its bytes at the end of
// the free area and writes their offset into the confirm entry that confirm_index selects.
std::uint32_t CiGetAttributeCommand(const Bounds& b) {
  CiCommandBlock* block = g_context.block;
  CiAttributeRequest request;
  if (!b.block.HoldsAt(block->attribute_request, sizeof request)) return kCiNoValue;
  std::memcpy(&request, b.block.begin + block->attribute_request, sizeof request);
  AttributeValue* keys = nullptr;
  // The list's offset matters only when the list will be read, so it is not tested for a count of
  // zero or one above the capacity.
  if (request.key_count != 0 && request.key_count <= g_context.capacity &&
      !b.block.HoldsAt(request.key_list, 0))
    return kCiNoValue;
  if (BuildCiValueList(b.block, b.block.begin + request.key_list, request.key_count, b.block, keys) ==
      KeyList::kBad)
    return kCiNoValue;
  static std::uint8_t copy[kMaxValue];
  AttributeValue value{};
  std::uint32_t size = Fetch(g_context.get, block->component, request.group, request.attribute, request.key_count,
                             keys, value, copy, sizeof copy);
  // Tested after the source returns and before the confirm buffer is written, so a command
  // cancelled by then leaves that buffer unchanged.
  if (g_context.cancelled) return kCiCancelled;
  if (size == 0) return kCiNoValue;
  // Computed in 64 bits: index 0x10000000 times 16 is 0x100000000, which in 32 bits would wrap to
  // 0 and pass for the first entry.
  std::uint64_t entry_at = std::uint64_t{block->confirm_index} * sizeof(CiConfirmEntry);
  if (entry_at > 0xFFFFFFFFu || !b.confirm.HoldsAt(static_cast<std::uint32_t>(entry_at), sizeof(CiConfirmEntry)))
    return kCiConfirmTooSmall;
  std::uint8_t* entry = block->confirm + entry_at;
  std::uint32_t offset;
  if (!PlaceValue(value, size, sizeof(CiConfirmEntry), offset)) return kCiConfirmTooSmall;
  std::memcpy(entry + offsetof(CiConfirmEntry, value), &offset, 4);
  return kCiDone;
}

// Serves commands 769 to 771, which differ only in `fn`. The function gets a pointer straight into
// the block for the new value, not a copy.
std::uint32_t CiSetReserveReleaseCommand(const Bounds& b, ChangeFn fn) {
  CiCommandBlock* block = g_context.block;
  CiAttributeRequest request;
  if (!b.block.HoldsAt(block->attribute_request, sizeof request)) return kCiNoValue;
  std::memcpy(&request, b.block.begin + block->attribute_request, sizeof request);
  AttributeValue* keys = nullptr;
  if (request.key_count != 0 && request.key_count <= g_context.capacity && !b.block.HoldsAt(request.key_list, 0))
    return kCiNoValue;
  if (BuildCiValueList(b.block, b.block.begin + request.key_list, request.key_count, b.block, keys) ==
      KeyList::kBad)
    return kCiNoValue;
  if (!b.block.HoldsAt(request.new_value, 0)) return kCiNoValue;
  void* value = const_cast<std::uint8_t*>(b.block.begin) + request.new_value;
  DWORD result;
  {
    std::lock_guard<std::recursive_mutex> hold(g_source);
    result = fn(block->component, request.group, request.attribute, request.key_count, keys, value);
  }
  // A refusal is reported even if the command was cancelled meanwhile.
  if (result == 0) return kCiNoValue;
  return g_context.cancelled ? kCiCancelled : kCiDone;
}

// The confirm buffer's value list and its entries' bounds.
bool ValueList(const Bounds& b, CiRowConfirm& head, const std::uint8_t*& entries) {
  if (!Read(b.confirm, g_context.confirm, head)) return false;
  entries = g_context.confirm + head.value_list;
  // Tests only where the list starts; each entry is checked when it is read or filled.
  return b.confirm.HoldsAt(head.value_list, 0);
}

// Fills the entry at free_base. Its keys come from the value list in the confirm buffer, where
// CiGetFirstNextRowCommand collected them, and not from the block's key list.
std::uint32_t CiGetRowCommand(const Bounds& b) {
  CiCommandBlock* block = g_context.block;
  std::uint8_t* entry = block->free_base;
  CiConfirmEntry current;
  CiRowConfirm head;
  const std::uint8_t* list_entries = nullptr;
  if (!Read(b.confirm, entry, current) || !ValueList(b, head, list_entries)) return kCiNoRowValue;
  AttributeValue* keys = nullptr;
  if (BuildCiValueList(b.confirm, list_entries, head.value_count, b.confirm, keys) == KeyList::kBad)
    return kCiNoRowValue;
  // FindKeyValue: an attribute that is a key is served from the keys.
  const AttributeValue* found = nullptr;
  std::uint32_t key_count = block->key_count;
  // Stays within both counts. If the keys are 1 and 2 and attribute 2 is wanted, keys[1] answers
  // and the source is not called.
  for (std::uint32_t i = 0; keys != nullptr && i < key_count && i < head.value_count; ++i)
    if (keys[i].id == current.attribute) found = &keys[i];
  static std::uint8_t copy[kMaxValue];
  AttributeValue value{};
  std::uint32_t size = 0;
  if (found != nullptr) {
    size = AttributeValueSize(found);
    value = *found;
  } else {
    size = Fetch(g_context.get, block->component, current.group, current.attribute, key_count, keys, value, copy,
                 sizeof copy);
    if (g_context.cancelled) return kCiCancelled;
  }
  if (size == 0) return kCiNoRowValue;
  // The entry lies at the free area's base: the value must leave it whole.
  std::uint32_t offset;
  if (!PlaceValue(value, size, sizeof(CiConfirmEntry), offset)) return kCiConfirmTooSmall;
  std::memcpy(entry + offsetof(CiConfirmEntry, value), &offset, 4);
  // Raised only after the value is placed, so failed commands do not count.
  std::uint32_t served = head.served + 1;
  std::memcpy(g_context.confirm + offsetof(CiRowConfirm, served), &served, 4);
  return kCiDone;
}

// Adds one value to the confirm buffer's list. The slot just past the counted values already names
// the wanted attribute; the fetched value's offset goes into it and the count grows by one. The
// first row is asked for without keys, the next one with the block's keys.
std::uint32_t CiGetFirstNextRowCommand(const Bounds& b, bool first) {
  CiCommandBlock* block = g_context.block;
  const std::uint32_t none = first ? kCiNoValue : kCiNoRowValue;
  CiRowConfirm head;
  const std::uint8_t* list_entries = nullptr;
  if (!ValueList(b, head, list_entries)) return none;
  (void)list_entries;
  // The slot's offset: a list at 16 with 2 values of 12 bytes each gives 40. The sum is made in 64
  // bits so that a large count cannot wrap back into the buffer.
  std::uint64_t target_at = std::uint64_t{head.value_list} + std::uint64_t{head.value_count} * sizeof(CiValueEntry);
  if (target_at > 0xFFFFFFFFu || !b.confirm.HoldsAt(static_cast<std::uint32_t>(target_at), sizeof(CiValueEntry)))
    return none;
  std::uint8_t* target = g_context.confirm + target_at;
  CiValueEntry slot;
  std::memcpy(&slot, target, sizeof slot);
  AttributeValue* keys = nullptr;
  if (!first && block->key_count != 0 && block->key_count <= g_context.capacity && !b.block.HoldsAt(block->key_list, 0))
    return none;
  if (!first && BuildCiValueList(b.block, b.block.begin + block->key_list, block->key_count, b.block, keys) ==
                    KeyList::kBad)
    return none;
  static std::uint8_t copy[kMaxValue];
  AttributeValue value{};
  std::uint32_t size = first ? Fetch(g_context.get, block->component, block->group, slot.attribute, 0, nullptr,
                                     value, copy, sizeof copy)
                             : Fetch(g_context.get_next, block->component, block->group, slot.attribute,
                                     block->key_count, keys, value, copy, sizeof copy);
  if (g_context.cancelled) return kCiCancelled;
  if (size == 0) return none;
  std::uint32_t offset;
  if (!PlaceValue(value, size, 0, offset)) return kCiConfirmTooSmall;
  std::memcpy(target + offsetof(CiValueEntry, data), &offset, 4);
  // Written last, so a failed command leaves the count alone and the same slot is used again.
  std::uint32_t count = head.value_count + 1;
  std::memcpy(g_context.confirm + offsetof(CiRowConfirm, value_count), &count, 4);
  return kCiDone;
}

// Runs one command, from clearing the cancel flag to calling the response function. A command code
// outside the switch still gets a response, with kCiUnknownCommand.
std::uint32_t ProcessCiCommand(CiCommandBlock* block) {
  // A cancel that came before this point is dropped; only one that arrives while the command runs
  // has an effect.
  g_context.cancelled = false;
  g_context.confirm = block->confirm;
  g_context.response = block->response;
  Bounds b;
  std::uint32_t status = kCiUnknownCommand;
  std::uint32_t command = block->command;
  bool bounded = MakeBounds(block, b);
  switch (command) {
    case kCiGetAttribute: status = bounded ? CiGetAttributeCommand(b) : kCiNoValue; break;
    case kCiSetAttribute: status = bounded ? CiSetReserveReleaseCommand(b, g_context.set) : kCiNoValue; break;
    case kCiReserveAttribute: status = bounded ? CiSetReserveReleaseCommand(b, g_context.reserve) : kCiNoValue; break;
    case kCiReleaseAttribute: status = bounded ? CiSetReserveReleaseCommand(b, g_context.release) : kCiNoValue; break;
    case kCiGetRow: status = bounded ? CiGetRowCommand(b) : kCiNoRowValue; break;
    case kCiGetFirstRow:
    case kCiGetNextRow: {
      CiRowConfirm head{};
      if (!bounded || !Read(b.confirm, block->confirm, head)) {
        status = command == kCiGetFirstRow ? kCiNoValue : kCiNoRowValue;
      } else if (block->key_count > head.value_count) {
        status = CiGetFirstNextRowCommand(b, command == kCiGetFirstRow);
      } else {
        status = CiGetRowCommand(b);
      }
      break;
    }
  }
  // A cancelled command is answered as cancelled, never with the header
  // of the command before it.
  g_context.header = {kCiMagic, block, status};
  std::printf("callback for cmd# %d\n", static_cast<int>(block->command_handle));
  // The block is not read after this call, so keep any use of its fields above it. The header
  // belongs to the context and is overwritten by the next command.
  if (g_context.response != nullptr) g_context.response(&g_context.header);
  std::printf("callback done\n");
  std::fflush(stdout);
  return status;
}

}  // namespace

// Fetch takes a size of 0 as no value, which covers unknown types and texts without data. An empty
// text still has size 4, its length word.
std::uint32_t AttributeValueSize(const AttributeValue* value) {
  if (value == nullptr) return 0;
  switch (value->type) {
    case 1:
    case 3:
    case 5: return 4;
    case 2:
    case 6: return 8;
    case 7:
    case 8: {
      if (value->data == nullptr) return 0;
      std::uint32_t length;
      std::memcpy(&length, value->data, 4);
      // A length of 0xFFFFFFFC or more would wrap when the 4 bytes are added, so it gives 0.
      return length > 0xFFFFFFFFu - 4 ? 0 : length + 4;
    }
    case 11: return 28;
    default: return 0;
  }
}

// Sets up the context anew on each call. Reserve and release share one function, so both get the
// same answer.
std::uint32_t RunCiCommand(CiCommandBlock* block) {
  g_context.get = CiGetAttribute1x;
  g_context.get_next = CiGetNextAttribute1x;
  g_context.release = g_context.reserve = CiReleaseAttribute1x;
  g_context.set = CiSetAttribute1x;
  g_context.values = g_context.value_array;
  g_context.capacity = kValueCapacity;
  g_context.block = block;
  g_context.last_status = ProcessCiCommand(block);
  return g_context.last_status;
}

// Each lock needs its own unlock on the same thread, nested ones included.
void LockAttributeSource() { g_source.lock(); }
void UnlockAttributeSource() { g_source.unlock(); }

extern "C" {

// Nonzero means accepted: reserve and release commands that reach it end as done unless cancelled.
WIN32_EXPORT DWORD WINAPI CiReleaseAttribute1x(DWORD, DWORD, DWORD, DWORD, AttributeValue*, void*) { return 1; }
// Zero means refused, so a set command that reaches it is answered with kCiNoValue.
WIN32_EXPORT DWORD WINAPI CiSetAttribute1x(DWORD, DWORD, DWORD, DWORD, AttributeValue*, void*) { return 0; }

// Only raises the flag. A source call in progress is not interrupted; the command sees the flag
// when that call returns.
WIN32_EXPORT DWORD __attribute__((cdecl)) DmiCiCancel() {
  g_context.cancelled = true;
  return 0;
}

}  // extern "C"
