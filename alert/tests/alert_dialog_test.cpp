// The alert dialog on a machine in virtual time, seen and answered from
// outside with `machine dialog` and `machine click` as a person would: the
// dialog of every alert type in three languages, OK and the guards, Print
// to the machine's printer, the PC Card countdown and its power-off, the
// Diagnostics page, and a picture of the drive-failure dialog.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <utime.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "about_dialog.h"
#include "alert_dialog.h"
#include "alert_dialog_ids.h"
#include "alert_settings.h"
#include "code_page_text.h"
#include "library_binding.h"
#include "local_alerts.h"
#include "main_frame.h"
#include "scripted_library.h"
#include "test_machine.h"
#include "while_pumping.h"
#include "vrnpccrd.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Resolves /proc/self/exe, so the folder is that of the running test binary whatever the current
// directory is. The fixture copies the PC Card library from there, so the library has to be built
// beside the tests.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

std::string Shell(const std::string& command) { return testing_machine::Output(command); }

// A frame whose poll threads find no family: only the alerts the test
// sends reach it.
class CQuietFrame : public CMainFrame {
 public:
  BOOL IsFamilySupported(int) override { return FALSE; }
};

// The devices the alerts name: an IDE drive (drive 1, C: and D:), a
// monitor on display 1, and cards in PC Card slots 0 and 1.
void ScriptAlertDevices() {
  scripted::Bind();
  std::vector<uint8_t> security(44);
  scripted::PutText(security, 27, "SN-4711");
  scripted::Set(14, 0, security);
  std::vector<uint8_t> ide(118);
  scripted::Put<uint32_t>(ide, 17, 20480);
  // Bits count drive letters from A:, so 0x0C is bit 2 and bit 3, C: and D:. The IDE alerts pass
  // the same mask in IdeDriveValue(1, 0x0C).
  scripted::Put<uint32_t>(ide, 21, 0x0C);
  ide[33] = 3;
  scripted::PutText(ide, 36, "DSK-0042");
  scripted::PutText(ide, 57, "2.10");
  scripted::PutText(ide, 66, "Varnel Disk 20GB");
  // Index 1 is the drive number the alerts carry. The model and serial number put in above are the
  // ones the print test looks for on the page.
  scripted::Set(5, 1, ide);
  std::vector<uint8_t> monitor(480);
  scripted::PutText(monitor, 260, "Panel 15");
  // Stored under display 1, which the monitor alerts name in their high word (1u << 16).
  scripted::Set(20, 1, monitor);
  for (uint32_t slot : {0u, 1u}) {
    std::vector<uint8_t> card(376);
    scripted::PutText(card, 0, "Varnel");
    scripted::PutText(card, 80, slot == 0 ? "Fax Modem" : "Network Card");
    scripted::Set(42, slot, card);
  }
}

// One control's line of `machine dialog`, split up.
struct Control {
  // Stays false when the tool lists no such control. The other fields then keep their defaults, so
  // a missing control reads as hidden, disabled and without text.
  bool found = false;
  std::string text;  // as the tool writes it: line feeds as \n
  bool visible = false;
  bool enabled = false;
  RECT rect{};
  std::string state;
};

// Writes a window handle as eight upper-case hex digits, the form the tool takes: 0x1A2C becomes
// 00001A2C. The tool's window list starts its lines with the same eight characters, which the
// failed-print test cuts out and hands back.
std::string Handle(HWND hwnd) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hwnd)));
  return text;
}

// A text as the tool writes it: in UTF-8, escaped.
std::string AsShown(const CString& text) {
  std::string out;
  // The dialog's texts are in the machine's ANSI code page, which follows its language, so the
  // conversion has to ask for it on each call.
  std::string utf8 = text::ToUtf8(static_cast<const char*>(text), GetACP());
  for (const char* at = utf8.c_str(); *at != '\0'; ++at) {
    if (*at == '\n') out += "\\n";
    else if (*at == '\r') out += "\\r";
    else if (*at == '"' || *at == '\\') out += std::string("\\") + *at;
    else out += *at;
  }
  return out;
}

// Drives the program's frame from both sides. Send hands an alert to the frame in this process,
// which opens the dialog on this thread; Read and the tool then look at that dialog from another
// process. Anything that presses a button needs this thread to handle messages meanwhile, so it
// goes through ToolWhilePumping. Time is the machine's virtual clock, read with GetTickCount.
class AlertDialogs : public ::testing::Test {
 protected:
  explicit AlertDialogs(const std::string& overrides = "", const char* personality = "windows98")
      : machine(Options{.personality = personality, .virtual_clock = true, .overrides = overrides}) {
    // The PC Card library in the system folder, where the program finds it.
    for (const char* system : {"/C/WINDOWS/SYSTEM", "/C/WINNT/system32"}) {
      std::string folder = machine.dir() + system;
      // Both system folders are made whatever the personality, so the same set-up serves the
      // Windows 98 and the NT machine.
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(BuildBin() + "/" + kPcCardLibraryName, folder + "/" + kPcCardLibraryName,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    ScriptAlertDevices();
    CAlertParameters parameters;
    parameters.Open();
    // Sets all sixteen low bits, so that no alert type is held back from showing its local
    // message. It is done before the frame is made and before a test sends an alert.
    parameters.SetEnableLocalAlertMsgFlag(0xFFFF);
    frame = new CQuietFrame;
  }
  ~AlertDialogs() override {
    // A test that destroys the frame itself must set the pointer to null, or the window would be
    // destroyed a second time here.
    if (frame != nullptr) frame->DestroyWindow();
  }

  // Blocks this thread until the tool ends and handles no messages in the meantime. That will do
  // for listing a dialog or taking a screenshot, but not for a click on a window this thread owns.
  std::string Tool(const std::string& args) {
    return Shell(std::string(MACHINE_TOOL) + " --machine '" + machine.dir() + "' " + args);
  }
  // Runs the tool from another thread while this one handles messages.
  std::string ToolWhilePumping(const std::string& args) {
    return WhilePumping([&] { return Tool(args); }, Pump);
  }
  static void Pump(DWORD ms) {
    // With no handles to wait for, this is a sleep of at most ms that ends early when a message
    // arrives. The loop below then empties the queue without waiting again.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      // A modeless dialog's keys, as the program's own loop hands them.
      HWND top = msg.hwnd;
      while (top != nullptr && (GetWindowLongA(top, GWL_STYLE) & WS_CHILD) != 0) top = GetParent(top);
      // IsDialogMessageA wants the dialog and not the focused control, hence the climb past child
      // windows above. It turns Escape into a cancel command, which the tests that post VK_ESCAPE
      // rely on. A message it has taken must not be dispatched again.
      if (top != nullptr && IsDialogMessageA(top, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  // Handles messages until `done` holds or `seconds` of the machine's
  // clock have passed.
  static bool PumpUntil(const std::function<bool()>& done, DWORD seconds) {
    // The unsigned difference of two tick counts stays right even when the counter wraps. The
    // condition is tested before the time, so one that already holds succeeds without pumping. A
    // wait can overrun by about one Pump step, half a second. A condition that never holds makes
    // this a plain wait that still handles messages.
    DWORD start = GetTickCount();
    while (!done()) {
      if (GetTickCount() - start > seconds * 1000) return false;
      Pump(500);
    }
    return true;
  }

  void Send(DWORD type, DWORD a, DWORD c = 0, DWORD d = 0) {
    // The record can live on the stack because SendMessage returns only after the frame has
    // handled it. For the same reason the tests can look for the dialog right after Send, without
    // pumping first.
    LocalAlertInfo info{a, c, d};
    frame->SendMessage(g_uLocalAlertMessage, type, reinterpret_cast<LPARAM>(&info));
  }
  // The visible alert dialog with this caption.
  static HWND Find(UINT title) { return FindWindowA(nullptr, LoadAlertText(title)); }
  // A processor-temperature alert's dialog, which every machine shows.
  HWND ShowProcessorAlert() {
    Send(4, 0);
    return Find(3000);
  }

  // The window line (id 0) or a control's line of the dialog.
  Control Read(HWND dialog, int id) {
    // Runs the tool afresh on each call, so the result is a snapshot; read again after anything
    // that may change the dialog.
    std::istringstream lines(Tool("dialog " + Handle(dialog)));
    std::string line;
    // The blanks and the word after the number make the match exact: looking for id 1 does not
    // stop at id 1103.
    std::string wanted = " id " + std::to_string(id) + " class ";
    Control c;
    while (std::getline(lines, line)) {
      if (line.find(wanted) == std::string::npos) continue;
      // Seven is the length of the marker itself, blank, text, blank and quote, so this is the
      // first character of the text.
      std::size_t at = line.find(" text \"") + 7;
      // The scan steps over two characters at a backslash, so an escaped quote does not end the
      // text: in a\"b" the end is the quote after b.
      std::size_t end = at;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      c.found = true;
      c.text = line.substr(at, end - at);
      // After the text come the words visible and enabled or their opposites, then perhaps rect
      // with four numbers joined by commas, such as 10,20,110,70. What is left of the line becomes
      // the state, for instance the edit styles or the progress range.
      std::istringstream rest(line.substr(end + 1));
      std::string shown, usable, word;
      rest >> shown >> usable;
      c.visible = shown == "visible";
      c.enabled = usable == "enabled";
      if (rest >> word && word == "rect") {
        rest >> word;
        std::sscanf(word.c_str(), "%ld,%ld,%ld,%ld", &c.rect.left, &c.rect.top, &c.rect.right, &c.rect.bottom);
      }
      std::getline(rest, c.state);
      break;
    }
    return c;
  }

  std::string MachineLog() {
    std::ifstream in(machine.dir() + "/machine.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // Moves on by one character after each match, so overlapping matches would count as well.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // Declared before the frame pointer and torn down after the destructor's body, so the machine is
  // still there while the frame's window is destroyed.
  TestMachine machine;
  CQuietFrame* frame = nullptr;
};

// ---- every alert type, in three languages --------------------------------------

struct AlertCase {
  const char* name;
  // The message's type and the three values of LocalAlertInfo, in the order Send takes them.
  DWORD type, a, c, d;
  UINT title;
  bool has_details;
};

// For the monitor rows the high word is the display and the low word the fault bits: 1u << 16 | 8
// is bit 3 on display 1. The drive, monitor and card rows name devices that ScriptAlertDevices has
// set up, except the SCSI drive, which goes by its packed address.
const AlertCase kAlertCases[] = {
    {"IDE drive", 1, IdeDriveValue(1, 0x0C), 1, 0, 3100, true},
    {"SCSI drive", 1, 0, 2, PackedScsiAddress(1, 0, 5, 0), 3100, true},
    {"processor temperature", 4, 0, 0, 0, 3000, false},
    {"memory error", 8, 2, 0, 0, 3200, true},
    {"monitor temperature", 10, 1u << 16, 0, 0, 3300, true},
    {"monitor fault", 11, 1u << 16 | 8, 0, 0, 3400, true},
    {"memory configuration", 12, 0x2, 0, 0, 3500, true},
    {"processor error", 15, 0, 0, 0, 3600, true},
    {"Ultra ATA", 16, IdeDriveValue(1, 0x0C), 0, 0, 3700, true},
    {"battery capacity", 18, 0, 0, 0, 3800, true},
    {"battery charge", 19, 0, 0, 0, 3900, true},
    {"battery failed", 20, 0, 0, 0, 4000, true},
    {"PC Card safe", 21, 1, 0, 0, 8000, true},
    {"PC Card warning", 22, 1, 0, 0, 8010, true},
    {"PC Card critical", 23, 1, 0, 0, 8020, true},
};

// What the dialog was given, kept from the alert's last-alert values.
AlertDialogTexts LastAlert() {
  // Reads the values back from the settings the program wrote. They belong to the latest alert, so
  // call this after the Send in question and before the next one.
  CAlertParameters parameters;
  parameters.Open();
  AlertDialogTexts texts;
  parameters.QueryString("AlertTitle", texts.title);
  parameters.QueryString("AlertMsg", texts.message);
  parameters.QueryString("AlertRecommendSteps", texts.actions);
  parameters.QueryString("AlertAssetInfo", texts.details);
  return texts;
}

class AlertDialogsIn : public AlertDialogs, public ::testing::WithParamInterface<const char*> {
 protected:
  // GetParam is a static member, so it can be used here although the parameter base is constructed
  // only after the fixture. The result is a line of machine settings such as language: 0x0407.
  AlertDialogsIn() : AlertDialogs(std::string("language: ") + GetParam()) {}
};

TEST_P(AlertDialogsIn, EachAlertTypeShowsItsTextsInTheDialog) {
  for (const AlertCase& row : kAlertCases) {
    SCOPED_TRACE(row.name);
    Send(row.type, row.a, row.c, row.d);
    HWND dialog = Find(row.title);
    ASSERT_NE(dialog, nullptr);
    AlertDialogTexts texts = LastAlert();
    EXPECT_STREQ(texts.title, LoadAlertText(row.title));
    EXPECT_EQ(Read(dialog, 0).text, AsShown(texts.title));
    Control message = Read(dialog, IDC_ALERT_MESSAGE);
    EXPECT_TRUE(message.visible);
    EXPECT_EQ(message.text, AsShown(texts.message));
    EXPECT_FALSE(texts.message.IsEmpty());
    Control actions = Read(dialog, IDC_ALERT_ACTIONS);
    EXPECT_EQ(actions.text, AsShown(texts.actions));
    EXPECT_NE(actions.state.find("edit multiline readonly"), std::string::npos) << actions.state;
    Control details = Read(dialog, IDC_ALERT_DETAILS);
    EXPECT_EQ(details.text, AsShown(texts.details));
    EXPECT_EQ(details.visible, row.has_details);
    // Ties the stored text to the table as the line above ties the control: an alert without
    // details must have both an empty text and a hidden field.
    EXPECT_EQ(texts.details.IsEmpty(), !row.has_details);
    EXPECT_EQ(Read(dialog, IDC_ALERT_PRINT).text, AsShown(LoadAlertText(IDS_ALERT_PRINT)));
    EXPECT_EQ(Read(dialog, IDC_ALERT_DIAGNOSTICS).text, AsShown(LoadAlertText(IDS_ALERT_DIAGNOSTICS)));
    // Among the rows only type 23, the critical PC Card temperature, counts down.
    EXPECT_EQ(Read(dialog, IDC_ALERT_COUNTDOWN).visible, row.type == 23);
    EXPECT_NE(GetWindowLongA(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST, 0) << "stays on top";
    // Button 1 is OK. Each dialog must be gone before the next row, because the IDE and SCSI rows
    // share caption 3100 and Find would otherwise return the old window.
    ToolWhilePumping("click " + Handle(dialog) + " 1");
    EXPECT_FALSE(IsWindow(dialog));
  }
}

// US English, German and French.
INSTANTIATE_TEST_SUITE_P(Languages, AlertDialogsIn, ::testing::Values("0x0409", "0x0407", "0x040C"));

// ---- OK and the guards ------------------------------------------------------------

TEST_F(AlertDialogs, OkReleasesTheGuardSoTheNextAlertOpensANewDialog) {
  Send(8, 2);
  HWND first = Find(3200);
  ASSERT_NE(first, nullptr);
  // The guard word for memory errors has one bit for each value of a: a is 2 here, so bit 2 is set
  // and the word is 4. While the bit is set, a second alert with the same value opens no further
  // dialog.
  EXPECT_EQ(frame->m_dwGuards[3], 1u << 2);
  Send(8, 2);
  EXPECT_EQ(Find(3200), first) << "one dialog while it is open";
  EXPECT_EQ(ToolWhilePumping("click " + Handle(first) + " 1"), "pressed 1\n");
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(frame->m_dwGuards[3], 0u);
  Send(8, 2);
  HWND second = Find(3200);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);

  // A monitor fault: the frame keeps the dialog until it closes.
  Send(11, 1u << 16 | 8);
  HWND fault = Find(3400);
  ASSERT_NE(fault, nullptr);
  // The index is the display from the alert's high word, here 1.
  EXPECT_EQ(frame->m_pKind6Dialogs[1]->m_hWnd, fault);
  // A different fault on the same display reaches the dialog that is already open. Its details
  // then name both faults, the earlier one and this one.
  Send(11, 1u << 16 | 2);
  EXPECT_NE(Read(fault, IDC_ALERT_DETAILS).text.find("VTG, HDF"), std::string::npos);
  // Posted rather than sent, so that the key passes through Pump and IsDialogMessageA, as a real
  // key would.
  PostMessageA(fault, WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(fault); }, 5));
  // Closing has to clear both the kept pointer and the guard. A pointer left behind would refer to
  // a dialog that has gone, and a guard left set would keep the next alert from showing.
  EXPECT_EQ(frame->m_pKind6Dialogs[1], nullptr);
  EXPECT_EQ(frame->m_dwGuards[5], 0u);
}

// The frame goes with dialogs open: each dialog object is deleted once (by
// its window), and a countdown does not outlive its dialog.
TEST_F(AlertDialogs, DialogsOpenWhenTheFrameGoesAreDeletedOnceAndPowerNothingOff) {
  Send(11, 1u << 16 | 8);
  Send(23, 0);
  HWND fault = Find(3400), card = Find(8020);
  ASSERT_NE(fault, nullptr);
  ASSERT_NE(card, nullptr);
  frame->DestroyWindow();
  // The window is gone already; null keeps the fixture's destructor from destroying it again.
  frame = nullptr;
  EXPECT_FALSE(IsWindow(fault));
  EXPECT_FALSE(IsWindow(card));
  DWORD start = GetTickCount();
  // Waits 130 seconds of virtual time, ten more than the 120 second countdown, so a timer that had
  // outlived its dialog would have run out by now. The next check makes sure the clock really went
  // that far.
  PumpUntil([] { return false; }, 130);
  EXPECT_GE(GetTickCount() - start, 130000u);
  EXPECT_EQ(MachineLog().find("powered off by the PC Card library"), std::string::npos);
}

// ---- the About dialog ---------------------------------------------------------------

DWORD WINAPI InterfaceVersion(DWORD* version) {
  *version = 0x00050001;
  return 0;
}

// The frame's About command opens the modal dialog with the product, the
// library's interface version and the date of the program's own file; a
// person closes it with OK.
TEST_F(AlertDialogs, TheAboutCommandShowsTheVersionAndTheProgramFilesDate) {
  std::string program = machine.dir() + "/C/WINDOWS/Torvelin.exe";
  std::ofstream(program) << "program";
  // Noon leaves the calendar day the same under a time zone shift of less than twelve hours, so
  // the expected date does not hang on the zone.
  struct utimbuf times{921067200, 921067200};  // 1999-03-10 12:00 UTC
  ASSERT_EQ(::utime(program.c_str(), &times), 0);
  g_pfnCHCIGetVersion = InterfaceVersion;

  // Posted, because the dialog is modal: SendMessage would not return until it closed, and the
  // code that closes it is started only afterwards.
  frame->PostMessage(WM_COMMAND, ID_APP_ABOUT, 0);
  // The function runs on another thread while this one pumps, opens the dialog and stays in its
  // modal loop. The dialog is listed before the click, since afterwards there is nothing left to
  // list.
  std::string shown = WhilePumping(
      [&] {
        HWND about = nullptr;
        // At most 500 waits of 10 ms, five seconds of the host's clock. If the dialog never comes
        // the text stays empty and the checks below fail instead of the test hanging.
        for (int i = 0; i < 500 && about == nullptr; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          about = FindWindowA(nullptr, "About");
        }
        if (about == nullptr) return std::string();
        std::string listed = Tool("dialog " + Handle(about));
        Tool("click " + Handle(about) + " 1");
        return listed;
      },
      Pump);
  g_pfnCHCIGetVersion = nullptr;

  auto line = [](int id, LPCSTR text) {
    return "id " + std::to_string(id) + " class \"Static\" text \"" + std::string(text) + "\"";
  };
  EXPECT_NE(shown.find(line(9004, LoadAlertText(5412))), std::string::npos) << shown;
  EXPECT_NE(shown.find(line(9005, LoadAlertText(5413))), std::string::npos) << shown;
  // The high word of 0x00050001 is the 5 before the point, and the low word 1 is shown in two
  // digits as 01. Month and day carry no leading zero.
  EXPECT_NE(shown.find(line(1000, "Version  5.01,  3-10-1999")), std::string::npos) << shown;
  Pump(20);
  EXPECT_EQ(FindWindowA(nullptr, "About"), nullptr);
}

TEST_F(AlertDialogs, TheAboutVersionLeavesOutWhatItCannotHave) {
  // Without the library's version function there is no number to show, and no program file has
  // been placed by this test to give a date, so the word alone remains.
  g_pfnCHCIGetVersion = nullptr;
  EXPECT_STREQ(BuildAboutVersionText(), "Version");
}

// ---- details and layout -------------------------------------------------------------

TEST_F(AlertDialogs, TheDetailsLinesSetTheDialogsHeightAndALongTextIsCut) {
  // Calls ShowAlertDialog directly, so that the number of details lines and the kind can be varied
  // without a matching alert. Kind 13 is the one with the countdown. The expected sizes are worked
  // out from the template in dialog units and mapped with the dialog's own font.
  struct Case {
    const char* name;
    DWORD kind;
    int lines;
  } cases[] = {{"no details", 0, 0}, {"three lines", 0, 3}, {"countdown, no details", 13, 0},
               {"countdown, three lines", 13, 3}, {"far too many lines", 0, 200}};
  Control base_dialog, base_details;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string details;
    // Line feeds go between the lines and not after the last, so n lines hold n - 1 of them. The
    // check on the cut text counts on this.
    for (int i = 0; i < c.lines; ++i) details += (i > 0 ? "\n" : "") + std::string("Line ") + std::to_string(i + 1);
    AlertDialogTexts texts{"Layout", "A message.", "Recommended actions:\r\n\r\n", details.c_str()};
    CWnd* dialog = ShowAlertDialog(frame, texts, c.kind, 0);
    ASSERT_NE(dialog, nullptr);
    HWND hwnd = dialog->m_hWnd;
    Control window = Read(hwnd, 0);
    Control shown = Read(hwnd, IDC_ALERT_DETAILS);
    EXPECT_EQ(shown.visible, c.lines > 0);
    RECT template_rect{7, 135, 220, 143};
    MapDialogRect(hwnd, &template_rect);
    int h = template_rect.bottom - template_rect.top;  // a line of the dialog font: 13 pixels
    int lines = std::min(c.lines, kMaxDetailsLines);
    if (c.lines > 0) {
      // One line's height for the field itself and one for each line of text: with 13 pixel lines,
      // three lines give 13 + 39 = 52.
      EXPECT_EQ(shown.rect.bottom - shown.rect.top, h + lines * h);
    }
    RECT progress{7, 159, 155, 167};
    MapDialogRect(hwnd, &progress);
    RECT full{0, 0, 302, 170};
    MapDialogRect(hwnd, &full);
    RECT client;
    GetClientRect(hwnd, &client);
    int expected = full.bottom + lines * h;
    // Without a countdown the dialog loses the progress bar and two text lines. With 13 pixel
    // lines the template's 170 units are 276 pixels, so no details gives 276 - 39 = 237, and three
    // lines bring it back to 276. With the countdown and three lines it is 315.
    if (c.kind != 13) expected -= (progress.bottom - progress.top) + 2 * h;
    EXPECT_EQ(client.bottom, expected);
    EXPECT_LE(window.rect.bottom, 768) << "on the screen";
    if (c.lines > kMaxDetailsLines) {
      // The tool writes a line feed as a backslash and an n, so that pair is what is counted. 200
      // lines are cut to kMaxDetailsLines, which leaves one break fewer than lines.
      EXPECT_EQ(Count(shown.text, "\\n"), kMaxDetailsLines - 1) << "cut";
    }
    dialog->SendMessage(WM_COMMAND, IDOK);
    EXPECT_FALSE(IsWindow(hwnd));
  }
}

// A Diagnostics text wider than its button widens the button and the dialog.
class DanishAlertDialogs : public AlertDialogs {
 protected:
  DanishAlertDialogs() : AlertDialogs("language: 0x0406") {}
};

TEST_F(DanishAlertDialogs, TheDiagnosticsButtonIsWidenedToItsText) {
  HWND dialog = ShowProcessorAlert();
  ASSERT_NE(dialog, nullptr);
  Control button = Read(dialog, IDC_ALERT_DIAGNOSTICS);
  ASSERT_EQ(button.text, "Diagnosticering...");
  // Measured as the dialog measures it: in the button's font.
  HWND diagnostics = GetDlgItem(dialog, IDC_ALERT_DIAGNOSTICS);
  HDC dc = GetDC(diagnostics);
  // A fresh device context has the system font, whose widths differ from the button's. The old
  // font is selected back before the context is released.
  HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageA(diagnostics, WM_GETFONT, 0, 0)));
  SIZE extent{};
  GetTextExtentPoint32A(dc, "Diagnosticering...", 18, &extent);
  SelectObject(dc, old);
  ReleaseDC(diagnostics, dc);
  RECT units{245, 95, 295, 109}, full{0, 0, 302, 170};
  MapDialogRect(dialog, &units);
  MapDialogRect(dialog, &full);
  // What the text needs beyond the template's 50 units. The check below it makes sure the text
  // really is too wide, as otherwise the test would prove nothing about widening.
  int wider = extent.cx - (units.right - units.left);
  ASSERT_GT(wider, 0);
  EXPECT_EQ(button.rect.right - button.rect.left, units.right - units.left + wider);
  RECT client;
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, full.right + wider);
  // 48 is MB_ICONEXCLAMATION.
  EXPECT_NE(MachineLog().find("MessageBeep 48"), std::string::npos) << "the exclamation beep";
}

// ---- printing -------------------------------------------------------------------------

TEST_F(AlertDialogs, PrintPutsTheFourTextsOnAPageOfTheMachinesPrinter) {
  Send(1, IdeDriveValue(1, 0x0C), 1);
  HWND dialog = Find(3100);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(Read(dialog, IDC_ALERT_PRINT).enabled) << "the machine has its printer";
  EXPECT_EQ(ToolWhilePumping("click " + Handle(dialog) + " " + std::to_string(IDC_ALERT_PRINT)), "pressed 1103\n");
  std::string pdf = machine.dir() + "/printer/0001.pdf";
  ASSERT_TRUE(std::filesystem::exists(pdf));
  std::string text = Shell(std::string(PDFTOTEXT) + " -layout '" + pdf + "' -");
  AlertDialogTexts texts = LastAlert();
  // The page breaks lines where it must: compare the words in order.
  auto words = [](const std::string& in) {
    std::string out;
    for (char ch : in) {
      bool blank = std::isspace(static_cast<unsigned char>(ch)) != 0;
      if (!blank) out += ch;
      else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    return out;
  };
  const std::string page = words(text);
  const std::string in_order[] = {words(static_cast<LPCSTR>(texts.title)), words(static_cast<LPCSTR>(texts.message)),
                                  "Recommended actions:", "Model: Varnel Disk 20GB", "Serial Number: DSK-0042"};
  // Each search starts where the last match ended, so the texts must be on the page in this order,
  // not merely be there.
  std::size_t at = 0;
  for (const std::string& expected : in_order) {
    std::size_t found = page.find(expected, at);
    ASSERT_NE(found, std::string::npos) << "\"" << expected << "\" after " << at << " in: " << page;
    at = found + expected.size();
  }
  EXPECT_NE(texts.message.Find("imminent failure"), -1) << "the drive alert's message";
  EXPECT_TRUE(IsWindow(dialog)) << "printing leaves the dialog open";
}

// Without its blanks and line ends: a page breaks lines where the script
// allows, which may be between any two characters.
std::string Unbroken(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t' && c != '\f') out += c;
  return out;
}

// A class of its own, so that these languages form a separate suite and do not also run the test
// of every alert type.
class AlertDialogsInScript : public AlertDialogsIn {};

// A drive alert in the scripts of the program's languages: the tool shows
// the dialog's texts in UTF-8 as the program has them, the printed page
// reads back as the same texts, and the picture is drawn.
TEST_P(AlertDialogsInScript, TheDialogsTextsShowAndPrintInTheirScript) {
  Send(1, IdeDriveValue(1, 0x0C), 1);
  HWND dialog = Find(3100);
  ASSERT_NE(dialog, nullptr);
  AlertDialogTexts texts = LastAlert();
  EXPECT_EQ(Read(dialog, 0).text, AsShown(texts.title));
  EXPECT_EQ(Read(dialog, IDC_ALERT_MESSAGE).text, AsShown(texts.message));
  EXPECT_EQ(Read(dialog, IDC_ALERT_ACTIONS).text, AsShown(texts.actions));
  EXPECT_EQ(Read(dialog, IDC_ALERT_DETAILS).text, AsShown(texts.details));
  EXPECT_EQ(ToolWhilePumping("click " + Handle(dialog) + " " + std::to_string(IDC_ALERT_PRINT)), "pressed 1103\n");
  std::string pdf = machine.dir() + "/printer/0001.pdf";
  ASSERT_TRUE(std::filesystem::exists(pdf));
  std::string page = Unbroken(Shell(std::string(PDFTOTEXT) + " '" + pdf + "' -"));
  for (const CString* part : {&texts.title, &texts.message, &texts.actions, &texts.details}) {
    // Converted from the code page but not escaped as in AsShown, because the page holds the plain
    // characters.
    std::string wanted = Unbroken(text::ToUtf8(static_cast<LPCSTR>(*part), GetACP()));
    EXPECT_NE(page.find(wanted), std::string::npos) << wanted << "\non the page:\n" << page;
  }
  std::string png = std::string(SCREENSHOT_DIR) + "/drive_failure_dialog_" + GetParam() + ".png";
  // A picture left by an earlier run would satisfy the check below, so it goes first.
  std::filesystem::remove(png);
  Tool("screenshot '" + png + "'");
  EXPECT_TRUE(std::filesystem::exists(png));
}

// Russian, Thai, Japanese, Korean, Chinese (simplified and traditional).
INSTANTIATE_TEST_SUITE_P(Scripts, AlertDialogsInScript,
                         ::testing::Values("0x0419", "0x041E", "0x0411", "0x0412", "0x0804", "0x0404"));

// A full printer folder: no file this process writes may grow past a few
// kilobytes (the machine's server is another process).
class FullFolder {
 public:
  FullFolder() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
    // the write fail with an error the program can handle, so this comes before the limit is
    // lowered.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Only the soft limit is lowered. The hard one stays as it was, so the destructor may raise
    // the soft limit again without special rights.
    limit.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FullFolder() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(AlertDialogs, APrintThatFailsLeavesNoPageAndTellsTheUser) {
  Send(1, IdeDriveValue(1, 0x0C), 1);
  HWND dialog = Find(3100);
  ASSERT_NE(dialog, nullptr);
  std::string caption = static_cast<LPCSTR>(LastAlert().title);
  // The user answers the message box when it comes. The wait is the
  // host's: a wait on the machine's virtual clock would be over before the
  // tool has even pressed Print.
  std::string answered;
  // The message box holds this test's main thread until it is answered, so the answer has to come
  // from a second thread. It watches the log for the box, up to 3000 times 20 ms or one minute,
  // then finds the window whose owner is the dialog and presses its button 1.
  std::thread user([&] {
    std::string shown = "MessageBox \"" + caption + "\": " + kPrintFailedText;
    for (int i = 0; i < 3000 && MachineLog().find(shown) == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The message box is the window the dialog owns.
    std::istringstream windows(Tool("windows"));
    std::string line;
    while (std::getline(windows, line))
      if (line.find(" owner " + Handle(dialog)) != std::string::npos) answered = Tool("click " + line.substr(0, 8) + " 1");
  });
  {
    // The block keeps the limit in force just while the print runs and lifts it before the checks.
    FullFolder full;
    ToolWhilePumping("click " + Handle(dialog) + " " + std::to_string(IDC_ALERT_PRINT));
  }
  // The join must come before answered is read, since the other thread writes it.
  user.join();
  EXPECT_EQ(answered, "pressed 1\n");
  EXPECT_NE(MachineLog().find("MessageBox \"" + caption + "\" answered 1"), std::string::npos) << MachineLog();
  EXPECT_FALSE(std::filesystem::exists(machine.dir() + "/printer/0001.pdf")) << "no truncated page";
  EXPECT_TRUE(IsWindow(dialog));
}

class AlertDialogsWithoutPrinter : public AlertDialogs {
 protected:
  AlertDialogsWithoutPrinter() : AlertDialogs("printer: false") {}
};

TEST_F(AlertDialogsWithoutPrinter, PrintIsDisabled) {
  HWND dialog = ShowProcessorAlert();
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(Read(dialog, IDC_ALERT_PRINT).enabled);
  // This machine has neither of the registry entries the button depends on; the Diagnostics test
  // below sets them.
  EXPECT_FALSE(Read(dialog, IDC_ALERT_DIAGNOSTICS).enabled) << "no web snap-ins";
}

// ---- the PC Card countdown ------------------------------------------------------------

class PcCardCountdown : public AlertDialogs {
 protected:
  PcCardCountdown()
      : AlertDialogs("pccard:\n"
                     "  - location: Left side, upper socket\n"
                     "    card: {manufacturer: Varnel, product: Fax Modem, thermal: 4}\n"
                     "  - location: Left side, lower socket\n"
                     "    card: {manufacturer: Varnel, product: Network Card, thermal: 4}\n",
                     // The library's own socket device logs every call it
                     // makes; on Windows 9x it asks the PC Card driver.
                     "nt4") {}
  // The socket number is part of the text, so counting each one shows which slot was switched off
  // as well as how often.
  static constexpr const char* kSlot0Off = "PC Card socket 0 powered off by the PC Card library";
  static constexpr const char* kSlot1Off = "PC Card socket 1 powered off by the PC Card library";
};

TEST_F(PcCardCountdown, ReachingZeroPowersOffTheAlertsSlotAndOkDoesAgain) {
  // Taken before the alert is sent, so the time measured covers the whole countdown.
  DWORD start = GetTickCount();
  Send(23, 1);
  HWND dialog = Find(8020);
  ASSERT_NE(dialog, nullptr);
  Control countdown = Read(dialog, IDC_ALERT_COUNTDOWN);
  EXPECT_TRUE(countdown.visible);
  EXPECT_EQ(countdown.text, AsShown(FormatAlertText(IDS_ALERT_COUNTDOWN, "d", 120)));
  EXPECT_NE(Read(dialog, IDC_ALERT_PROGRESS).state.find("progress 0 range 0..120"), std::string::npos);
  EXPECT_FALSE(Read(dialog, IDC_ALERT_RESULT).visible);

  ASSERT_TRUE(PumpUntil([&] { return GetTickCount() - start >= 60000; }, 70));
  Control half = Read(dialog, IDC_ALERT_COUNTDOWN);
  EXPECT_NE(half.text, countdown.text) << "counts down";
  EXPECT_EQ(MachineLog().find("powered off by the PC Card library"), std::string::npos);

  HWND result = GetDlgItem(dialog, IDC_ALERT_RESULT);
  // The result line becoming visible marks the end of the countdown. The window is asked directly,
  // which spares starting the tool at each step of the wait.
  ASSERT_TRUE(PumpUntil([&] { return IsWindowVisible(result) != FALSE; }, 70));
  DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 120000u);
  // Two seconds of room for the steps of the wait and the last tick.
  EXPECT_LT(took, 122000u);
  EXPECT_EQ(Read(dialog, IDC_ALERT_COUNTDOWN).text, AsShown(FormatAlertText(IDS_ALERT_COUNTDOWN, "d", 0)));
  EXPECT_FALSE(Read(dialog, IDC_ALERT_PROGRESS).visible);
  Control shown = Read(dialog, IDC_ALERT_RESULT);
  EXPECT_TRUE(shown.enabled);
  EXPECT_EQ(shown.text, AsShown(LoadAlertText(IDS_ALERT_POWERED_OFF)));
  std::string log = MachineLog();
  EXPECT_EQ(Count(log, kSlot1Off), 1) << log;
  EXPECT_EQ(Count(log, kSlot0Off), 0) << "only the slot the alert named";
  EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays open";

  ToolWhilePumping("click " + Handle(dialog) + " 1");
  EXPECT_FALSE(IsWindow(dialog));
  // One power-off came from the countdown and one from OK, both for slot 1.
  EXPECT_EQ(Count(MachineLog(), kSlot1Off), 2) << "OK powers the slot off again";
}

TEST_F(PcCardCountdown, CancelDuringTheCountdownPowersOffAtOnceAndNothingLater) {
  DWORD start = GetTickCount();
  Send(23, 0);
  HWND dialog = Find(8020);
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return GetTickCount() - start >= 10000; }, 20));
  PostMessageA(dialog, WM_KEYDOWN, VK_ESCAPE, 0);
  ASSERT_TRUE(PumpUntil([&] { return !IsWindow(dialog); }, 5));
  EXPECT_LT(GetTickCount() - start, 20000u);
  EXPECT_EQ(Count(MachineLog(), kSlot0Off), 1);
  // Long enough for the full 120 seconds to pass, so a second power-off by a countdown still
  // running would show in the log.
  PumpUntil([] { return false; }, 130);
  std::string log = MachineLog();
  EXPECT_EQ(Count(log, kSlot0Off), 1) << "no countdown after the dialog went";
  EXPECT_EQ(Count(log, kSlot1Off), 0);
}

TEST_F(PcCardCountdown, ASlotNumberBeyondAByteNamesNoSlot) {
  // The low byte of 0x100 is 0, so a number cut down to a byte would switch off slot 0. It has to
  // be refused as a whole.
  EXPECT_FALSE(PowerOffPcCard(0x100));
  EXPECT_FALSE(PowerOffPcCard(7)) << "no such socket";
  EXPECT_EQ(MachineLog().find("powered off by the PC Card library"), std::string::npos);
  // A valid slot at the end shows that the log does record a power-off here, which gives the empty
  // log above its meaning.
  EXPECT_TRUE(PowerOffPcCard(1));
  EXPECT_EQ(Count(MachineLog(), kSlot1Off), 1);
}

// ---- diagnostics ----------------------------------------------------------------------

class Diagnostics : public AlertDialogs {
 protected:
  Diagnostics() : AlertDialogs("browser: true") {}
  // Returns void because ASSERT_EQ leaves the function with a plain return. A failure ends this
  // helper but not the test that called it.
  static void SetUrl(const char* key_name, const char* url) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
    RegSetValueExA(key, "URL", 0, REG_SZ, reinterpret_cast<const BYTE*>(url), static_cast<DWORD>(std::strlen(url) + 1));
    RegCloseKey(key);
  }
};

TEST_F(Diagnostics, TheButtonNeedsBothWebSnapinsAndOpensThePageThroughTheAssociation) {
  constexpr const char* kAgent = "Software\\Varnel\\Varnel Web Snapin\\VrnDfwWebAgent";
  constexpr const char* kManagement = "Software\\Varnel\\Varnel Web Snapin\\VrnDmiWebMgmt";
  struct Case {
    const char* agent;
    const char* management;
    BOOL available;
  } cases[] = {{nullptr, nullptr, FALSE}, {"http://x/", nullptr, FALSE}, {"http://x/", "", FALSE},
               {"http://x/", "http://y/", TRUE}};
  // The registry is not cleared between rows, so they build on each other: nothing, the agent
  // alone, an empty management URL, then both. A null leaves the key untouched, and an empty URL
  // counts as none. The order matters, and the dialog below opens with both in place.
  for (const Case& c : cases) {
    if (c.agent != nullptr) SetUrl(kAgent, c.agent);
    if (c.management != nullptr) SetUrl(kManagement, c.management);
    EXPECT_EQ(IsDiagnosticsAvailable(), c.available);
  }
  HWND dialog = ShowProcessorAlert();
  ASSERT_NE(dialog, nullptr);
  ASSERT_TRUE(Read(dialog, IDC_ALERT_DIAGNOSTICS).enabled);
  ToolWhilePumping("click " + Handle(dialog) + " " + std::to_string(IDC_ALERT_DIAGNOSTICS));
  EXPECT_FALSE(IsWindow(dialog)) << "closes as OK does";
  EXPECT_EQ(frame->m_dwGuards[0], 0u);
  // The browser is opened apart from the click, so its log line is waited for, up to ten seconds
  // of the machine's clock.
  ASSERT_TRUE(PumpUntil([&] { return MachineLog().find("browser opens:") != std::string::npos; }, 10));
  EXPECT_NE(MachineLog().find(kDiagnosticsUrl), std::string::npos) << MachineLog();
}

// ---- a picture a person can look at --------------------------------------------------

TEST_F(AlertDialogs, APictureOfTheDriveFailureDialog) {
  Send(1, IdeDriveValue(1, 0x0C), 1);
  HWND dialog = Find(3100);
  ASSERT_NE(dialog, nullptr);
  std::string png = std::string(SCREENSHOT_DIR) + "/drive_failure_dialog.png";
  std::filesystem::remove(png);
  Tool("screenshot '" + png + "'");
  ASSERT_TRUE(std::filesystem::exists(png));
  std::ifstream in(png, std::ios::binary);
  char signature[8] = {};
  in.read(signature, sizeof signature);
  // A PNG file has these three letters in its second to fourth bytes.
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
  EXPECT_GT(std::filesystem::file_size(png), 5000u) << "a picture with the dialog on it";
}

}  // namespace
