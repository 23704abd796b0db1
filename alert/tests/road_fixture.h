// A machine that runs the installed agent as a user's machine does: `machine
// install` of the built deliverables, the machine started again so that the
// agent starts with it (RunServices on 9x, an automatic service on NT), the
// system's SNMP agent sending to a real snmptrapd on 127.0.0.1, the DMI
// provider installed, and another program's window that hears "HARDWARE
// ALERT".
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "alert_settings.h"
#include "dmi_service.h"
#include "protocol.h"
#include "snmp_test_support.h"
#include "test_machine.h"

namespace road_test {

struct Road {
  const char* name;
  const char* description;
  const char* personality;
  const char* language;
  bool virtual_clock = true;
  const char* dmi = "{installed: true}";  // the description's DMI layer
  const char* overrides = "";            // more top-level sections of the description
};

// The machine tool's output for `arguments` on the machine in `dir`.
inline std::string MachineTool(const std::string& dir, const std::string& arguments) {
  std::string command = std::string(MACHINE_TOOL) + " --machine " + dir + " " + arguments + " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// How often `needle` occurs in `text`.
inline std::size_t Count(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// The top-level windows titled `title`: the alert dialogs once they have
// windows of their own.
struct Titled {
  const char* title;
  int count;
};

inline BOOL CALLBACK CountTitled(HWND hwnd, LPARAM parameter) {
  auto* look = reinterpret_cast<Titled*>(parameter);
  char text[256] = {};
  GetWindowTextA(hwnd, text, sizeof text);
  if (std::strcmp(text, look->title) == 0) ++look->count;
  return TRUE;
}

inline int WindowsTitled(const char* title) {
  Titled look{title, 0};
  EnumWindows(CountTitled, reinterpret_cast<LPARAM>(&look));
  return look.count;
}

class AgentMachine {
 public:
  explicit AgentMachine(const Road& road) : road_(road) {}

  ~AgentMachine() {
    for (const PROCESS_INFORMATION& process : processes_) TerminateProcess(process.hProcess, 0);
    for (const PROCESS_INFORMATION& process : processes_) testing_machine::TestMachine::Finish(process);
  }

  // Everything up to the agent's frame and the listener; what is missing,
  // or "" when all is there.
  std::string Start() {
    if (!receiver.running() || receiver.WaitFor("NET-SNMP version") == "") return "no snmptrapd: " + receiver.seen();
    machine = std::make_unique<testing_machine::TestMachine>(
        testing_machine::Options{.personality = road_.personality,
                                 .virtual_clock = road_.virtual_clock,
                                 .snmp_agent = true,
                                 .overrides = std::string("dmi: ") + road_.dmi + "\nlanguage: " + road_.language + "\n" +
                                              road_.overrides,
                                 .description = road_.description});
    GetTickCount();  // the machine starts
    std::string installed = MachineTool(machine->dir(), "install");
    if (installed.find("TORVELIN.EXE") == std::string::npos) return "not installed: " + installed;
    snmp_test::SetText("SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration\\public", "1",
                       "127.0.0.1:" + std::to_string(receiver.port()));
    return Boot();
  }

  // The machine stopped and started again, the agent with it, and the
  // listener back; what is missing, or "".
  std::string Boot() {
    machine->Restart();
    GetTickCount();  // and boots again, the agent with it
    if (WaitForWindow("Torvelin") == nullptr) return "no agent: " + Log();
    if (!WaitForEvent(kDmiProviderReadyEvent, 60000)) return "no DMI provider";
    std::string title = "Hardware listener";
    // Made before the helper starts: it opens the event to set it.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "listener ready");
    processes_.push_back(machine->StartHelper("hear \"" + title + "\" \"listener ready\" \"HARDWARE ALERT\""));
    bool heard = WaitForSingleObject(ready, 10000) == WAIT_OBJECT_0;
    CloseHandle(ready);
    if (!heard || (listener = FindWindowA(nullptr, title.c_str())) == nullptr) return "no listener";
    return "";
  }

  static bool WaitForEvent(const char* name, DWORD ms) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, name);
    bool set = WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
    CloseHandle(event);
    return set;
  }

  bool Nt() const { return std::string(road_.personality) == "nt4"; }

  void Change(const std::string& device, const std::string& key, const std::string& value) {
    ASSERT_EQ(machine->ChangeDevice(device, key, value), "");
  }

  // The library's poll-now broadcast for the drives, as it posts it when a
  // drive's state changes.
  static void PollDrivesNow() {
    PostMessageA(HWND_BROADCAST, RegisterWindowMessageA("KAVRIM:  Device info requested"), 1, 0);
  }

  // A top-level window of the machine titled `title`, waited for.
  static HWND WaitForWindow(const char* title) {
    for (int i = 0; i < 600; ++i) {
      if (HWND window = FindWindowA(nullptr, title)) return window;
      Sleep(1000);
    }
    return nullptr;
  }

  std::string Log() const {
    std::ifstream in(machine->dir() + "/machine.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string ListenerTitle() const {
    char text[4096] = {};
    GetWindowTextA(listener, text, sizeof text);
    return text;
  }

  // The last local alert's texts as the program keeps them.
  static std::string LastAlert(const char* name) {
    HKEY key = nullptr;
    char text[4096] = {};
    DWORD size = sizeof text - 1;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAlertServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
    RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return text;
  }

  // The local alert shown: its dialog's window.
  static bool DialogShown(const std::string& title) { return FindWindowA(nullptr, title.c_str()) != nullptr; }

  std::string DmiEvents() const { return MachineTool(machine->dir(), "dmi events"); }
  std::string EventLog() const { return MachineTool(machine->dir(), "eventlog --source TORVELIN"); }

  snmp_test::TrapReceiver receiver;
  std::unique_ptr<testing_machine::TestMachine> machine;
  HWND listener = nullptr;

 private:
  Road road_;
  std::vector<PROCESS_INFORMATION> processes_;
};

// The trap of alert `type` with value `b`.
inline void ExpectTrap(AgentMachine& agent, DWORD type, DWORD b) {
  std::string trap = agent.receiver.WaitFor("|6|." + std::to_string(100 + type) + "|");
  ASSERT_NE(trap, "") << agent.receiver.seen() << agent.Log();
  EXPECT_NE(trap.find("community public"), std::string::npos) << trap;
  EXPECT_NE(trap.find("|.1.3.6.1.4.1.49152.1|6|"), std::string::npos) << trap;
  EXPECT_NE(trap.find(".1.3.6.1.4.1.49152.1.1.0 = INTEGER: " + std::to_string(type)), std::string::npos) << trap;
  EXPECT_NE(trap.find(".1.3.6.1.4.1.49152.1.2.0 = Gauge32: " + std::to_string(b)), std::string::npos) << trap;
}

}  // namespace road_test
