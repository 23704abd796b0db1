// The maker's BIOS information table ("!SIT"): typed items {u8 type, u8
// length, data} ending with an item of type 0, found through the main driver
// and copied once per process. Every reader holds a CSitTable while it reads
// items; the copy goes when the last holder closes.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <span>

inline constexpr char kSitMutexName[] = "SIT OBJECT";

// 1 with the table's real-mode address (segment high, offset low), else 0.
int GetSitAddress(DWORD* address);

// 1 when item 7 is missing or shorter than 51 data bytes, 2 when bit 0 of
// its data byte 50 is set, 3 when it is clear.
int GetSitFlagState();

class CSitTable {
 public:
  CSitTable();   // Open
  ~CSitTable();  // Close
  CSitTable(const CSitTable&) = delete;
  CSitTable& operator=(const CSitTable&) = delete;

  // 1 when copied. `length` in: the buffer's size; out: the item's data
  // length (0 when absent or no copy is loaded).
  int GetItem(BYTE type, void* buffer, BYTE* length) const;
  // Byte n of the item counted from its type byte (n = 2 is data byte 0).
  int GetItemByte(BYTE type, BYTE n, BYTE* value) const;
  // GetItem on a list the caller holds (the data of item 22, for one);
  // nothing past `list_size` is read.
  static int GetItemFromCopy(const BYTE* list, DWORD list_size, BYTE type, void* buffer, BYTE* length);

 private:
  HANDLE mutex_ = nullptr;
};

// The walkers over bytes in hand, bounded by their span.
namespace sit {

struct Item {
  bool found = false;
  std::span<const BYTE> data;
};

// The first item of `type` whose data lie inside `list`; not found at the
// ending item or at an item that runs past the list.
Item FindItem(std::span<const BYTE> list, BYTE type);

// Bytes from the first item at `first` through the ending type byte, reading
// each item's two header bytes with `read`; 0 when a read fails or no ending
// item comes before `limit`.
using HeaderReader = std::function<bool(DWORD address, BYTE header[2])>;
DWORD MeasureItems(DWORD first, DWORD limit, const HeaderReader& read);

}  // namespace sit
