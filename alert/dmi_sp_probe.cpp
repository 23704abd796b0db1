/*
 * Finds out whether a DMI service provider is running, registers with it and searches its
 * components for a vendor's name. The constructor loads the API library, looks for the provider
 * and registers; HasVendorComponent walks the component list on request; the destructor
 * unregisters and unloads. These commands travel as blocks through Invoke, which turns the layer's
 * asynchronous answer into a wait on the global event that OnResponse sets. After a timeout,
 * memory the layer may still write is kept instead of freed, and no new walk starts.
 */
#include "dmi_sp_probe.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "app_path_library.h"
#include "program_globals.h"
#include "program_utilities.h"
#include "service_helper.h"

namespace {

constexpr std::uint32_t kRegisterBlockLength = 72;
constexpr std::uint32_t kListBlockLength = 80;
constexpr std::uint32_t kUnregisterBlockLength = 64;
// Seven 32-bit words, 28 bytes; the third word holds the offset of the component's name.
constexpr std::uint32_t kComponentEntrySize = 7 * 4;
constexpr int kRegisterTries = 10;

template <class F>
F Bind(HMODULE module, LPCSTR name) {
  // A missing export stays null through both casts, so callers can test the result.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Copies instead of dereferencing, because offsets supplied by the layer need not be aligned.
std::uint32_t Word(const std::uint8_t* at) {
  std::uint32_t v;
  std::memcpy(&v, at, 4);
  return v;
}

// A zeroed block of `length` bytes that always holds the whole command
// layout, so that the layer's writes (status, count, resume id) stay inside.
DmiMgmtCommand* NewBlock(std::uint32_t length, std::uint32_t command) {
  // The layer is told `length`, while the allocation may be larger.
  std::size_t size = length > sizeof(DmiMgmtCommand) ? length : sizeof(DmiMgmtCommand);
  auto* block = static_cast<DmiMgmtCommand*>(std::calloc(1, size));
  if (block == nullptr) return nullptr;
  block->level_check = kDmiLevelCheck;
  block->command = command;
  block->length = length;
  block->command_handle = 1;
  block->response = CDmiSpProbe::OnResponse;
  return block;
}

// Blocks and buffers whose answer never came: a late answer may still write
// them, so they stay for the life of the process.
void KeepForLateAnswer(void* memory) {
  static std::mutex lock;
  static auto* kept = new std::vector<void*>;  // never destroyed: the memory stays reachable
  if (memory == nullptr) return;
  std::lock_guard<std::mutex> hold(lock);
  kept->push_back(memory);
}

}  // namespace

void WINAPI CDmiSpProbe::OnResponse(DmiMgmtResponse*) {
  // Only signals; Invoke reads the outcome from the command block itself.
  if (g_hDmiResponseEvent != nullptr) SetEvent(g_hDmiResponseEvent);
}

CDmiSpProbe::CDmiSpProbe() {
  m_hDmiApi = LoadAppPathLibrary(kDmiProviderExecutable, kDmiApiLibrary);
  if (m_hDmiApi == nullptr) return;
  m_pfnDmiInvoke = Bind<PFN_DmiInvoke>(m_hDmiApi, "DmiInvoke");
  if (m_pfnDmiInvoke == nullptr) {
    FreeLibrary(m_hDmiApi);
    // A null module handle tells the destructor that there is nothing to unregister or unload.
    m_hDmiApi = nullptr;
    return;
  }
  m_bRunning = IsProviderRunning();
  if (m_bRunning) Register();
}

bool CDmiSpProbe::IsProviderRunning() {
  CProbeScope scope;
  if (scope.GetPlatformId() == VER_PLATFORM_WIN32_NT)
    return CServiceHelper(kAlertServiceName).IsServiceRunning(kDmiProviderService) || scope.IsProcessRunning("DMISP");
  return scope.IsProcessRunning("WIN32SL.EXE") || scope.IsProcessRunning("DMISP.EXE");
}

bool CDmiSpProbe::Invoke(DmiMgmtCommand* block) {
  // Without the event an answer could not be waited for, so the command is not sent at all.
  if (g_hDmiResponseEvent == nullptr) return false;
  // This flag describes the current call only, whereas m_bTimedOut stays set after any timeout and
  // decides what the destructor may free.
  m_bLastTimedOut = false;
  // This first status says whether the layer accepted the command; the command's own result
  // replaces it once the answer is in.
  m_nLastStatus = m_pfnDmiInvoke(block);
  if (m_nLastStatus != kDmiOk) return false;
  DWORD waited = WaitForSingleObject(g_hDmiResponseEvent, kDmiResponseWait);
  // Reset so that this answer's signal cannot satisfy the wait for the next command.
  ResetEvent(g_hDmiResponseEvent);
  if (waited != WAIT_OBJECT_0) {
    // A late answer may still write the block and its buffer: they are
    // kept from here on.
    m_bTimedOut = m_bLastTimedOut = true;
    return false;
  }
  m_nLastStatus = block->status;
  // True means that an answer came, not that the command succeeded; callers still check the
  // status.
  return true;
}

bool CDmiSpProbe::ReadCounted(const std::uint8_t* buffer, std::uint32_t length, std::uint32_t offset,
                              CString& text) const {
  // Text is stored as a 4-byte count followed by the characters. Checking offset first keeps the
  // subtraction from wrapping. With length 100 and offset 90, 10 bytes remain, 6 of them for text,
  // so a count of 7 is refused. On failure `text` is left as it was.
  if (offset > length || length - offset < 4) return false;
  std::uint32_t count = Word(buffer + offset);
  if (count > length - offset - 4) return false;
  text = CString(reinterpret_cast<const char*>(buffer + offset + 4), static_cast<int>(count));
  return true;
}

void CDmiSpProbe::Register() {
  m_pConfirm = static_cast<std::uint8_t*>(std::calloc(1, kDmiRegisterConfirmLength));
  DmiMgmtCommand* block = NewBlock(kRegisterBlockLength, kDmiCmdRegister);
  if (m_pConfirm == nullptr || block == nullptr) {
    // The confirm buffer, if it was allocated, is left to the destructor.
    std::free(block);
    return;
  }
  block->confirm_length = kDmiRegisterConfirmLength;
  block->confirm = m_pConfirm;
  block->request_count = 1;
  bool answered = Invoke(block);
  // A block that was answered or refused can be freed at once; one that timed out must outlive
  // this call.
  if (m_bLastTimedOut) KeepForLateAnswer(block);
  else std::free(block);
  if (!answered || m_nLastStatus != kDmiOk) return;
  m_nState = kDmiRegistered;
  // The confirm area begins with the offsets of the version and description texts, then the handle
  // that later commands must carry.
  m_nManagementHandle = Word(m_pConfirm + 8);
  // The version in the confirm area is used only when the second library gives none.
  if (!WcdmiVersion(m_strVersion))
    ReadCounted(m_pConfirm, kDmiRegisterConfirmLength, Word(m_pConfirm + 0), m_strVersion);
  ReadCounted(m_pConfirm, kDmiRegisterConfirmLength, Word(m_pConfirm + 4), m_strDescription);
}

bool CDmiSpProbe::WcdmiVersion(CString& text) {
  HMODULE wcdmi = LoadAppPathLibrary(kDmiProviderExecutable, kWcdmiLibrary);
  if (wcdmi == nullptr) return false;
  auto new_node = Bind<PFN_DmiNewNodeAddress>(wcdmi, "DmiNewNodeAddress");
  auto set_node = Bind<PFN_DmiSetDefaultNode>(wcdmi, "DmiSetDefaultNode");
  auto free_node = Bind<PFN_DmiFreeNodeAddress>(wcdmi, "DmiFreeNodeAddress");
  // Choosing the local node is optional: registration below is tried whether or not this works.
  if (new_node != nullptr && set_node != nullptr && free_node != nullptr) {
    std::uint32_t status = 0;
    DmiNodeAddress* node = new_node("", "local", "", 0, &status);
    if (node != nullptr && status == kDmiOk) {
      set_node(node, 0);
      free_node(node, 0, nullptr);
    }
  }
  bool got = false;
  auto reg = Bind<PFN_DmiRegister>(wcdmi, "DmiRegister");
  std::uint32_t handle = 0;
  bool registered = false;
  // Sleeps 100 ms after each refusal, so ten failures cost about a second. A missing DmiRegister
  // skips the loop.
  for (int i = 0; reg != nullptr && i < kRegisterTries && !registered; ++i) {
    registered = reg(&handle) == kDmiOk;
    if (!registered) Sleep(100);
  }
  if (registered) {
    auto get_version = Bind<PFN_DmiGetVersion>(wcdmi, "DmiGetVersion");
    auto free_string = Bind<PFN_DmiFreeString>(wcdmi, "DmiFreeString");
    auto free_types = Bind<PFN_DmiFreeFileTypeList>(wcdmi, "DmiFreeFileTypeList");
    DmiString* level = nullptr;
    DmiString* description = nullptr;
    DmiFileTypeList* types = nullptr;
    if (get_version != nullptr && get_version(handle, &level, &description, &types) == kDmiOk) {
      if (level != nullptr && level->text != nullptr) {
        // Copies the text before the layer's string is released below.
        text = CString(level->text, static_cast<int>(level->length));
        got = true;
      }
      if (free_string != nullptr) {
        // The strings came from the library, so its own free functions must release them, not
        // std::free.
        free_string(level, 0, nullptr);
        free_string(description, 0, nullptr);
      }
      if (free_types != nullptr) free_types(types, 0, nullptr);
    }
    // Must come before FreeLibrary, as the call runs inside that module.
    if (auto unreg = Bind<PFN_DmiUnregister>(wcdmi, "DmiUnregister")) unreg(handle);
  }
  FreeLibrary(wcdmi);
  return got;
}

void CDmiSpProbe::FillListBlock(std::uint32_t command, std::uint32_t component) {
  // Wiping the block keeps the last answer's status and count from being taken for the new one's.
  // It also erases the resume id, which is why `component` is passed in by value.
  std::memset(m_pListBlock, 0, kListBlockLength);
  auto* block = reinterpret_cast<DmiMgmtCommand*>(m_pListBlock);
  block->level_check = kDmiLevelCheck;
  block->command = command;
  block->length = kListBlockLength;
  block->management_handle = m_nManagementHandle;
  block->command_handle = 1;
  block->confirm_length = kDmiListConfirmLength;
  block->confirm = m_pListConfirm;
  block->request_count = 1;
  block->response = OnResponse;
  block->component = component;
}

DWORD CDmiSpProbe::HasVendorComponent() {
  // After a timeout the shared block and confirm area may still be written, so they are not reused
  // and the last known state is returned.
  if (m_nState == kDmiNotRegistered || m_bTimedOut) return m_nState;
  // Both areas are allocated once and reused by later walks.
  if (m_pListBlock == nullptr) m_pListBlock = static_cast<std::uint8_t*>(std::calloc(1, kListBlockLength));
  if (m_pListConfirm == nullptr) m_pListConfirm = static_cast<std::uint8_t*>(std::calloc(1, kDmiListConfirmSize));
  if (m_pListBlock == nullptr || m_pListConfirm == nullptr) return m_nState;
  auto* block = reinterpret_cast<DmiMgmtCommand*>(m_pListBlock);
  m_nResumeComponent = 1;  // every walk starts at the first component
  FillListBlock(kDmiCmdListComponents, m_nResumeComponent);
  if (!Invoke(block)) return m_nState;
  for (bool first = true;; first = false) {
    std::uint32_t count = block->returned_count;
    std::uint32_t status = block->status;
    if (status != kDmiOk && status != kDmiMoreData) break;
    // Entries past the confirm area are not the layer's to give.
    if (count > kDmiListConfirmLength / kComponentEntrySize) break;
    for (std::uint32_t i = 0; i < count; ++i) {
      CString name;
      // Entry 2 has its name offset at byte 2 * 28 + 8 = 64. A name that does not fit the confirm
      // area is skipped and the walk goes on.
      if (!ReadCounted(m_pListConfirm, kDmiListConfirmLength, Word(m_pListConfirm + i * kComponentEntrySize + 8),
                       name))
        continue;
      // Upper-casing makes the search ignore case; the vendor's name may stand anywhere in the
      // text.
      name.MakeUpper();
      if (std::strstr(static_cast<LPCSTR>(name), "VARNEL") != nullptr) {
        m_nState = kDmiVendorComponent;
        return m_nState;
      }
    }
    std::uint32_t previous = m_nResumeComponent;
    // The layer leaves the point to resume from in the block, and it must be saved before
    // FillListBlock clears it. From the second answer on it has to grow: 5 followed by 5 ends the
    // walk.
    m_nResumeComponent = block->component;
    // A walk that does not move on would never end.
    if (status != kDmiMoreData || count == 0 || (!first && m_nResumeComponent <= previous)) break;
    FillListBlock(kDmiCmdListNextComponents, m_nResumeComponent);
    if (!Invoke(block)) break;
  }
  // Without a match the state stays as it was, so a vendor component found by an earlier walk is
  // still reported.
  return m_nState;
}

CDmiSpProbe::~CDmiSpProbe() {
  // Unregistering needs the API library loaded, so it precedes FreeLibrary. A zero handle means
  // that registration gave nothing to undo.
  if (m_hDmiApi != nullptr && m_nManagementHandle != 0 && m_bRunning) {
    if (DmiMgmtCommand* block = NewBlock(kUnregisterBlockLength, kDmiCmdUnregister)) {
      block->management_handle = m_nManagementHandle;
      Invoke(block);
      if (m_bLastTimedOut) KeepForLateAnswer(block);
      else std::free(block);
    }
  }
  if (m_hDmiApi != nullptr) FreeLibrary(m_hDmiApi);
  // One timeout at any point, the unregister above included, is enough to keep all three buffers.
  if (m_bTimedOut) {
    KeepForLateAnswer(m_pConfirm);
    KeepForLateAnswer(m_pListBlock);
    KeepForLateAnswer(m_pListConfirm);
    return;
  }
  std::free(m_pConfirm);
  std::free(m_pListBlock);
  std::free(m_pListConfirm);
}
