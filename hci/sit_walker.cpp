// The information table's walkers over bytes in hand: no platform calls, so
// that the fuzz target runs them alone.
#include "sit_table.h"

namespace sit {

Item FindItem(std::span<const BYTE> list, BYTE type) {
  std::size_t at = 0;
  while (at + 2 <= list.size() && list[at] != 0) {
    const std::size_t length = list[at + 1];
    if (length > list.size() - at - 2) break;
    if (list[at] == type) return {true, list.subspan(at + 2, length)};
    at += 2 + length;
  }
  return {};
}

DWORD MeasureItems(DWORD first, DWORD limit, const HeaderReader& read) {
  DWORD at = first;
  while (at < limit && limit - at >= 2) {
    BYTE header[2];
    if (!read(at, header)) return 0;
    if (header[0] == 0) return at - first + 1;
    at += 2 + DWORD{header[1]};
  }
  return 0;
}

}  // namespace sit
