// The library's entry, its command thread and hidden window, and
// DmiCiInvoke, which queues a command block to that window.
#include <atomic>

#include "ci_framework.h"

namespace {

// How long the entry waits for the command thread to start or to end.
constexpr DWORD kStopWait = 5000;

HINSTANCE g_instance = nullptr;
HANDLE g_thread = nullptr;
DWORD g_thread_id = 0;
std::atomic<HWND> g_window{nullptr};
HANDLE g_started = nullptr;  // set once the thread has its window, or has none

LRESULT CALLBACK CiCommandWndProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CI_INVOKE:
      RunCiCommand(reinterpret_cast<CiCommandBlock*>(lparam));
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_DEVICECHANGE: {
      HANDLE mutex = CreateMutexA(nullptr, FALSE, kCiThreadDataMutex);
      if (mutex != nullptr) WaitForSingleObject(mutex, INFINITE);
      LRESULT result = DefWindowProcA(window, message, wparam, lparam);
      if (mutex != nullptr) {
        ReleaseMutex(mutex);
        CloseHandle(mutex);
      }
      return result;
    }
    default: return DefWindowProcA(window, message, wparam, lparam);
  }
}

DWORD WINAPI CiCommandThreadMain(LPVOID instance) {
  HWND window = CreateWindowExA(0, kCiWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                static_cast<HINSTANCE>(instance), nullptr);
  if (window == nullptr) {
    SetEvent(g_started);
    return 2;
  }
  g_window = window;
  SetEvent(g_started);
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
  g_window = nullptr;
  DestroyWindow(window);
  return 0;
}

}  // namespace

bool CiProcessAttach(HINSTANCE instance) {
  g_instance = instance;
  WNDCLASSA wc{};
  wc.lpfnWndProc = CiCommandWndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kCiWindowClass;
  if (RegisterClassA(&wc) == 0) return false;
  g_started = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  g_thread = CreateThread(nullptr, 0, CiCommandThreadMain, instance, 0, &g_thread_id);
  if (g_thread == nullptr) {
    g_thread_id = 0;
    UnregisterClassA(kCiWindowClass, instance);
    return false;
  }
  // Commands sent right after the load go to the window, in order, rather
  // than some at once on the sender's thread and the rest queued.
  if (g_started != nullptr) {
    WaitForSingleObject(g_started, kStopWait);
    CloseHandle(g_started);
    g_started = nullptr;
  }
  return true;
}

// At a FreeLibrary the command thread is let finish and the class goes with
// the library, so that no window of it outlives its code and a later load
// registers it again; at process end the thread is only told to quit.
void CiProcessDetach(bool process_ending) {
  if (g_thread_id != 0) PostThreadMessageA(g_thread_id, WM_QUIT, 0, 0);
  if (g_thread != nullptr) {
    if (!process_ending && WaitForSingleObject(g_thread, kStopWait) == WAIT_OBJECT_0)
      UnregisterClassA(kCiWindowClass, g_instance);
    CloseHandle(g_thread);
    g_thread = nullptr;
  }
  g_thread_id = 0;
}

extern "C" WIN32_EXPORT DWORD WINAPI DmiCiInvoke(CiCommandBlock* block) {
  // A block too short to hold its own fields is no command at all.
  if (block == nullptr || block->length < sizeof(CiCommandBlock)) return kCiUnknownCommand;
  HWND window = g_window;
  if (window != nullptr && PostMessageA(window, WM_CI_INVOKE, 0, reinterpret_cast<LPARAM>(block))) return 0;
  return RunCiCommand(block);
}
