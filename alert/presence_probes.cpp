/*
 * Decides whether the machine has a device of each family by reading library records until one
 * passes the family's test. A ProbeWalk carries one probe's requests and remembers whether any
 * went unserved, which decides if a negative answer is final. Answer routes each question to its
 * probe, through a CCachedProbe where the result may be kept; batteries and PC cards bypass the
 * cache, so one inserted later shows at the next call. The Is...Supported methods return just the
 * presence and drop the settled flag.
 */
#include "presence_probes.h"

#include "device_detectors.h"
#include "hci_status.h"
#include "record_views.h"

using namespace detectors;

namespace {

// Collects whether a request of the walk went unserved.
class ProbeWalk {
 public:
  DWORD Get(LONG class_number, DWORD offset, DWORD length, const void* key, void* buffer) {
    // The qualification is needed: a plain Get here would name this member and not the library
    // call.
    DWORD status = detectors::Get(class_number, offset, length, key, buffer);
    if (status == HCI_ERROR_NOT_SERVED) m_unserved = true;
    return status;
  }
  // A device that was found settles the answer whatever else failed. A miss is settled only if no
  // request went unserved: one unserved drive among nine, with no match in the others, gives FALSE
  // and not settled.
  ProbeAnswer Answer(bool present) const { return {present ? TRUE : FALSE, present || !m_unserved}; }

 private:
  bool m_unserved = false;
};

ProbeAnswer ProbeCpuThermal() {
  ProbeWalk walk;
  DWORD state = 0;
  // A status of 0 is enough; the value read into `state` plays no part.
  return walk.Answer(walk.Get(HCI_CLASS_CPU_THERMAL, 0, sizeof state, nullptr, &state) == 0);
}

// Some drive index 0..8 whose record passes `test`.
template <class Test>
ProbeAnswer ProbeIdeDrives(Test test) {
  ProbeWalk walk;
  // A failed index does not end the walk, since a drive may sit behind an empty one.
  for (DWORD i = 0; i <= 8; ++i) {
    CRecordBuffer<118> record;
    if (walk.Get(HCI_CLASS_IDE_DRIVE, 0, CRecordBuffer<118>::kSize, &i, record.data()) == 0 && test(record))
      return walk.Answer(true);
  }
  return walk.Answer(false);
}

ProbeAnswer ProbeIdeDfp() {
  return ProbeIdeDrives([](const CRecordBuffer<118>& r) { return r.Dword(0) != 0 && r.Dword(25) != 0; });
}

ProbeAnswer ProbeUltraAta() {
  // 6: an Ultra DMA mode is selected.
  return ProbeIdeDrives([](const CRecordBuffer<118>& r) { return r.Dword(0) != 0 && r.Byte(117) == 6; });
}

ProbeAnswer ProbeScsiDfp() {
  ProbeWalk walk;
  for (int c = 0; c < kScsiMaxControllers; ++c) {
    BYTE controller[4] = {static_cast<BYTE>(c)};
    BYTE buses = 0;
    // The first controller that fails ends the walk, so later numbers are not asked. If it failed
    // as unserved, the miss stays unsettled.
    if (walk.Get(HCI_CLASS_SCSI_CONTROLLER, 114, 1, controller, &buses) != 0) break;
    for (int bus = 0; bus < buses; ++bus)
      for (int target = 0; target < kScsiTargets; ++target)
        for (int unit = 0; unit < kScsiUnits; ++unit) {
          // The key runs from the outside in: controller, bus, target, unit.
          BYTE key[4] = {static_cast<BYTE>(c), static_cast<BYTE>(bus), static_cast<BYTE>(target),
                         static_cast<BYTE>(unit)};
          DWORD predicts = 0;
          if (walk.Get(HCI_CLASS_SCSI_LUN, 111, sizeof predicts, key, &predicts) == 0 && predicts != 0)
            return walk.Answer(true);
        }
  }
  return walk.Answer(false);
}

ProbeAnswer ProbeEcc() {
  ProbeWalk walk;
  for (int bank = 0; bank < kEccBankKeys; ++bank) {
    BYTE key[4] = {static_cast<BYTE>(bank)};
    BYTE state = 0;
    DWORD status = walk.Get(HCI_CLASS_MEMORY_MODULE, 4, 1, key, &state);
    // Any state but 1 in a served bank counts as present, 0 included.
    if (status == 0 && state != 1) return walk.Answer(true);
    // 10 (no module there) and an unserved request skip the bank.
    if (status != 0 && status != 10 && status != HCI_ERROR_NOT_SERVED) break;
  }
  return walk.Answer(false);
}

ProbeAnswer ProbeMonitor() {
  ProbeWalk walk;
  for (int display = 0; display < kDisplays; ++display) {
    BYTE key[4] = {static_cast<BYTE>(display)};
    CRecordBuffer<480> record;
    // A display that cannot be read, or whose dword at 128 is zero, is passed over before its
    // status bytes are looked at.
    if (walk.Get(HCI_CLASS_DISPLAY, 0, CRecordBuffer<480>::kSize, key, record.data()) != 0 || record.Dword(128) == 0)
      continue;
    // One nonzero byte among these six is enough.
    for (std::size_t at = 467; at <= 472; ++at)
      if (record.Byte(at) != 0) return walk.Answer(true);
  }
  return walk.Answer(false);
}

ProbeAnswer ProbeCpuCrc() {
  ProbeWalk walk;
  for (DWORD i = 0; i < kProcessors; ++i) {
    BYTE state = 0;
    if (walk.Get(HCI_CLASS_PROCESSOR, 139, 1, &i, &state) == 0 && (state == 2 || state == 3)) return walk.Answer(true);
  }
  return walk.Answer(false);
}

ProbeAnswer ProbeBattery() {
  ProbeWalk walk;
  for (DWORD i = 0; i < kBatteryCount; ++i) {
    BYTE condition = 0;
    // The condition itself is not tested: a battery that answers is there, whatever its state.
    if (walk.Get(HCI_CLASS_BATTERY, 143, 1, &i, &condition) == 0) return walk.Answer(true);
  }
  return walk.Answer(false);
}

ProbeAnswer ProbePcCard() {
  ProbeWalk walk;
  for (DWORD i = 0; i < kPcCardSlots; ++i) {
    WORD served = 0;
    DWORD status = walk.Get(HCI_CLASS_PC_CARD_SOCKET, 366, sizeof served, &i, &served);
    // Status 10 counts as well, provided the call filled in the word. `served` starts at 0, so a
    // 10 that wrote nothing is a miss.
    if ((status == 0 || status == 10) && served != 0) return walk.Answer(true);
  }
  return walk.Answer(false);
}

}  // namespace

ProbeAnswer CDevicePresenceProbes::CCachedProbe::Ask(ProbeAnswer (*probe)()) {
  // Held while the probe runs, so a slow walk blocks callers of this probe alone; each cached
  // probe has its own lock.
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_asked) return {m_answer};
  ProbeAnswer answer = probe();
  // An unsettled answer goes to this caller but leaves m_asked false, so the next call walks the
  // records again.
  m_asked = answer.settled;
  m_answer = answer.present;
  return answer;
}

ProbeAnswer CDevicePresenceProbes::Answer(PresenceProbe probe) {
  switch (probe) {
    case PresenceProbe::kCpuThermal: return m_cpuThermal.Ask(&ProbeCpuThermal);
    case PresenceProbe::kIdeDfp: return m_ideDfp.Ask(&ProbeIdeDfp);
    case PresenceProbe::kScsiDfp: return m_scsiDfp.Ask(&ProbeScsiDfp);
    case PresenceProbe::kEcc: return m_ecc.Ask(&ProbeEcc);
    case PresenceProbe::kMonitor: return m_monitor.Ask(&ProbeMonitor);
    case PresenceProbe::kCpuCrc: return m_cpuCrc.Ask(&ProbeCpuCrc);
    case PresenceProbe::kUltraAta: return m_ultraAta.Ask(&ProbeUltraAta);
    // Fixed answer, made without a request to the library.
    case PresenceProbe::kBatteryCapacity: return {FALSE};
    // Asked each time.
    case PresenceProbe::kBattery: return ProbeBattery();
    case PresenceProbe::kPcCard: return ProbePcCard();
  }
  return {};
}

BOOL CDevicePresenceProbes::IsCpuThermalSupported() { return Answer(PresenceProbe::kCpuThermal).present; }
BOOL CDevicePresenceProbes::IsIdeDfpSupported() { return Answer(PresenceProbe::kIdeDfp).present; }
BOOL CDevicePresenceProbes::IsScsiDfpSupported() { return Answer(PresenceProbe::kScsiDfp).present; }
BOOL CDevicePresenceProbes::IsEccSupported() { return Answer(PresenceProbe::kEcc).present; }
BOOL CDevicePresenceProbes::IsMonitorSupported() { return Answer(PresenceProbe::kMonitor).present; }
BOOL CDevicePresenceProbes::IsCpuCrcSupported() { return Answer(PresenceProbe::kCpuCrc).present; }
BOOL CDevicePresenceProbes::IsUltraAtaSupported() { return Answer(PresenceProbe::kUltraAta).present; }
BOOL CDevicePresenceProbes::IsBatterySupported() { return Answer(PresenceProbe::kBattery).present; }
BOOL CDevicePresenceProbes::IsPcCardSupported() { return Answer(PresenceProbe::kPcCard).present; }

CDevicePresenceProbes& DevicePresenceProbes() {
  // Built at the first call and shared by all callers, so they also share the cached answers.
  static CDevicePresenceProbes probes;
  return probes;
}
