// A machine for the event library: the service layer's client library in
// the system folder (and, when asked, its provider running), the library in
// the agent's folder beside a stand-in hardware library, the slot library
// stand-in when asked, and the library loaded into the test process.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dmi_event_record.h"
#include "dmi_service.h"
#include "fake_drives.h"
#include "moskelar.h"
#include "test_machine.h"

namespace dmi_testing {

struct MachineSetup {
  std::string personality = "windows98";
  bool user_is_admin = true;
  bool layer = true;     // the service layer installed
  bool provider = true;  // its provider started with the machine
  bool busy = false;                   // every registration answers 529
  uint32_t busy_registrations = 0;     // the first this many answer 529
  const char* slot_library = "FAKECI.DLL";  // built module put on the machine as VRNCI.DLL; null: none
  const char* hci_library = "FAKEKAV.DLL";  // built module put on the machine as KAVRIM.DLL; null: none
  // Both libraries in the Windows folder alone, where only the loader's
  // search for a bare name would find them.
  bool in_windows_folder = false;
  // The main driver, through which the real hardware library reads CMOS on
  // Windows 9x.
  bool bios_driver = false;
};

// One value of an event row as the provider logged it.
struct LoggedValue {
  uint32_t attribute = 0, type = 0;
  uint64_t number = 0;
  std::string text;
  bool operator==(const LoggedValue&) const = default;
};

struct LoggedRow {
  uint32_t component = 0, group = 0;
  std::vector<LoggedValue> keys, values;
};

struct LoggedEvent {
  uint32_t component = 0;
  std::vector<LoggedRow> rows;
};

class DmiMachine {
 public:
  explicit DmiMachine(const MachineSetup& setup = {});
  ~DmiMachine();
  DmiMachine(const DmiMachine&) = delete;
  DmiMachine& operator=(const DmiMachine&) = delete;

  // Loads the event library (0) or answers why it did not load.
  DWORD Load();
  LONG Send(DWORD alert_type, DWORD value) const { return send_(alert_type, value); }
  PFN_GetDmiVersion get_version() const { return get_version_; }

  // The client library's objects of this process not yet released.
  uint32_t Allocations() const;
  // The records "1".."8" as they are now (absent: nothing).
  std::array<std::optional<DmiEventRecord>, 9> Records() const;
  // What the provider logged, oldest first.
  std::vector<LoggedEvent> Events() const;
  // The provider's group of that class in the maker's component (0: none).
  uint32_t GroupOfClass(const std::string& class_name) const;

  void SetDrives(const FakeDrives& drives);
  FakeDriveRequests DrivesAsked() const;

  testing_machine::TestMachine& machine() { return machine_; }
  HMODULE wcdmi() const { return wcdmi_; }

 private:
  std::string Install(const std::string& built, const std::string& windows_folder, const std::string& as);

  testing_machine::TestMachine machine_;
  std::string library_path_;
  HMODULE library_ = nullptr;
  HMODULE wcdmi_ = nullptr;
  HMODULE drives_ = nullptr;
  PFN_SendDmiEvent send_ = nullptr;
  PFN_GetDmiVersion get_version_ = nullptr;
  PFN_DmiAllocationCount allocations_ = nullptr;
};

}  // namespace dmi_testing

inline bool operator==(const DmiEventRecord& a, const DmiEventRecord& b) {
  return a.eventType == b.eventType && a.severity == b.severity && a.data1 == b.data1 && a.data2 == b.data2;
}
