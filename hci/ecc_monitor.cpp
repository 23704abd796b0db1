/*
 * Polls the firmware's error word on a worker thread and turns it into module states in shared
 * memory. StartEccMonitor sets the initial states, reads the thresholds and starts the thread only
 * if some module is watched. Each round waits on the stop event, takes the mutex, runs
 * PollEccErrors and posts a notice after releasing the mutex. The error list, threshold mask and
 * error times are kept between polls, so a module can return to good once its errors have aged
 * out. StopThread waits for the thread to end before anything it uses is freed.
 */
#include "ecc_monitor.h"

#include <new>

#include "firmware_calls.h"
#include "kavrim_app.h"
#include "memory.h"

IMPLEMENT_DYNAMIC(ECCError, CObject)
IMPLEMENT_DYNAMIC(ECCList, CObject)
IMPLEMENT_DYNAMIC(ECC, CObject)

namespace {

// The word a chip set answers when it cannot tell banks apart.
constexpr WORD kNoPerModuleData = 0x00FF;
constexpr int kBanks = 6;

// Seconds since 1970 on the machine's clock.
DWORD NowSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // File times count 100-nanosecond ticks from 1601, hence the subtraction and the division by ten
  // million. A clock set before 1970 gives 0.
  const ULONGLONG ticks = (ULONGLONG{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  constexpr ULONGLONG k1970 = 116444736000000000ull;
  return ticks > k1970 ? static_cast<DWORD>((ticks - k1970) / 10000000ull) : 0;
}

// A value of any type read as a 32-bit number; longer data are no value.
bool ReadNumber(HKEY key, const char* name, DWORD& value) {
  // The zeroed buffer lets shorter data count as a number: the single byte 0x3C reads as 60.
  BYTE data[4] = {};
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return false;
  value = DWORD{data[0]} | DWORD{data[1]} << 8 | DWORD{data[2]} << 16 | DWORD{data[3]} << 24;
  return true;
}

}  // namespace

// ---- the error window --------------------------------------------------------------

ECCList::~ECCList() {
  while (m_head != nullptr) {
    ECCError* next = m_head->m_next;
    delete m_head;
    m_head = next;
  }
}

// Times must not decrease from call to call, since DropBefore stops at the first error that is
// recent enough. An error without a usable module index counts only in the total. When memory runs
// out the list and its counts stay as they were.
bool ECCList::Append(DWORD time, int module) {
  auto* error = new (std::nothrow) ECCError(time, module);
  if (error == nullptr) return false;
  error->m_prev = m_tail;
  (m_tail != nullptr ? m_tail->m_next : m_head) = error;
  m_tail = error;
  if (module >= 0 && module < kSharedModuleCount) ++m_counts[module];
  ++m_total;
  return true;
}

// An error exactly at the cut-off stays: with a cut-off of 1000, times 990 and 1000 leave only the
// second.
void ECCList::DropBefore(DWORD cut_off) {
  while (m_head != nullptr && m_head->m_time < cut_off) {
    ECCError* error = m_head;
    m_head = error->m_next;
    (m_head != nullptr ? m_head->m_prev : m_tail) = nullptr;
    // This test must match the one in Append, or the module counts drift away from the list.
    if (error->m_module >= 0 && error->m_module < kSharedModuleCount) --m_counts[error->m_module];
    --m_total;
    delete error;
  }
}

WORD ECCList::GetCount(int module) const {
  if (module < 0) return m_total;
  return module < kSharedModuleCount ? m_counts[module] : 0;
}

// ---- the monitor ---------------------------------------------------------------------

ECC::~ECC() {
  // The thread reads m_sockets through this object, so it must have ended before the array is
  // deleted.
  StopThread();
  delete[] m_sockets;
}

void ECC::StartEccMonitor(uint8_t* states, HANDLE ecc_mutex) {
  if (m_started || states == nullptr) return;
  m_states = states;
  m_mutex = ecc_mutex;
  CKavrimApp* app = KavrimAppIfRunning();
  CModuleSubsystem* modules = app != nullptr ? app->Object<CModuleSubsystem>(SLOT_MODULE_SUBSYSTEM) : nullptr;
  m_count = modules != nullptr ? modules->GetModuleCount() : 0;
  // At least one byte is requested, so a null pointer means only that memory ran out; the count
  // then becomes 0 and no module is watched.
  m_sockets = new (std::nothrow) BYTE[m_count > 0 ? m_count : 1]();
  if (m_sockets == nullptr) m_count = 0;
  for (int i = 0; i < m_count; ++i) {
    CModule* module = modules->GetModule(i);
    // 0xFF equals none of the bank numbers 0 to 5, so an absent module is never matched by socket.
    m_sockets[i] = module != nullptr ? module->SocketNumber() : 0xFF;
  }
  bool any = false;
  {
    const DWORD wait = WaitForSingleObject(m_mutex, INFINITE);
    // An abandoned mutex is owned by the waiter just like a normally acquired one, so it has to be
    // released as well.
    const bool held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    for (int i = 0; i < kSharedModuleCount; ++i) {
      CModule* module = i < m_count ? modules->GetModule(i) : nullptr;
      const bool watched = module != nullptr && (module->Flags() & kModuleEcc) != 0 && module->SizeMb() != 0;
      m_states[i] = watched ? kModuleGood : kModuleNotMonitored;
      m_errorTimes[i] = 0;
      any = any || watched;
    }
    if (held) ReleaseMutex(m_mutex);
  }
  // Stopping does not clear this flag, so a stopped monitor cannot be started again on the same
  // object.
  m_started = 1;
  if (!any) return;
  ReadThresholds();
  StartThread();
}

void ECC::StopEccMonitor() { StopThread(); }

// A missing key, or a value outside its range, leaves the default in place. The range checks also
// keep the divisor below from being zero.
void ECC::ReadThresholds() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kEccSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD value = 0;
  if (ReadNumber(key, "TimeThreshold", value) && value > 0 && value < 1440) m_timeThreshold = value;
  if (ReadNumber(key, "ErrNoThreshold", value) && value > 0 && value < 255) m_errNoThreshold = value;
  // The poll figure may not exceed the time threshold divided by the error threshold. A time of 3
  // with 5 errors gives 0, so the error threshold drops to 3 and the ratio becomes 1.
  DWORD ratio = m_timeThreshold / m_errNoThreshold;
  if (ratio == 0) {
    m_errNoThreshold = m_timeThreshold;
    ratio = 1;
  }
  if (m_pollFreq > ratio) m_pollFreq = ratio;
  // Read and clamped as the settings say; the poll period stays 20 seconds.
  if (ReadNumber(key, "PollFreq", value) && value > 0 && value <= ratio) m_pollFreq = value;
  RegCloseKey(key);
}

void ECC::StartThread() {
  // The event is manual-reset, so it stays signalled once set. It and m_run must be ready before
  // the thread starts, because the loop uses both at once.
  m_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (m_stopEvent == nullptr) return;
  InterlockedExchange(&m_run, 1);
  DWORD id = 0;
  m_thread = CreateThread(nullptr, 0, &ECC::EccThreadProc, this, 0, &id);
  if (m_thread == nullptr) {
    InterlockedExchange(&m_run, 0);
    CloseHandle(m_stopEvent);
    m_stopEvent = nullptr;
    return;
  }
  InterlockedExchange(&m_threadRunning, 1);
}

// The caller must not hold the ECC mutex: the thread may be waiting for it without a time limit,
// and this wait would then never end. A second call returns early because the event is already
// gone.
void ECC::StopThread() {
  InterlockedExchange(&m_run, 0);
  if (m_stopEvent == nullptr) return;
  SetEvent(m_stopEvent);
  if (m_thread != nullptr) {
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = nullptr;
  }
  InterlockedExchange(&m_threadRunning, 0);
  CloseHandle(m_stopEvent);
  m_stopEvent = nullptr;
}

DWORD WINAPI ECC::EccThreadProc(LPVOID self) {
  static_cast<ECC*>(self)->EccMonitorLoop();
  return 0;
}

void ECC::EccMonitorLoop() {
  while (m_run) {
    // Only a timeout leads to a poll, so the first one comes 20 seconds after the start. A
    // signalled event goes back to the loop test instead.
    if (WaitForSingleObject(m_stopEvent, kEccPollMs) != WAIT_TIMEOUT) continue;
    const DWORD wait = WaitForSingleObject(m_mutex, INFINITE);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) continue;
    bool changed = false;
    // A stop may have been requested while this thread waited for the mutex, so the flag is tested
    // again.
    if (m_run) changed = PollEccErrors(NowSeconds());
    ReleaseMutex(m_mutex);
    if (changed) {
      if (CKavrimApp* app = KavrimAppIfRunning()) app->PostDeviceInfo(DEVICE_INFO_ECC);
    }
  }
  InterlockedExchange(&m_threadRunning, 0);
}

int ECC::FindModuleBySocket(int socket) const {
  for (int i = 0; i < m_count; ++i)
    if (m_sockets[i] == socket) return i;
  return -1;
}

bool ECC::PollEccErrors(DWORD now) {
  WORD word = 0;
  if (!ReadEccStatusWord(&word)) return false;
  // Once cleared, this flag is not set again, and errors are then judged by their total.
  if (word == kNoPerModuleData) m_perModuleData = 0;
  // The test keeps the unsigned subtraction from wrapping when the clock reads close to zero.
  const DWORD cut_off = now > m_timeThreshold ? now - m_timeThreshold : 0;
  m_errors.DropBefore(cut_off);

  if (word != 0) {
    int bank = 0;
    int index = -1;
    if (m_perModuleData) {
      // One poll records one error, for the lowest bank set: 0x0014 has bits 2 and 4 set and
      // counts for bank 2.
      for (int b = 0; b < kBanks; ++b)
        if (word & (1u << b)) {
          bank = b;
          break;
        }
      index = FindModuleBySocket(bank);
    }
    m_errors.Append(now, index);
    if (index < 0) m_perModuleData = 0;
    // Slot 0 stands for all modules when the error has no module, since SetModuleState then gives
    // them the same state.
    const int tested = index < 0 ? 0 : index;
    if (tested >= kSharedModuleCount) return false;
    if (m_states[tested] == kModuleThresholdReached || m_states[tested] == kModuleThresholdUnidentified) return false;
    // A negative index makes GetCount return the total, so unidentified errors are measured
    // against all errors in the window.
    if (m_errors.GetCount(index) < m_errNoThreshold) return false;
    m_thresholdMask |= static_cast<WORD>(1u << (m_perModuleData ? bank : 0));
    SetModuleState(index, kModuleThresholdReached, now);
    return true;
  }

  if (m_thresholdMask == 0) return false;
  bool changed = false;
  const int banks = m_perModuleData ? kBanks : 1;
  for (int b = 0; b < banks; ++b) {
    if ((m_thresholdMask & (1u << b)) == 0) continue;
    const int index = m_perModuleData ? FindModuleBySocket(b) : -1;
    const DWORD time = m_errorTimes[index < 0 ? 0 : index < kSharedModuleCount ? index : 0];
    // Both conditions must hold before a module is good again. With the default window of 3600
    // seconds, a threshold reached at 10000 can clear only after 13600, and only if fewer than 5
    // errors remain.
    if (time < cut_off && m_errors.GetCount(index) < m_errNoThreshold) {
      m_thresholdMask &= static_cast<WORD>(~(1u << b));
      SetModuleState(index, kModuleGood, now);
      changed = true;
    }
  }
  return changed;
}

// With per-module data and a valid index one module changes. Otherwise every module within the
// shared array gets the state, and a reached threshold is stored as unidentified.
void ECC::SetModuleState(int index, uint8_t state, DWORD time) {
  if (index >= m_count) return;
  const int modules = m_count < kSharedModuleCount ? m_count : kSharedModuleCount;
  if (m_perModuleData && index >= 0) {
    if (index >= kSharedModuleCount) return;
    m_states[index] = state;
    if (state == kModuleThresholdReached) m_errorTimes[index] = time;
    return;
  }
  for (int i = 0; i < modules; ++i) {
    m_states[i] = state == kModuleThresholdReached ? kModuleThresholdUnidentified : kModuleGood;
    if (state == kModuleThresholdReached) m_errorTimes[i] = time;
  }
}

int ReadEccStatusWord(WORD* status) { return ReadEccErrorStatus(status); }
