// The correctable-memory-error monitor: counts the firmware's reported
// errors in a sliding window and keeps, per memory module, a state in the
// library's shared data that every process reads. It runs in one process of
// the system (the alert program's) and broadcasts a change of state.
#pragma once

#include <windows.h>

#include <cstdint>

#include "mfc_object.h"
#include "shared_state.h"

inline constexpr char kEccSettingsKey[] = "SOFTWARE\\Varnel\\Orba Lis\\HCI\\ECCError";

// The module states of the shared data.
inline constexpr uint8_t kModuleGood = 2;
inline constexpr uint8_t kModuleThresholdReached = 3;
inline constexpr uint8_t kModuleThresholdUnidentified = 4;

inline constexpr DWORD kEccPollMs = 20000;

class ECCError : public CObject {
  DECLARE_DYNAMIC(ECCError)

 public:
  ECCError(DWORD time, int module) : m_time(time), m_module(module) {}

  DWORD m_time;  // seconds since 1970
  int m_module;  // -1: not identified
  ECCError* m_next = nullptr;
  ECCError* m_prev = nullptr;
};

// The error window: oldest first.
class ECCList : public CObject {
  DECLARE_DYNAMIC(ECCList)

 public:
  ECCList() = default;
  ~ECCList() override;
  ECCList(const ECCList&) = delete;
  ECCList& operator=(const ECCList&) = delete;

  bool Append(DWORD time, int module);
  // Drops every error older than `cut_off` from the head.
  void DropBefore(DWORD cut_off);
  // The module's count for 0..11, 0 past them, the total for a negative index.
  WORD GetCount(int module) const;

 private:
  ECCError* m_head = nullptr;
  ECCError* m_tail = nullptr;
  WORD m_counts[kSharedModuleCount] = {};
  WORD m_total = 0;
};

class ECC : public CObject {
  DECLARE_DYNAMIC(ECC)

 public:
  ECC() = default;
  ~ECC() override;
  ECC(const ECC&) = delete;
  ECC& operator=(const ECC&) = delete;

  // Starts the monitor on the shared module states; once per object.
  void StartEccMonitor(uint8_t* states, HANDLE ecc_mutex);
  void StopEccMonitor();

  // One poll, with "VRN ECC Mutex" held; answers whether a state changed.
  bool PollEccErrors(DWORD now);

  DWORD TimeThreshold() const { return m_timeThreshold; }
  DWORD ErrNoThreshold() const { return m_errNoThreshold; }
  DWORD PollFreq() const { return m_pollFreq; }
  bool ThreadRunning() const { return m_threadRunning != 0; }
  bool PerModuleData() const { return m_perModuleData != 0; }

 private:
  void ReadThresholds();
  void StartThread();
  void StopThread();
  int FindModuleBySocket(int socket) const;
  void SetModuleState(int index, uint8_t state, DWORD time);
  static DWORD WINAPI EccThreadProc(LPVOID self);
  void EccMonitorLoop();

  DWORD m_timeThreshold = 3600;
  DWORD m_errNoThreshold = 5;
  DWORD m_pollFreq = 300;
  uint8_t* m_states = nullptr;
  BYTE* m_sockets = nullptr;
  DWORD m_started = 0;
  DWORD m_perModuleData = 1;
  BYTE m_count = 0;
  ECCList m_errors;
  WORD m_thresholdMask = 0;
  DWORD m_errorTimes[kSharedModuleCount] = {};
  volatile LONG m_threadRunning = 0;
  volatile LONG m_run = 0;
  HANDLE m_stopEvent = nullptr;
  HANDLE m_thread = nullptr;
  HANDLE m_mutex = nullptr;
};

// The firmware's error status word (INT 15h E827h, BH 2).
int ReadEccStatusWord(WORD* status);
