// What the keyboard and pointing-device lists share: their entries are
// records of zeroed texts, kept in a list with the USB devices first, and a
// device on USB takes its connection state and texts from its USB node.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "usb_topology.h"

// At most N - 1 characters, the rest zeros.
template <std::size_t N>
void CopyEntryText(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  std::strncpy(field, text, N - 1);
}

// False when the entry could not be kept (it is deleted; the walk ends).
template <class Entry>
bool KeepEntry(std::vector<Entry*>& list, Entry* entry, bool front) {
  try {
    if (front)
      list.insert(list.begin(), entry);
    else
      list.push_back(entry);
    return true;
  } catch (const std::bad_alloc&) {
    delete entry;
    return false;
  }
}

// The node's connection problem, statistics words and (each when not
// empty) product, manufacturer and serial number into the entry.
template <class Entry>
void TakeUsbNode(Entry& entry, CUsbNode* node) {
  if (node == nullptr) return;
  entry.usb_problem = node->m_problem;
  entry.usb_stat2 = node->GetStatistic2();
  entry.usb_stat1 = node->GetStatistic1();
  if (!node->m_product.IsEmpty()) CopyEntryText(entry.description, node->m_product);
  if (!node->m_manufacturer.IsEmpty()) CopyEntryText(entry.manufacturer, node->m_manufacturer);
  if (!node->m_serial.IsEmpty()) CopyEntryText(entry.detail, node->m_serial);
}
