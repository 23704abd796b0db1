// The machine's parallel ports (request class 9). What stands here is the
// list of ports with each port's started flag, which the security settings
// read as the state of the parallel port.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "device_resources.h"
#include "mfc_object.h"

class CParallel : public CObject {
  DECLARE_DYNAMIC(CParallel)

 public:
  CParallel() = default;

  // The started flag of port n (the u32 at record offset 0); 0 when the
  // port cannot be read.
  DWORD GetPortAddressField(int n);

  // 0, or the status of the failed enumeration (6 on another platform).
  int Enumerate();

  // The NT enumeration's clock in seconds since 1970; tests move it.
  static DWORD (*s_clock)();

 private:
  int Enumerate9x();
  int EnumerateNt();

  std::vector<DWORD> m_started;  // per port, in list order
  int m_treeBuilds = -1;
  DWORD m_lastNtEnumeration = 0;
};

// 1 when port n's resources were found.
int FindParallelPortResourcesNt(int n, DeviceResourceBlock* block);
