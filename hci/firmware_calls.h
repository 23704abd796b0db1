// The library's side of the BIOS-services protocol: every BIOS interrupt,
// vendor 32-bit service call and physical-memory read goes through the main
// driver (the BIOS-services driver on Windows 9x, the maker's NT driver on
// Windows NT). The wrappers answer nonzero on success.
#pragma once

#include <windows.h>

#include "quilbrax_protocol.h"

// The main driver: set by the application object once it opened it
// (INVALID_HANDLE_VALUE when it did not). Setting it forgets the values kept
// from the driver before, the SMBIOS table and the system board among them.
void SetMainDriver(HANDLE driver);
HANDLE MainDriver();

BOOL CallInt15Vxd(const quilbrax::V86InterruptBlock* in, quilbrax::V86InterruptBlock* out);
BOOL CallInt1AVxd(const quilbrax::V86InterruptBlock* in, quilbrax::V86InterruptBlock* out);
// A Bios32CallBlock with its data behind it; both sizes must hold the block
// and the data lengths it names. Success also needs CF clear and AH = 0.
BOOL CallInt15Nt(const void* in, DWORD in_size, void* out, DWORD out_size);
BOOL CallInt15Nt(const quilbrax::Bios32CallBlock* in, quilbrax::Bios32CallBlock* out);
// A BIOS interrupt through the 16-bit protected-mode entry, from a block in
// the Bios32CallBlock form; its data go through a selector over a buffer of
// this process. Refused on a ROM dated before 06/01/1997 (the system board's date).
BOOL CallBios32Nt(const void* in, DWORD in_size, void* out, DWORD out_size, BYTE interrupt);
BOOL CallBios32Nt(const quilbrax::Bios32CallBlock* in, quilbrax::Bios32CallBlock* out);
BOOL CallInt1ANt(const quilbrax::BiosIntCallBlock* block, quilbrax::BiosIntCallBlock* out);
BOOL MapBiosBufferNt(quilbrax::SelectorRequest* request);
// The Plug and Play BIOS's protected-mode entry with the frame (the driver
// fills in the BIOS data selector); and a BIOS interrupt with selectors
// the caller mapped, without the ROM date's gate. Both on the main driver.
BOOL CallPnpBios(quilbrax::PnpBiosCallFrame* frame);
BOOL CallBiosInterrupt(const quilbrax::BiosIntCallBlock* in, quilbrax::BiosIntCallBlock* out);
BOOL UnmapBiosBufferNt(const quilbrax::SelectorRequest* request);

// Bytes read (0 on failure). On Windows 9x only the first megabyte, and a
// request must lie inside one 64 KB block.
DWORD ReadPhysicalMemory(DWORD address, DWORD length, void* buffer);
int GetSystemId(BYTE* id1, BYTE* id2, WORD* system_id);
// Whether GetSystemId's values were read (a failed read is asked again).
bool IsSystemIdKnown();
int GetExtendedMemory(DWORD* kb_below_16mb, DWORD* kb_above_16mb);
int ReadCpuThermalState(DWORD* state);
int ReadEccErrorStatus(WORD* status);
int IsEccStatusAvailable();
inline constexpr WORD kBiosTextItemBuffer = 81;  // 80 characters and a zero
int AccessBiosTextItem(DWORD set, char* buffer, WORD buffer_size, DWORD write_enable);

