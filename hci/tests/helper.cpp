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

// The file with the bytes: 0, or 108 when it could not be written whole.
int WriteWhole(const char* file, const std::string& out) {
  HANDLE h = CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  bool ok = h != INVALID_HANDLE_VALUE && WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr) &&
            written == out.size();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return ok ? 0 : 108;
}

// Gets of a whole record through the library; the file holds, per request,
// the status (4 bytes) and the record. Without keys one request with no key,
// else one per key 0..keys-1 (a DWORD key).
int GetRecord(LONG class_number, DWORD length, const char* file, DWORD keys = 0) {
  auto request = reinterpret_cast<PFN_CHCIRequest>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("KAVRIM.DLL"), "CHCIRequest")));
  if (request == nullptr) return 106;
  std::string out;
  for (DWORD key = 0; key < (keys == 0 ? 1 : keys); ++key) {
    std::string one(4 + length, '\0');
    DWORD copy = key;
    DWORD status = request(HCI_OP_GET, class_number, 0, length, keys == 0 ? nullptr : &copy, one.data() + 4);
    std::memcpy(one.data(), &status, 4);
    out += one;
  }
  return WriteWhole(file, out);
}

// Requests through the library, each "CLASS:OFFSET:LENGTH:KEY" with the key
// in hexadecimal bytes ("-" for none); the file holds, per request, the
// status (4 bytes) and LENGTH bytes of the buffer (filled with CCh first).
// Between them "sleep:SECONDS" waits and "signal:NAME" sets a named event;
// neither writes anything.
int Requests(const char* file, int count, char** specs) {
  auto request = reinterpret_cast<PFN_CHCIRequest>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("KAVRIM.DLL"), "CHCIRequest")));
  if (request == nullptr) return 106;
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string spec = specs[i];
    if (spec.rfind("sleep:", 0) == 0) {
      Sleep(static_cast<DWORD>(std::strtoul(spec.c_str() + 6, nullptr, 10) * 1000));
      continue;
    }
    if (spec.rfind("signal:", 0) == 0) {
      HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, spec.c_str() + 7);
      if (event == nullptr || !SetEvent(event)) return 110;
      CloseHandle(event);
      continue;
    }
    long fields[3] = {};
    std::size_t at = 0;
    for (long& f : fields) {
      const std::size_t colon = spec.find(':', at);
      if (colon == std::string::npos) return 109;
      f = std::strtol(spec.substr(at, colon - at).c_str(), nullptr, 0);
      at = colon + 1;
    }
    const std::string key_text = spec.substr(at);
    std::string key;
    for (std::size_t k = 0; key_text != "-" && k + 1 < key_text.size(); k += 2)
      key += static_cast<char>(std::strtol(key_text.substr(k, 2).c_str(), nullptr, 16));
    std::string one(4 + static_cast<std::size_t>(fields[2]), '\xCC');
    DWORD status = request(HCI_OP_GET, fields[0], static_cast<DWORD>(fields[1]), static_cast<DWORD>(fields[2]),
                           key_text == "-" ? nullptr : key.data(), one.data() + 4);
    std::memcpy(one.data(), &status, 4);
    out += one;
  }
  return WriteWhole(file, out);
}

// Class 11 from the restart on, each step with the key it rewrote, until a
// status other than 0 (or 300 steps); the file holds per step the status
// (4 bytes), the key (12) and the record (320).
int WalkPci(const char* file, DWORD skip) {
  auto request = reinterpret_cast<PFN_CHCIRequest>(
      reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("KAVRIM.DLL"), "CHCIRequest")));
  if (request == nullptr) return 106;
  unsigned char key[12] = {};
  key[3] = 1;  // restart
  std::memcpy(key + 7, &skip, 4);
  std::string out;
  for (int step = 0; step < 300; ++step) {
    std::string one(4 + 12 + 320, '\0');
    DWORD status = request(HCI_OP_GET, 11, 0, 320, key, one.data() + 16);
    std::memcpy(one.data(), &status, 4);
    std::memcpy(one.data() + 4, key, 12);
    out += one;
    if (status != 0) break;
    std::memset(key + 3, 0, 4);
  }
  return WriteWhole(file, out);
}

UINT g_device_info = 0;
LONG g_device_info_posts[16] = {};
HWND g_counter = nullptr;
HANDLE g_quit = nullptr;
constexpr UINT kCounted = WM_USER + 1;

LRESULT CALLBACK CountingProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == g_device_info && g_device_info != 0 && wparam < 16) ++g_device_info_posts[wparam];
  return DefWindowProcA(hwnd, message, wparam, lparam);
}

// Once QUIT is set, a message behind every post made before it.
DWORD WINAPI AwaitQuit(void*) {
  WaitForSingleObject(g_quit, INFINITE);
  PostMessageA(g_counter, kCounted, 0, 0);
  return 0;
}

// A top-level window that counts the library's device-info posts until
// QUIT is set; the exit code is the count of those with the reason.
int CountDeviceInfo(WPARAM reason, const char* ready_name, const char* quit_name) {
  g_device_info = RegisterWindowMessageA("KAVRIM:  Device info requested");
  WNDCLASSA wc{};
  wc.lpfnWndProc = CountingProc;
  wc.lpszClassName = "DeviceInfoCounter";
  if (RegisterClassA(&wc) == 0) return 200;
  g_counter = CreateWindowExA(0, "DeviceInfoCounter", "counter", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, ready_name);
  g_quit = OpenEventA(SYNCHRONIZE, FALSE, quit_name);
  if (g_counter == nullptr || ready == nullptr || g_quit == nullptr) return 201;
  HANDLE awaiting = CreateThread(nullptr, 0, AwaitQuit, nullptr, 0, nullptr);
  if (awaiting == nullptr) return 202;
  SetEvent(ready);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == kCounted) {
      // The other thread ended first, so the exit code is this one's.
      WaitForSingleObject(awaiting, INFINITE);
      return static_cast<int>(g_device_info_posts[reason & 15]);
    }
    DispatchMessageA(&msg);
  }
  return 203;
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
    if (ready == nullptr || go == nullptr) return 102;
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);
    uint8_t buffer[4];
    for (long i = std::atol(arg(2)); i > 0; --i)
      if (HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer) != HCI_SUCCESS) return 103;
    return 0;
  }
  if (command == "set-text") {  // CLASS OFFSET TEXT: a set of TEXT and its zero; the status is the exit code
    auto request = reinterpret_cast<PFN_CHCIRequest>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("KAVRIM.DLL"), "CHCIRequest")));
    if (request == nullptr) return 106;
    std::string text = arg(4);
    return static_cast<int>(request(HCI_OP_SET, std::atoi(arg(2)), static_cast<DWORD>(std::atol(arg(3))),
                                    static_cast<DWORD>(text.size() + 1), nullptr, text.data()));
  }
  if (command == "hang") {  // ENTERED: enter a request and stay inside it
    g_entered = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(2));
    if (g_entered == nullptr) return 102;
    RequestTable table(Hang);
    uint8_t buffer[4];
    HciRequestEntry(table.rows, HCI_OP_GET, 0, 0, 4, nullptr, buffer);
    return 104;
  }
  if (command == "get-field") {  // COUNT READY GO: COUNT gets of the AC line byte from the library once GO is set
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(3));
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, arg(4));
    if (ready == nullptr || go == nullptr) return 102;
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
  if (command == "await-ide-absent") {  // READY GO: drive 0 read, then read until it is gone once GO is set
    auto request = reinterpret_cast<PFN_CHCIRequest>(
        reinterpret_cast<void*>(GetProcAddress(LoadLibraryA("KAVRIM.DLL"), "CHCIRequest")));
    if (request == nullptr) return 106;
    uint32_t drive = 0;
    uint8_t record[118];
    if (request(HCI_OP_GET, HCI_CLASS_IDE_DRIVE, 0, sizeof record, &drive, record) != HCI_SUCCESS) return 110;
    HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(2));
    HANDLE go = OpenEventA(SYNCHRONIZE, FALSE, arg(3));
    if (ready == nullptr || go == nullptr) return 102;
    SetEvent(ready);
    WaitForSingleObject(go, INFINITE);
    for (int i = 0; i < 1000; ++i) {
      if (request(HCI_OP_GET, HCI_CLASS_IDE_DRIVE, 0, sizeof record, &drive, record) == HCI_ERROR_NOT_PRESENT) return 0;
      Sleep(10);
    }
    return 111;
  }
  if (command == "count-device-info") {  // REASON READY QUIT: the posts of REASON seen until QUIT
    return CountDeviceInfo(static_cast<WPARAM>(std::atoi(arg(2))), arg(3), arg(4));
  }
  if (command == "watch-ecc") {  // READY QUIT: load the library (as the alert program), count reason-5 posts
    if (LoadLibraryA("KAVRIM.DLL") == nullptr) return 106;
    return CountDeviceInfo(5, arg(2), arg(3));
  }
  if (command == "get-record") {  // CLASS LENGTH FILE: the status and the record's first LENGTH bytes into FILE
    return GetRecord(std::atoi(arg(2)), static_cast<DWORD>(std::atol(arg(3))), arg(4));
  }
  if (command == "get-keyed") {  // CLASS LENGTH FILE KEYS: as get-record, once per key 0..KEYS-1
    return GetRecord(std::atoi(arg(2)), static_cast<DWORD>(std::atol(arg(3))), arg(4),
                     static_cast<DWORD>(std::atol(arg(5))));
  }
  if (command == "pci-walk") {  // FILE SKIP: see WalkPci
    return WalkPci(arg(2), static_cast<DWORD>(std::strtoul(arg(3), nullptr, 0)));
  }
  if (command == "requests") {  // FILE SPEC...: see Requests
    return argc >= 3 ? Requests(argv[2], argc - 3, argv + 3) : 100;
  }
  if (command == "load") {  // LOADED RELEASE: load the library, say so, end once RELEASE is set
    HMODULE library = LoadLibraryA("KAVRIM.DLL");
    if (library == nullptr) return 106;
    HANDLE loaded = OpenEventA(EVENT_ALL_ACCESS, FALSE, arg(2));
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, arg(3));
    if (loaded == nullptr || release == nullptr) return 102;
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
