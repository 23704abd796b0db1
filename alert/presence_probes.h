// The families' presence probes, asked by the poll threads, the local
// messages' defaults and the settings pages: whether the machine has
// anything of the family to watch.
#pragma once

#include <windows.h>

#include <mutex>

#include "alert_settings.h"

// A cached probe's answer drawn while the library did not serve a request
// is asked again next time.
class CDevicePresenceProbes : public CPresenceProbes {
 public:
  ProbeAnswer Answer(PresenceProbe probe) override;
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
    ProbeAnswer Ask(ProbeAnswer (*probe)());

   private:
    std::mutex m_lock;
    bool m_asked = false;
    BOOL m_answer = FALSE;
  };
  CCachedProbe m_cpuThermal, m_ideDfp, m_scsiDfp, m_ecc, m_monitor, m_cpuCrc, m_ultraAta;
};

// The program's probes, registered with the settings by the frame.
CDevicePresenceProbes& DevicePresenceProbes();
