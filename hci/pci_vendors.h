// The PCI vendor-name table (data in pci_vendor_table.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct PciVendorRow {
  uint16_t vendor_id;
  const char* name;
};
#pragma pack(pop)
static_assert(sizeof(PciVendorRow) == 6);
static_assert(offsetof(PciVendorRow, name) == 2);

// Ascending vendor ids, no duplicates.
extern const PciVendorRow kPciVendorTable[];
extern const unsigned kPciVendorCount;
