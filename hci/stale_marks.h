// Families that a device change makes stale (the configuration-manager tree
// has a stale flag of its own). The device-change thread only sets the
// marks; each family takes its own mark in its next request, under the
// request mutex, and reads its data again.
#pragma once

#include <atomic>

class StaleMarks {
 public:
  enum Family {
    kPointingDevices,
    kKeyboards,
    kUsbTopology,
    kIdeDrives,
    kScsiCache,  // the outside SCSI library's cache
    kFamilyCount,
  };

  void Mark(Family family) { marks_[family] = true; }
  // True once per mark.
  bool Take(Family family) { return marks_[family].exchange(false); }

 private:
  std::atomic<bool> marks_[kFamilyCount] = {};
};
