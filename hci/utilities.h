// Small routines that several device families share: dates and BCD, maker
// and vendor names, identifier texts, the maker's BIOS items, registry value
// texts, Plug and Play registry walks, file versions and baud rates.
#pragma once

#include <windows.h>

#include <cstddef>
#include <vector>

#include "device_resources.h"
#include "mfc_string.h"

// ---- dates and BCD -------------------------------------------------------------

BYTE BcdToBinary(BYTE bcd);
// 96..99 are 1996..1999, every other value 20yy.
WORD ExpandTwoDigitYear(BYTE year);
// The month (want_month nonzero) or day of the date (week - 1) weeks after
// the Sunday on or before 1 January; year clamped to 1980..9999, week to 1..52.
BYTE WeekStartDate(int year, int week, BOOL want_month);

// ---- names and identifiers ------------------------------------------------------

// Exact comparison with each code of the JEDEC table; 0 with `name` empty
// when it is not there.
int GetJedecManufacturerName(LPCSTR code, CString& name);
LPCSTR GetPciVendorName(WORD vendor_id);  // "" when not listed
bool IsListedPciVendor(WORD vendor_id);
// Eight characters: three letters and four hexadecimal digits, then a zero.
void FormatEisaId(DWORD id, char out[8]);
CString FormatPnpId(DWORD id);
bool GetPciDeviceDesc(BYTE bus, BYTE device, BYTE function, WORD vendor_id, WORD device_id, CString& text);
// True when physical FFFD9h reads "EISA".
bool IsEisaSystem();

// ---- the maker's BIOS items (INT 15h E845h) ------------------------------------

int AccessBiosItem(BYTE item, DWORD set, BYTE* value);
int AccessBiosItem21(DWORD set, BYTE* value);
int GetBiosItem22State();
int GetBiosItem23State();

// ---- adapter addresses ------------------------------------------------------------

#pragma pack(push, 1)
struct NicAddressList {
  DWORD count;  // 0..10
  BYTE address[10][6];
};
#pragma pack(pop)
static_assert(sizeof(NicAddressList) == 64);
static_assert(offsetof(NicAddressList, address) == 4);

// The NetBIOS adapters' station addresses; when NetBIOS cannot enumerate its
// adapters, the node of a new UUID as the one address.
void GetNicAddresses(NicAddressList* list);

// ---- registry and Plug and Play --------------------------------------------------

// The value as text; a Win32 result (also the thread's last error on failure).
LONG QueryRegistryValueText(HKEY key, LPCSTR value_name, DWORD* type, CString* text);

inline constexpr char kNtEnumRoot[] = "SYSTEM\\CurrentControlSet\\Enum";

// "SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>" of the
// first device whose n-th instance has the value equal to the text (any
// case); "" when none.
CString FindEnumInstanceByValue(int n, LPCSTR value_name, LPCSTR text);
// The instance's "Control\AllocConfig" resource list; false when missing.
bool ReadAllocConfig(LPCSTR instance_key, std::vector<BYTE>& list);
// The resources and "PortName" of the n-th instance (from 0) whose
// "Control\ActiveService" is the service; 1 when a resource was decoded.
int FindPortResources(LPCSTR service, int n, DeviceResourceBlock* block, char* port_name, DWORD port_name_size);
// The last DOS device name whose target is exactly the device path.
CString GetDosDeviceName(LPCSTR device_path);

// ---- files and ports --------------------------------------------------------------

int GetFileFixedVersion(LPCSTR path, VS_FIXEDFILEINFO* info);
int GetSystemFileVersion(LPCSTR name, VS_FIXEDFILEINFO* info);
// The port's communications properties ("COM1" and the like); 0 when it
// cannot be opened or answers none.
int GetCommPortProperties(LPCSTR port_name, COMMPROP* properties);
DWORD GetMaxBaudRate(DWORD baud_mask);
// The text in the ANSI code page; "" when it cannot be converted.
CString WideToAnsi(LPCWSTR text);
