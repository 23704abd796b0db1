/*
 * Sets up a simulated Windows machine in a folder on disk and lets tests drive the event library
 * on it. The constructor copies built modules into the machine's C drive, registers the agent's
 * folder, waits for the provider and loads the client library. Load then binds the event library's
 * two entries, and must have answered 0 before Send is called. Results are read back afresh on
 * each call, from the registry for records and from the provider's database file for events and
 * groups.
 */
#include "dmi_machine.h"

#include <filesystem>

#include "database.h"

namespace dmi_testing {

namespace {

constexpr char kAgentFolder[] = "Program Files\\HwAgent";
constexpr char kAppPathsEntry[] = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\TORVELIN.EXE";

// The link is resolved to the running test program, so the built modules are found beside it
// whatever the working directory is.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

testing_machine::Options MachineOptions(const MachineSetup& setup) {
  testing_machine::Options options;
  options.personality = setup.personality;
  options.virtual_clock = true;
  options.user_is_admin = setup.user_is_admin;
  // The std::string in the first term makes the whole chain string concatenation, and each
  // conditional needs its parentheses because ?: binds looser than +. The default setup gives
  // "dmi: {installed: true, provider: true, busy: false, busy_registrations: 0}".
  options.overrides = "dmi: {installed: " + std::string(setup.layer ? "true" : "false") +
                      ", provider: " + (setup.provider ? "true" : "false") + ", busy: " + (setup.busy ? "true" : "false") +
                      ", busy_registrations: " + std::to_string(setup.busy_registrations) + "}";
  return options;
}

// The provider starts with the machine; it serves once its running mutex
// exists.
void WaitForProvider() {
  // At most 1000 waits of 10 ms, ten seconds in all; after that it returns without an error and
  // the test goes on.
  for (int i = 0; i < 1000; ++i) {
    if (HANDLE running = OpenMutexA(SYNCHRONIZE, FALSE, "DMISP running")) {
      CloseHandle(running);
      return;
    }
    Sleep(10);
  }
}

std::string SystemFolder(const std::string& personality) {
  return personality == "nt4" || personality == "windows2000" ? "WINNT\\system32" : "WINDOWS\\SYSTEM";
}

void SetText(HKEY root, const char* path, const char* name, const std::string& text) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) return;
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
  RegCloseKey(key);
}

// Answers null for a name or ordinal the module does not export, which callers test before
// calling.
template <class F>
F Entry(HMODULE module, LPCSTR name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

std::vector<LoggedValue> Logged(const std::vector<dmi_wire::Value>& values) {
  std::vector<LoggedValue> out;
  for (const dmi_wire::Value& v : values) out.push_back({v.attribute, v.type, v.number, v.text});
  return out;
}

}  // namespace

// machine_ is built first because each later step writes into its folder or calls its Windows
// functions.
DmiMachine::DmiMachine(const MachineSetup& setup) : machine_(MachineOptions(setup)) {
  const std::string system = SystemFolder(setup.personality);
  library_path_ = Install("MOSKELAR.DLL", kAgentFolder, "MOSKELAR.DLL");
  SetText(HKEY_LOCAL_MACHINE, kAppPathsEntry, "Path", std::string("C:\\") + kAgentFolder);
  // The part before the backslash: "WINNT\system32" gives "WINNT".
  const std::string windows = system.substr(0, system.find('\\'));
  if (setup.bios_driver) {
    const std::string folder = machine_.dir() + "/C/WINDOWS/SYSTEM";
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink(QUILBRAX_FILE, folder + "/QUILBRAX.VXD");
  }
  if (setup.hci_library != nullptr) {
    std::string hci = Install(setup.hci_library, setup.in_windows_folder ? windows : kAgentFolder, "KAVRIM.DLL");
    // Held for the test, so that what it was told and asked outlives each call's load.
    drives_ = LoadLibraryA(hci.c_str());
  }
  if (setup.slot_library != nullptr)
    Install(setup.slot_library, setup.in_windows_folder ? windows : system, "VRNCI.DLL");
  // Without a provider to start, the mutex would not appear and each such test would sit through
  // the whole wait.
  if (setup.layer && setup.provider) WaitForProvider();
  wcdmi_ = LoadLibraryA(("C:\\" + system + "\\WCDMI.DLL").c_str());
  allocations_ = Entry<PFN_DmiAllocationCount>(wcdmi_, "DmiAllocationCount");
  // One diskette drive of type 4 and one IDE drive at position 0, so IDE drive 0 is disk 2 and
  // SCSI disk 0 is disk 3.
  SetDrives({{4, 0}, 1});
}

DmiMachine::~DmiMachine() {
  if (library_ != nullptr) FreeLibrary(library_);
  if (drives_ != nullptr) FreeLibrary(drives_);
  if (wcdmi_ != nullptr) FreeLibrary(wcdmi_);
}

std::string DmiMachine::Install(const std::string& built, const std::string& windows_folder, const std::string& as) {
  std::string folder = machine_.dir() + "/C/" + windows_folder;
  for (char& ch : folder)
    if (ch == '\\') ch = '/';
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(BuildBin() + "/" + built, folder + "/" + as,
                             std::filesystem::copy_options::overwrite_existing);
  return "C:\\" + windows_folder + "\\" + as;
}

DWORD DmiMachine::Load() {
  library_ = LoadLibraryA(library_path_.c_str());
  // The error is read at once, before another call can replace it.
  if (library_ == nullptr) return GetLastError();
  send_ = Entry<PFN_SendDmiEvent>(library_, MAKEINTRESOURCEA(kOrdSendDmiEvent));
  get_version_ = Entry<PFN_GetDmiVersion>(library_, MAKEINTRESOURCEA(kOrdGetDmiVersion));
  return send_ != nullptr && get_version_ != nullptr ? 0 : ERROR_PROC_NOT_FOUND;
}

uint32_t DmiMachine::Allocations() const { return allocations_ != nullptr ? allocations_() : 0xFFFFFFFFu; }

// Indexed by family number, so element 0 stays empty.
std::array<std::optional<DmiEventRecord>, 9> DmiMachine::Records() const {
  std::array<std::optional<DmiEventRecord>, 9> records;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDmiEventKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return records;
  for (int family = 1; family <= 8; ++family) {
    const char name[] = {static_cast<char>('0' + family), '\0'};
    DmiEventRecord record{};
    DWORD size = sizeof record, type = 0;
    // A value of another type or size counts as absent. The size is set anew for each family
    // because the query overwrites it.
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&record), &size) == ERROR_SUCCESS &&
        type == REG_BINARY && size == sizeof record)
      records[family] = record;
  }
  RegCloseKey(key);
  return records;
}

// A database that cannot be opened gives the same empty list as one without events.
std::vector<LoggedEvent> DmiMachine::Events() const {
  dmisp::Database db;
  std::string error;
  std::vector<LoggedEvent> events;
  if (!db.OpenReadOnly(machine_.dir() + "/dmisp.db", error)) return events;
  for (const dmisp::Event& e : db.Events()) {
    LoggedEvent event{e.component, {}};
    for (const dmisp::EventRow& r : e.rows) event.rows.push_back({r.component, r.group, Logged(r.keys), Logged(r.values)});
    events.push_back(std::move(event));
  }
  return events;
}

uint32_t DmiMachine::GroupOfClass(const std::string& class_name) const {
  dmisp::Database db;
  std::string error;
  if (!db.OpenReadOnly(machine_.dir() + "/dmisp.db", error)) return 0;
  for (const dmisp::Component& c : db.Components())
    for (const dmisp::Group& g : db.Groups(c.id))
      if (g.class_name == class_name) return g.id;
  return 0;
}

void DmiMachine::SetDrives(const FakeDrives& drives) {
  if (drives_ == nullptr) return;
  if (auto set = Entry<PFN_FakeDrivesSet>(drives_, "FakeDrivesSet")) set(&drives);
}

FakeDriveRequests DmiMachine::DrivesAsked() const {
  FakeDriveRequests asked{};
  if (drives_ == nullptr) return asked;
  if (auto get = Entry<PFN_FakeDrivesAsked>(drives_, "FakeDrivesAsked")) get(&asked);
  return asked;
}

}  // namespace dmi_testing
