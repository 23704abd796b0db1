// The one way the library reads and writes CMOS: the standard 128-byte bank
// and the maker's extended bank. The back end is chosen once per process:
// the BIOS CMOS service (INT 15h E823h) when the firmware answers it, else
// the port requests on Windows 9x, else the NT driver's CMOS requests.
#pragma once

#include <windows.h>

#include "quilbrax_protocol.h"

enum class CmosBackEnd { kNone, kBiosService, kPorts, kNtDriver };

class CmosAccess {
 public:
  CmosAccess();

  // The byte (0..255), or -1 when the back end failed: a stored FFh is 255,
  // never a failure.
  int Read(int index);
  int ReadExtended(int index);
  // Nonzero on success.
  int Write(int index, BYTE value);
  int WriteExtended(int index, BYTE value);
  // Writes the 16-bit sum of extended bytes 10h-5Dh to 5Eh (high) and 5Fh
  // (low). Nothing is written unless every byte was read; false then, or when
  // a write failed.
  bool UpdateExtendedCmosChecksum();

  CmosBackEnd BackEnd() const { return back_end_; }
  BYTE WindowCount() const { return window_count_; }

 private:
  BYTE window_count_ = 4;
  CmosBackEnd back_end_ = CmosBackEnd::kNone;
};

// INT 15h E823h: operation 0 read, 1 write; 1 on success with the byte (a
// read) or AL of the answer in `value`.
int CallBiosCmosService(int operation, BYTE* value, WORD index);
int ReadCmosViaBios(int index);
DWORD ReadCmosNt(DWORD first, DWORD count, BYTE* buffer);
DWORD ReadExtendedCmosNt(DWORD first, DWORD count, BYTE* buffer);
int WriteCmosNt(BYTE value, WORD index);
int WriteExtendedCmosNt(BYTE value, WORD index);
// 64 for the system ids whose extended bank starts at service index 64, else 128.
BYTE GetExtendedCmosBase();

// Taken by every CMOS user of every process around an index write and its
// data access on the ports, so that no other caller moves the index between.
inline constexpr char kCmosPortsMutexName[] = "VRN CMOS Ports Mutex";
inline constexpr DWORD kCmosPortsWaitMs = 10000;

// Forgets the choice (the main driver changed).
void ResetCmosChoice();
