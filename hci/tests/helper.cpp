// A process for the library's tests, one action per command line; it
// reports into the tests' shared mapping.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "device_change.h"
#include "kavrim.h"
#include "request.h"
#include "probe.h"

namespace {

TestProbe* g_probe = nullptr;
HANDLE g_entered = nullptr;

// Counts who is inside a request at once.
HciStatus Busy(const HciRecordWindow&, void*) {
  LONG inside = InterlockedIncrement(&g_probe->inside);
  LONG seen = g_probe->max_inside;
  while (inside > seen && InterlockedCompareExchange(&g_probe->max_inside, inside, seen) != seen)
    seen = g_probe->max_inside;
  Sleep(2);
  InterlockedIncrement(&g_probe->served);
  InterlockedDecrement(&g_probe->inside);
  return HCI_SUCCESS;
}

// Says it is inside and never comes back.
HciStatus Hang(const HciRecordWindow&, void*) {
  SetEvent(g_entered);
  Sleep(INFINITE);
  return HCI_SUCCESS;
}

// A get of a whole record through the library; the file holds the status
// (4 bytes) and the record.
int GetRecord(LONG class_number, DWORD length, const char* file) {
  auto request = reinterpret_cast<PFN_CHCIRequest>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("KAVRIM.DLL"), "CHCIRequest")));
  if (request == nullptr) return 106;
  std::string out(4 + length, '\0');
  DWORD status = request(HCI_OP_GET, class_number, 0, length, nullptr, out.data() + 4);
  std::memcpy(out.data(), &status, 4);
  HANDLE h = CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
            written == out.size();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok ? 0 : 108;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  std::string command = argv[1];
  auto arg = [&](int i) { return i < argc ? argv[i] : ""; };

  if (command == "serve") {  // COUNT READY GO: COUNT requests once GO is set
    g_probe = OpenTestProbe();
    if (g_probe == nullptr) return 102;
    RequestTable table(Busy);
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(3));
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, arg(4));
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);
    uint8_t buffer[4];
    for (long i = std::atol(arg(2)); i > 0; --i)
      if (HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer) != HCI_SUCCESS) return 103;
    return 0;
  }
  if (command == "hang") {  // ENTERED: enter a request and stay inside it
    g_entered = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(2));
    RequestTable table(Hang);
    uint8_t buffer[4];
    HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer);
    return 104;
  }
  if (command == "get-field") {  // COUNT READY GO: COUNT gets of the AC line byte from the library once GO is set
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(3));
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, arg(4));
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);
    auto request = reinterpret_cast<PFN_CHCIRequest>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("KAVRIM.DLL"), "CHCIRequest")));
    if (request == nullptr) return 106;
    for (long i = std::atol(arg(2)); i > 0; --i) {
      uint8_t ac_line = 0;
      request(HCI_OP_GET, HCI_CLASS_AC_LINE, 0, 1, nullptr, &ac_line);
    }
    return 0;
  }
  if (command == "get-record") {  // CLASS LENGTH FILE: the status and the record's first LENGTH bytes into FILE
    return GetRecord(std::atoi(arg(2)), static_cast<DWORD>(std::atol(arg(3))), arg(4));
  }
  if (command == "load") {  // LOADED RELEASE: load the library, say so, end once RELEASE is set
    HMODULE library = LoadLibraryA("KAVRIM.DLL");
    if (library == nullptr) return 106;
    HANDLE loaded = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(2));
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, arg(3));
    SetEvent(loaded);
    WaitForSingleObject(release, INFINITE);
    // The host lets the library go; it stays until the process ends.
    FreeLibrary(library);
    return GetModuleHandleA("KAVRIM.DLL") != nullptr ? 0 : 107;
  }
  if (command == "watch") {  // CHANGED QUIT: run the device-change thread until QUIT
    g_probe = OpenTestProbe();
    HANDLE changed = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(2));
    HANDLE quit = OpenEventA(SYNCHRONIZE, FALSE, arg(3));
    if (g_probe == nullptr || changed == nullptr || quit == nullptr) return 102;
    DeviceChangeThread watcher;
    if (!watcher.Start([&] {
          InterlockedIncrement(&g_probe->changes);
          SetEvent(changed);
        }))
      return 105;
    SetEvent(changed);  // running
    WaitForSingleObject(quit, INFINITE);
    return 0;
  }
  return 101;
}
