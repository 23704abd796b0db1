// The memory detectors: correctable errors per bank, and the modules
// against the configuration kept in the registry.
#include <cstdint>

#include "alert_settings.h"
#include "device_detectors.h"
#include "hci_status.h"
#include "local_alerts.h"

using namespace detectors;

namespace {

DWORD ReadBankState(int bank, BYTE& state) {
  BYTE key[4] = {static_cast<BYTE>(bank)};
  state = 0;
  return Get(HCI_CLASS_MEMORY_MODULE, 4, 1, key, &state);
}

}  // namespace

void CDeviceDetectors::InitEccBankTable() {
  m_eccBankCount = kEccBankKeys;
  for (int bank = 0; bank < kEccBankKeys; ++bank) {
    BYTE state = 0;
    if (ReadBankState(bank, state) == 1) {
      m_eccBankCount = bank;
      return;
    }
  }
}

void CDeviceDetectors::DetectEccMemory() {
  int banks = m_eccBankCount < kEccBanks ? m_eccBankCount : kEccBanks;
  for (int bank = 0; bank < banks; ++bank) {
    BYTE state = 0;
    if (ReadBankState(bank, state) != 0 || state == 1 || state == m_eccState[bank]) continue;
    m_eccState[bank] = state;
    // 4: the threshold was reached without the module being known.
    DWORD a = state == 4 ? 0xFFFFFFFFu : static_cast<DWORD>(bank);
    Raise(state == 3 || state == 4 ? ALERT_ECC_EXCESSIVE : ALERT_ECC_NORMAL, kAlertChannelsAll, a, a, 0, 0);
  }
}

void CDeviceDetectors::DetectMemoryConfigChange() {
  CAlertParameters parameters;
  parameters.Open();
  if (parameters.m_hKey == nullptr) return;
  std::vector<CMemoryModuleRecord> stored, current;
  DWORD changed = 0;
  for (int socket = 0; socket < kMemorySockets; ++socket) {
    CMemoryModuleRecord now;
    // 1 is past the last module; any other failure leaves this socket and
    // those after it unknown, neither compared nor rewritten.
    if (now.Read(static_cast<BYTE>(socket)) != 0) break;
    CMemoryModuleRecord kept;
    if (parameters.ReadMemoryInfo(static_cast<BYTE>(socket), kept) != 0) break;
    if (now.IsDifferent(kept)) changed |= 1u << socket;
    parameters.WritePreviousMemoryInfo(static_cast<BYTE>(socket), kept);
    stored.push_back(kept);
    current.push_back(now);
  }
  if (changed == 0) return;
  CString text = BuildMemoryChangeText(stored, current);
  for (std::size_t socket = 0; socket < current.size(); ++socket)
    parameters.WriteMemoryInfo(static_cast<BYTE>(socket), current[socket]);
  static_assert(sizeof(LPCSTR) == sizeof(DWORD), "b carries the text's address");
  Raise(ALERT_MEMORY_CONFIG_CHANGE, kAlertChannelsAll, changed,
        static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(static_cast<LPCSTR>(text))), 0, 0);
}
