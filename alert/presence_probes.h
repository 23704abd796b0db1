// The families' presence probes, asked by the poll threads, the local
// messages' defaults and the settings pages: whether the machine has
// anything of the family to watch.
#pragma once

#include <windows.h>

#include <mutex>

#include "alert_settings.h"

// A probe's answer, and whether it may be kept: an answer drawn while the
// library did not serve a request is asked again next time.
struct ProbeAnswer {
  BOOL present = FALSE;
  bool settled = true;
};

class CDevicePresenceProbes : public CPresenceProbes {
 public:
  BOOL IsCpuThermalSupported() override;
  BOOL IsIdeDfpSupported() override;
  BOOL IsScsiDfpSupported() override;
  BOOL IsEccSupported() override;
  BOOL IsMonitorSupported() override;
  BOOL IsCpuCrcSupported() override;
  BOOL IsUltraAtaSupported() override;
  BOOL IsBatteryCapacitySupported() override { return FALSE; }
  BOOL IsBatterySupported() override;
  BOOL IsPcCardSupported() override;

 private:
  // Asked once: a caller that comes while the first computes waits for its
  // answer instead of reading one not stored yet.
  class CCachedProbe {
   public:
    BOOL Ask(ProbeAnswer (*probe)());

   private:
    std::mutex m_lock;
    bool m_asked = false;
    BOOL m_answer = FALSE;
  };
  CCachedProbe m_cpuThermal, m_ideDfp, m_scsiDfp, m_ecc, m_monitor, m_cpuCrc, m_ultraAta;
};

// The program's probes, registered with the settings by the frame.
CDevicePresenceProbes& DevicePresenceProbes();
