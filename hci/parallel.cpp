#include "parallel.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "devnode.h"
#include "platform_version.h"
#include "utilities.h"

IMPLEMENT_DYNAMIC(CParallel, CObject)

namespace {

constexpr DWORD kNtEnumerationSeconds = 100;
constexpr int kMaxNtPorts = 64;
constexpr DWORD kStartedBit = 0x08;  // the device node's status: started

DWORD SystemSeconds() { return static_cast<DWORD>(std::time(nullptr)); }

}  // namespace

DWORD (*CParallel::s_clock)() = SystemSeconds;

int CParallel::Enumerate9x() {
  CDynConfig* tree = nullptr;
  if (const HciStatus status = GetDynConfig(&tree); status != HCI_SUCCESS || tree == nullptr)
    return status != HCI_SUCCESS ? static_cast<int>(status) : static_cast<int>(HCI_ERROR_PLATFORM);
  if (tree->GetBuildCount() == m_treeBuilds) return 0;
  m_treeBuilds = tree->GetBuildCount();
  m_started.clear();
  for (int i = 0; i < tree->GetCount(); ++i) {
    CDynConfigEnum* node = tree->GetNode(i);
    if (node == nullptr || node->GetClass().CompareNoCase("Ports") != 0) continue;
    CString key = node->GetEnumKey();
    key.MakeUpper();
    if (key.Find("\\*PNP040") < 0) continue;
    m_started.push_back((node->m_dwStatus & kStartedBit) != 0 ? 1 : 0);
  }
  return 0;
}

int CParallel::EnumerateNt() {
  const DWORD now = s_clock();
  if (m_lastNtEnumeration != 0 && now - m_lastNtEnumeration < kNtEnumerationSeconds) return 0;
  m_lastNtEnumeration = now;
  m_started.clear();
  for (int n = 0; n < kMaxNtPorts; ++n) {
    DeviceResourceBlock block{};
    if (!FindParallelPortResourcesNt(n, &block)) break;
    m_started.push_back(1);
  }
  return 0;
}

int CParallel::Enumerate() {
  if (PlatformValue() == kPlatform9x) return Enumerate9x();
  if (PlatformValue() == kPlatformNt) return EnumerateNt();
  return HCI_ERROR_PLATFORM;
}

int FindParallelPortResourcesNt(int n, DeviceResourceBlock* block) {
  if (block == nullptr) return 0;
  if (PlatformVersion().dwMajorVersion <= 4) {
    char value[64];
    std::snprintf(value, sizeof value, "\\Device\\ParallelPort%d.Raw", n);
    return ReadDeviceResources("HARDWARE\\RESOURCEMAP\\LOADED PARALLEL DRIVER RESOURCES\\Parport", value, block);
  }
  char name[128] = {};
  return FindPortResources("Parport", n, block, name, sizeof name);
}

DWORD CParallel::GetPortAddressField(int n) {
  if (Enumerate() != 0 || n < 0 || n >= static_cast<int>(m_started.size())) return 0;
  return m_started[static_cast<std::size_t>(n)];
}
