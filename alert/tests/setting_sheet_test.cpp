// The settings sheet and its Alert page on a frame in virtual time, opened
// as the tray program asks for it and driven from outside with the machine
// tool: tabs, the check list's boxes, the edit box, Apply, OK and Demo; the
// registry and the frame's next alerts follow what was applied.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "alert_dialog_ids.h"
#include "alert_settings.h"
#include "local_alerts.h"
#include "dmi_service.h"
#include "main_frame.h"
#include "program_globals.h"
#include "scripted_library.h"
#include "setting_sheet.h"
#include "test_machine.h"
#include "while_pumping.h"
#include "../../platform/outside/tests/snmp_test_support.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

std::string Shell(const std::string& command) { return testing_machine::Output(command); }

std::string Handle(HWND hwnd) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hwnd)));
  return text;
}

class CQuietFrame : public CMainFrame {
 public:
  BOOL IsFamilySupported(int) override { return FALSE; }
};

// Every family present but the monitor.
class CNoMonitor : public CPresenceProbes {
 public:
  BOOL IsCpuThermalSupported() override { return TRUE; }
  BOOL IsIdeDfpSupported() override { return TRUE; }
  BOOL IsScsiDfpSupported() override { return TRUE; }
  BOOL IsEccSupported() override { return TRUE; }
  BOOL IsCpuCrcSupported() override { return TRUE; }
  BOOL IsUltraAtaSupported() override { return TRUE; }
  BOOL IsBatterySupported() override { return TRUE; }
  BOOL IsPcCardSupported() override { return TRUE; }
};

struct Control {
  bool found = false, visible = false, enabled = false;
  std::string text, state;
};

class SettingSheet : public ::testing::Test {
 protected:
  explicit SettingSheet(bool portable_system = false, const std::string& language = "0x0409",
                        const std::string& personality = "windows98", bool snmp_agent = false, bool dmi = false)
      : portable(portable_system),
        machine(Options{.personality = personality,
                        .virtual_clock = true,
                        .snmp_agent = snmp_agent,
                        .dmi = dmi,
                        .overrides = "language: " + language}) {
    scripted::Bind();
    // The chassis kind says portable or not; the program asks once per
    // process (ctest runs each test in a process of its own).
    std::vector<uint8_t> security(249);
    security[44] = portable ? 2 : 1;
    scripted::Set(14, 0, security);
    std::vector<uint8_t> ide(118);
    scripted::Put<uint32_t>(ide, 17, 20480);
    scripted::Put<uint32_t>(ide, 21, 0x0C);
    ide[33] = 3;
    scripted::PutText(ide, 36, "DSK-0042");
    scripted::PutText(ide, 57, "2.10");
    scripted::PutText(ide, 66, "Varnel Disk 20GB");
    scripted::Set(5, 1, ide);
    CAlertParameters parameters;
    parameters.Open();
    parameters.SetEnableLocalAlertMsgFlag(0xFFFF);
    frame = new CQuietFrame;
    // The frame brings the detectors' probes; these stand in for them.
    SetPresenceProbes(&probes);
  }
  ~SettingSheet() override {
    if (frame != nullptr) frame->DestroyWindow();
    SetPresenceProbes(nullptr);
  }

  std::string Tool(const std::string& args) {
    return Shell(std::string(MACHINE_TOOL) + " --machine '" + machine.dir() + "' " + args);
  }
  // The tool from another thread while this one, the frame's, handles messages.
  std::string Do(const std::string& args) {
    return WhilePumping([&] { return Tool(args); }, Pump);
  }
  static void Pump(DWORD ms) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  HWND OpenSheet() {
    frame->SendMessage(g_uChangeSettingsMessage, 0, kChangeSettingsCode);
    return FindWindowA(nullptr, LoadAlertText(5000));
  }
  static HWND Page(HWND sheet) { return reinterpret_cast<HWND>(SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0)); }

  Control Read(HWND dialog, int id) {
    std::istringstream lines(Tool("dialog " + Handle(dialog)));
    std::string line, wanted = " id " + std::to_string(id) + " class ";
    Control c;
    while (std::getline(lines, line)) {
      if (line.find(wanted) == std::string::npos) continue;
      std::size_t at = line.find(" text \"") + 7, end = at;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      c.found = true;
      c.text = line.substr(at, end - at);
      std::istringstream rest(line.substr(end + 1));
      std::string shown, usable;
      rest >> shown >> usable;
      c.visible = shown == "visible";
      c.enabled = usable == "enabled";
      std::getline(rest, c.state);
      break;
    }
    return c;
  }
  static DWORD Flags() {
    CAlertParameters parameters;
    parameters.Open();
    DWORD bits = 0;
    parameters.GetEnableLocalAlertMsgFlag(&bits);
    return bits;
  }
  static CString Stored(LPCSTR value) {
    CAlertParameters parameters;
    parameters.Open();
    CString text;
    parameters.QueryString(value, text);
    return text;
  }
  void Send(DWORD type, DWORD a, DWORD c = 0) {
    LocalAlertInfo info{a, c, 0};
    frame->SendMessage(g_uLocalAlertMessage, type, reinterpret_cast<LPARAM>(&info));
  }

  bool portable = false;
  TestMachine machine;
  CNoMonitor probes;
  CQuietFrame* frame = nullptr;
};

TEST_F(SettingSheet, OpensOnTheVersionPageAndEachPageSetsTheTestButton) {
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(GetWindowLongA(sheet, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  EXPECT_EQ(GetParent(sheet), nullptr) << "a window of its own, without an owner";
  EXPECT_FALSE(Read(sheet, kTestButtonId).visible);
  EXPECT_TRUE(Read(sheet, IDOK).visible) << "OK, Cancel and Apply stay on the modeless sheet";
  // A second request brings the open sheet forward.
  EXPECT_EQ(OpenSheet(), sheet);

  struct Row {
    int tab;
    bool visible;
    std::string text;
  } rows[] = {{0, true, "Demo"}, {1, true, "Test"}, {2, false, ""}, {0, true, "Demo"}};
  for (const Row& row : rows) {
    EXPECT_EQ(Do("tab " + Handle(sheet) + " " + std::to_string(row.tab)), "chose tab " + std::to_string(row.tab) + "\n");
    Control button = Read(sheet, kTestButtonId);
    EXPECT_EQ(button.visible, row.visible) << row.tab;
    if (row.visible) {
      EXPECT_EQ(button.text, row.text) << row.tab;
    }
  }
  // Closing it lets the next request open a new one.
  Do("click " + Handle(sheet) + " 2");
  EXPECT_FALSE(IsWindow(sheet));
  HWND again = OpenSheet();
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(IsWindow(again));
}

TEST_F(SettingSheet, OpeningClearsTheBitsOfMissingFeaturesEvenWhenCancelled) {
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("click " + Handle(sheet) + " 2");
  // The monitor's two families and battery capacity, which no probe supports here.
  EXPECT_EQ(Flags(), 0xFFFFu & ~0x20u & ~0x40u & ~0x400u);
}

TEST_F(SettingSheet, AppliedChecksAndTextsReachTheRegistryAndTheNextAlerts) {
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("tab " + Handle(sheet) + " 0");
  HWND page = Page(sheet);
  ASSERT_NE(page, nullptr);
  Control list = Read(page, 1201);
  EXPECT_NE(list.state.find("list 9 item(s)"), std::string::npos) << list.state;
  // Each family as the page draws it: its name, its box, grey when the
  // machine lacks the feature (the monitor's two families here), the
  // selected one in the highlight's colours.
  EXPECT_NE(list.state.find(std::string("list 9 item(s) \"") + static_cast<const char*>(LoadAlertText(5100)) + "\",\"" +
                            static_cast<const char*>(LoadAlertText(5101)) + "\","),
            std::string::npos)
      << list.state;
  EXPECT_NE(list.state.find(" checks 1,1,1,1,0d,0d,1,1,1 colours FFFFFF,000000,000000,000000,808080,808080,000000,"
                            "000000,000000 fills 000080,FFFFFF,"),
            std::string::npos)
      << list.state;

  // The IDE family's text, typed in; the processor temperature's box cleared.
  EXPECT_EQ(Do("select " + Handle(page) + " 1201 1"), "selected item 1 of 1201\n");
  SetDlgItemTextA(page, 1203, "");
  EXPECT_EQ(Do("type " + Handle(page) + " 1203 'Call the help desk.'"), "typed 19 character(s) into 1203\n");
  EXPECT_EQ(Read(page, 1203).text, "Call the help desk.");
  EXPECT_EQ(Do("click " + Handle(page) + " 1201 0"), "clicked the check box of item 0 of 1201\n");
  EXPECT_NE(Read(page, 1201).state.find(" checks 0,1,"), std::string::npos) << "the box is drawn cleared";
  EXPECT_FALSE(Read(page, 1203).enabled) << "an unchecked family's text cannot be edited";
  EXPECT_EQ(Read(page, 1202).text, "");
  EXPECT_EQ(Flags() & 0x2, 0x2u) << "nothing is written before Apply";
  Control apply = Read(sheet, ID_APPLY_NOW);
  EXPECT_TRUE(apply.enabled);
  Do("click " + Handle(sheet) + " " + std::to_string(ID_APPLY_NOW));

  EXPECT_EQ(Flags() & 0x2, 0u);
  EXPECT_EQ(Stored("IDEDriveAlertMsg"), "Call the help desk.");
  EXPECT_EQ(Stored("CPUThermalAlertMsg"), DefaultRecommendedActions(3002, 3009)) << "every text is written";

  Send(4, 0);
  EXPECT_EQ(FindWindowA(nullptr, LoadAlertText(3000)), nullptr) << "the processor temperature is off";
  Send(1, IdeDriveValue(1, 0x0C), 1);
  HWND alert = FindWindowA(nullptr, LoadAlertText(3100));
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(Read(alert, IDC_ALERT_ACTIONS).text, "Call the help desk.");
  Do("click " + Handle(alert) + " 1");
  Do("click " + Handle(sheet) + " 1");
  EXPECT_FALSE(IsWindow(sheet));
}

TEST_F(SettingSheet, DemoShowsTheSelectedFamilysDialogWithThePagesText) {
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("tab " + Handle(sheet) + " 0");
  HWND page = Page(sheet);
  Do("select " + Handle(page) + " 1201 1");
  SetDlgItemTextA(page, 1203, "Not applied yet.");
  // The demonstration is modal: its dialog is answered while the press waits.
  std::string title = std::string(LoadAlertText(5220)) + " - " + static_cast<LPCSTR>(LoadAlertText(3100));
  std::string actions, details;
  WhilePumping(
      [&] {
        Tool("click " + Handle(sheet) + " " + std::to_string(kTestButtonId));
        HWND demo = nullptr;
        for (int i = 0; i < 500 && demo == nullptr; ++i, Sleep(10)) demo = FindWindowA(nullptr, title.c_str());
        if (demo != nullptr) {
          actions = Read(demo, IDC_ALERT_ACTIONS).text;
          details = Read(demo, IDC_ALERT_DETAILS).text;
          Tool("click " + Handle(demo) + " 1");
        }
        return std::string();
      },
      Pump);
  EXPECT_EQ(actions, "Not applied yet.");
  EXPECT_NE(details.find("IDE MODEL"), std::string::npos) << details;
  EXPECT_TRUE(IsWindow(sheet)) << "the demonstration leaves the sheet open";
  Do("click " + Handle(sheet) + " 2");
}

TEST_F(SettingSheet, DisabledEditingLocksEveryControlAndApplyWritesNothing) {
  {
    CAlertRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kAlertParametersKey), ERROR_SUCCESS);
    DWORD one = 1;
    ASSERT_EQ(RegSetValueExA(key.m_hKey, "DisableAlertEdit", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), 0);
  }
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("tab " + Handle(sheet) + " 0");
  HWND page = Page(sheet);
  EXPECT_FALSE(Read(page, 1203).enabled);
  EXPECT_FALSE(Read(page, 1204).enabled);
  EXPECT_FALSE(Read(sheet, kTestButtonId).enabled);
  EXPECT_EQ(Do("click " + Handle(page) + " 1201 2"), "clicked the check box of item 2 of 1201\n");
  Do("click " + Handle(sheet) + " 1");
  EXPECT_EQ(Flags() & 0x8, 0x8u) << "a locked item does not toggle";
  EXPECT_EQ(Stored("IDEDriveAlertMsg"), "") << "a locked page writes no text";
}

// Pictures a person can look at: the sheet on each of its pages.
TEST_F(SettingSheet, APictureOfEachPage) {
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  for (int tab = 0; tab < 5; ++tab) {
    Do("tab " + Handle(sheet) + " " + std::to_string(tab));
    std::string png = std::string(SCREENSHOT_DIR) + "/settings_page_" + std::to_string(tab) + ".png";
    std::filesystem::remove(png);
    Tool("screenshot '" + png + "'");
    ASSERT_TRUE(std::filesystem::exists(png)) << tab;
    EXPECT_GT(std::filesystem::file_size(png), 5000u) << "a picture with the sheet on it";
  }
  // The pages that only tell: what they found.
  Do("tab " + Handle(sheet) + " 3");
  EXPECT_EQ(Read(Page(sheet), 1500).text, "Proactive backup software is not detected.");
  Do("tab " + Handle(sheet) + " 4");
  HWND version = Page(sheet);
  EXPECT_EQ(Read(version, 9004).text, "Lumora Management Agent");
  EXPECT_EQ(Read(version, 1600).text.rfind("Version", 0), 0u) << "no library installed";
  EXPECT_TRUE(Read(version, 9006).visible);
  EXPECT_NE(Read(version, 1601).state.find("bitmap 140 112x36"), std::string::npos) << Read(version, 1601).state;
  Do("click " + Handle(sheet) + " 2");
}

// The DMI page: what the probe found, once it has; the sheet closed while
// the probe runs leaves it to end alone.
class DmiSettingSheet : public SettingSheet {
 protected:
  DmiSettingSheet() : SettingSheet(false, "0x0409", "windows98", false, true) {
    g_hDmiResponseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // as the program's start makes it
  }
  ~DmiSettingSheet() override {
    CloseHandle(g_hDmiResponseEvent);
    g_hDmiResponseEvent = nullptr;
  }
  // The page's status, once the probe has written it (virtual time).
  std::string Status(HWND page) {
    for (int i = 0; i < 600 && GetWindowTextLengthA(GetDlgItem(page, 1400)) == 0; ++i) Pump(100);
    return Read(page, 1400).text;
  }
};

TEST_F(DmiSettingSheet, ShowsTheProviderAndTheMakersComponent) {
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, kDmiProviderReadyEvent);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  CloseHandle(ready);
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("tab " + Handle(sheet) + " 2");
  HWND page = Page(sheet);
  EXPECT_EQ(Read(page, 9002).text, "DMI Service Provider Description:");
  EXPECT_EQ(Status(page), "DMI is active with Lumora Managment extensions.");
  EXPECT_EQ(Read(page, 1401).text, "DMI Service Provider 2.0 for Win32");
  EXPECT_EQ(Read(page, 1402).text, "DMI 2.0");
  EXPECT_EQ(Read(page, 1403).text, "Note: For information on how to change DMI status, click the Help button");
  EXPECT_FALSE(Read(sheet, kTestButtonId).visible);
  Do("click " + Handle(sheet) + " 2");
}

TEST_F(DmiSettingSheet, ClosedWhileTheProbeRunsWritesNothingAfterwards) {
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("tab " + Handle(sheet) + " 2");
  Do("click " + Handle(sheet) + " 2");  // at once: the probe is still at work
  EXPECT_FALSE(IsWindow(sheet));
  // The probe ends alone; what it found goes nowhere.
  for (int i = 0; i < 100; ++i) Pump(100);
}

TEST_F(SettingSheet, TheDmiPageOfAMachineWithoutTheLayerSaysSo) {
  g_hDmiResponseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("tab " + Handle(sheet) + " 2");
  HWND page = Page(sheet);
  for (int i = 0; i < 600 && GetWindowTextLengthA(GetDlgItem(page, 1400)) == 0; ++i) Pump(100);
  EXPECT_EQ(Read(page, 1400).text, "DMI is not active.");
  EXPECT_EQ(Read(page, 1401).text, "");
  Do("click " + Handle(sheet) + " 2");
  CloseHandle(g_hDmiResponseEvent);
  g_hDmiResponseEvent = nullptr;
}

class GermanSettingSheet : public SettingSheet {
 protected:
  GermanSettingSheet() : SettingSheet(false, "0x0407") {}
};

// The sheet of a German machine speaks German, its check list too, and is
// pictured so.
TEST_F(GermanSettingSheet, TheAlertPageIsInGerman) {
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_NE(Tool("dialog " + Handle(sheet)).find("\"Eigenschaften der Warnungen\""), std::string::npos);
  Do("tab " + Handle(sheet) + " 0");
  std::string state = Read(Page(sheet), 1201).state;
  EXPECT_NE(state.find("\"Warnung zur Systemtemperatur\",\"Warnung zu IDE-Laufwerken\","), std::string::npos) << state;
  std::string png = std::string(SCREENSHOT_DIR) + "/settings_page_0_de.png";
  std::filesystem::remove(png);
  Tool("screenshot '" + png + "'");
  EXPECT_TRUE(std::filesystem::exists(png));
  Do("click " + Handle(sheet) + " 2");
}

class PortableSettingSheet : public SettingSheet {
 protected:
  PortableSettingSheet() : SettingSheet(true) {}
};

TEST_F(PortableSettingSheet, ListsFifteenFamiliesAndCutsATextLongerThanItKeeps) {
  {
    CAlertParameters parameters;
    parameters.Open();
    parameters.SetString("PcCardCriticalAlertMsg", std::string(kMaxRecommendedActions + 900, 'x').c_str());
  }
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  Do("tab " + Handle(sheet) + " 0");
  HWND page = Page(sheet);
  EXPECT_NE(Read(page, 1201).state.find("list 15 item(s)"), std::string::npos);
  EXPECT_EQ(Do("select " + Handle(page) + " 1201 14"), "selected item 14 of 1201\n");
  EXPECT_EQ(GetWindowTextLengthA(GetDlgItem(page, 1203)), kMaxRecommendedActions);
  Do("click " + Handle(sheet) + " 1");
  EXPECT_EQ(Stored("PcCardCriticalAlertMsg"), CString(std::string(kMaxRecommendedActions, 'x').c_str()));
  EXPECT_EQ(Stored("BatteryFailedAlertMsg"), DefaultRecommendedActions(4002, 4004));
}

}  // namespace

// The SNMP page on a machine whose SNMP agent runs with the extension agent.
class SnmpSettingSheet : public SettingSheet {
 protected:
  explicit SnmpSettingSheet(const std::string& personality = "windows98")
      : SettingSheet(false, "0x0409", personality, true) {
    GetTickCount();  // the machine starts, and with it the SNMP agent
    snmp_test::InstallExtensionAgent(machine);
    // The agent's App Paths entry, by which the program finds the extension agent.
    snmp_test::SetText("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Torvelin.exe", "Path",
                       "C:\\Program Files\\HwAgent");
  }
  static constexpr char kTraps[] = "System\\CurrentControlSet\\Services\\SNMP\\Parameters\\TrapConfiguration";
  // The values of a community's key, in order: "0=...,1=...".
  static std::string Values(const char* community) {
    HKEY key = nullptr;
    std::string path = std::string(kTraps) + "\\" + community;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "(none)";
    std::string out;
    for (DWORD i = 0;; ++i) {
      char name[64], data[2048];
      DWORD name_length = sizeof name, size = sizeof data;
      if (RegEnumValueA(key, i, name, &name_length, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) != 0) break;
      out += (out.empty() ? "" : ",") + std::string(name) + "=" + std::string(data, strnlen(data, size));
    }
    RegCloseKey(key);
    return out;
  }
  // The SNMP page, shown.
  HWND SnmpPage(HWND sheet) {
    Do("tab " + Handle(sheet) + " 1");
    return Page(sheet);
  }
  // A press that opens a modal window titled `title`, answered by `answer`
  // from a thread of its own while the press is still being handled.
  void PressAndAnswer(const std::string& press, const std::string& title, const std::function<void(HWND)>& answer) {
    std::atomic<int> done{0};
    std::thread presser([&] {
      Tool(press);
      ++done;
    });
    std::thread person([&] {
      HWND window = nullptr;
      // Looked for in the host's time: the machine's clock need not move meanwhile.
      for (int i = 0; i < 2000 && window == nullptr; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        window = FindWindowA(nullptr, title.c_str());
      answer(window);
      ++done;
    });
    while (done < 2) Pump(20);
    presser.join();
    person.join();
    Pump(0);
  }
  // The destination dialog of a press on the page's button `button`: what it
  // showed; `text` typed over it, and OK.
  std::string AnswerDestination(HWND page, int button, const std::string& caption, const std::string& text) {
    std::string shown = "(no dialog)";
    PressAndAnswer("click " + Handle(page) + " " + std::to_string(button), caption, [&](HWND dialog) {
      if (dialog == nullptr) return;
      shown = Read(dialog, 1700).text;
      SetDlgItemTextA(dialog, 1700, "");
      Tool("type " + Handle(dialog) + " 1700 '" + text + "'");
      Tool("click " + Handle(dialog) + " 1");
    });
    return shown;
  }
};

TEST_F(SnmpSettingSheet, ADestinationAddedUnderPublicGetsTheTestTrapAndGoesWhenRemoved) {
  snmp_test::TrapReceiver receiver;
  ASSERT_TRUE(receiver.running());
  ASSERT_NE(receiver.WaitFor("NET-SNMP version"), "") << receiver.seen();
  // Another community's destination, and one longer than the page's old
  // 200-byte limit: both survive the page's rewrite.
  std::string long_name(300, 'h');
  snmp_test::SetText((std::string(kTraps) + "\\admin").c_str(), "0", long_name + ".invalid");
  HWND sheet = OpenSheet();
  ASSERT_NE(sheet, nullptr);
  HWND page = SnmpPage(sheet);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Read(page, 1300).text, "SNMP is active with Lumora Managment extensions.");
  Control tree = Read(page, 1301);
  EXPECT_TRUE(tree.enabled);
  EXPECT_NE(tree.state.find("tree 3 item(s) \"public\",\"admin\",\"" + long_name + ".invalid\" levels 0,0,1"),
            std::string::npos)
      << tree.state;
  EXPECT_NE(tree.state.find(" images 131,131,132"), std::string::npos) << tree.state;
  EXPECT_TRUE(Read(sheet, kTestButtonId).enabled) << "a destination exists";

  // A destination under "public", through the Add dialog.
  EXPECT_EQ(Do("tree " + Handle(page) + " 1301 public"), "selected \"public\" of 1301\n");
  EXPECT_TRUE(Read(page, 1302).enabled);
  EXPECT_FALSE(Read(page, 1303).enabled) << "a community is not removed";
  std::string destination = "127.0.0.1:" + std::to_string(receiver.port());
  EXPECT_EQ(AnswerDestination(page, 1302, "Add Trap - public Community String", destination), "");
  tree = Read(page, 1301);
  EXPECT_NE(tree.state.find("\"public\",\"" + destination + "\",\"admin\""), std::string::npos) << tree.state;
  EXPECT_NE(tree.state.find(" selected 1"), std::string::npos) << tree.state;
  EXPECT_EQ(Values("public"), "(none)") << "nothing is written before Apply";

  // Apply writes the whole key and restarts the agent; the test trap then reaches the receiver.
  Do("click " + Handle(sheet) + " " + std::to_string(ID_APPLY_NOW));
  EXPECT_EQ(Values("public"), "0=" + destination);
  EXPECT_EQ(Values("admin"), "0=" + long_name + ".invalid");
  ASSERT_TRUE(snmp_test::WaitUntilAgentServes());
  std::string confirmed;
  PressAndAnswer("click " + Handle(sheet) + " " + std::to_string(kTestButtonId), "Simulate Test Trap", [&](HWND box) {
    if (box == nullptr) return;
    confirmed = Tool("dialog " + Handle(box));
    Tool("click " + Handle(box) + " 1");
  });
  EXPECT_NE(confirmed.find("The trap has been sent successfully."), std::string::npos) << confirmed;
  std::string trap = receiver.WaitFor("|.1|");
  ASSERT_NE(trap, "") << receiver.seen() << snmp_test::MachineLog(machine);
  EXPECT_NE(trap.find("community public"), std::string::npos) << trap;
  EXPECT_NE(trap.find("|.1.3.6.1.4.1.49152.1|6|.1|"), std::string::npos) << trap;
  EXPECT_NE(trap.find(".1.3.6.1.4.1.49152.1.3.0 = STRING: \"This is a test trap.\""), std::string::npos) << trap;

  // Removed and applied: the value is gone; the other community is left.
  EXPECT_EQ(Do("tree " + Handle(page) + " 1301 public/" + destination), "selected \"public/" + destination + "\" of 1301\n");
  EXPECT_TRUE(Read(page, 1303).enabled);
  Do("click " + Handle(page) + " 1303");
  Do("click " + Handle(sheet) + " 1");
  EXPECT_FALSE(IsWindow(sheet));
  EXPECT_EQ(Values("public"), "");
  EXPECT_EQ(Values("admin"), "0=" + long_name + ".invalid");
}

TEST_F(SnmpSettingSheet, OnlyPublicTakesNewDestinationsButOthersAreRenamedInPlace) {
  snmp_test::SetText((std::string(kTraps) + "\\Public").c_str(), "0", "10.0.0.1");
  snmp_test::SetText((std::string(kTraps) + "\\admin").c_str(), "0", "10.0.0.2");
  HWND sheet = OpenSheet();
  HWND page = SnmpPage(sheet);
  Control tree = Read(page, 1301);
  EXPECT_NE(tree.state.find("tree 4 item(s) \"Public\",\"10.0.0.1\",\"admin\",\"10.0.0.2\""), std::string::npos)
      << "no second public: " << tree.state;
  struct Row {
    const char* path;
    bool add, remove_edit;
  } rows[] = {{"Public", true, false}, {"Public/10.0.0.1", true, true}, {"admin", false, false}, {"admin/10.0.0.2", false, false}};
  for (const Row& row : rows) {
    Do(std::string("tree ") + Handle(page) + " 1301 " + row.path);
    EXPECT_EQ(Read(page, 1302).enabled, row.add) << row.path;
    EXPECT_EQ(Read(page, 1303).enabled, row.remove_edit) << row.path;
    EXPECT_EQ(Read(page, 1304).enabled, row.remove_edit) << row.path;
  }
  // In place: a destination of another community, not a community with destinations.
  EXPECT_EQ(Do("tree " + Handle(page) + " 1301 admin/10.0.0.2 10.0.0.9"), "edited \"admin/10.0.0.2\" of 1301\n");
  EXPECT_NE(Do("tree " + Handle(page) + " 1301 admin renamed").find("cannot be edited"), std::string::npos);
  // Edit through the dialog, which shows the destination.
  Do("tree " + Handle(page) + " 1301 Public/10.0.0.1");
  EXPECT_EQ(AnswerDestination(page, 1304, "Edit Trap - Public Community String", "10.0.0.5"), "10.0.0.1");
  Do("click " + Handle(sheet) + " 1");
  EXPECT_EQ(Values("Public"), "0=10.0.0.5");
  EXPECT_EQ(Values("admin"), "0=10.0.0.9");
}

class NtSnmpSettingSheet : public SnmpSettingSheet {
 protected:
  NtSnmpSettingSheet() : SnmpSettingSheet("nt4") {}
};

// Without the administrator's mutex on NT the page only shows.
TEST_F(NtSnmpSettingSheet, AUserWhoIsNoAdministratorSeesThePageReadOnly) {
  snmp_test::SetText((std::string(kTraps) + "\\public").c_str(), "0", "10.0.0.1");
  snmp_test::RestartAgent(true);  // the service, now with the extension agent
  HWND sheet = OpenSheet();
  HWND page = SnmpPage(sheet);
  EXPECT_EQ(Read(page, 1300).text, "SNMP is active with Lumora Managment extensions.");
  EXPECT_TRUE(Read(page, 1301).enabled);
  for (int button : {1302, 1303, 1304}) EXPECT_FALSE(Read(page, button).enabled) << button;
  Do("tree " + Handle(page) + " 1301 public/10.0.0.1");
  for (int button : {1302, 1303, 1304}) EXPECT_FALSE(Read(page, button).enabled) << button;
  EXPECT_NE(Do("tree " + Handle(page) + " 1301 public/10.0.0.1 other").find("cannot be edited"), std::string::npos);
  EXPECT_FALSE(Read(sheet, kTestButtonId).enabled);
  std::string png = std::string(SCREENSHOT_DIR) + "/settings_page_snmp_nt.png";
  std::filesystem::remove(png);
  Tool("screenshot '" + png + "'");
  EXPECT_TRUE(std::filesystem::exists(png));
  Do("click " + Handle(sheet) + " 2");
  EXPECT_EQ(Values("public"), "0=10.0.0.1");
}
