// The IDE drives (class 5) and the diskette drives (class 2) on the
// machines of machines/, on each personality's path, and the decoding the
// drive objects do.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "floppy.h"
#include "ide_drive.h"
#include "kavrim_app.h"
#include "probe.h"
#include "protocol.h"
#include "request.h"
#include "request_table.h"
#include "scsi.h"
#include "shared_state.h"
#include "started.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// ---- decoding ---------------------------------------------------------------------

struct Sector {
  uint8_t bytes[512] = {};
  void Word(int word, uint16_t value) {
    bytes[word * 2] = static_cast<uint8_t>(value);
    bytes[word * 2 + 1] = static_cast<uint8_t>(value >> 8);
  }
  void Text(int first_word, const char* text) {
    for (std::size_t i = 0; text[i] != 0; ++i) bytes[first_word * 2 + (i ^ 1)] = static_cast<uint8_t>(text[i]);
  }
  // SMART entry i: data (id, flags, value, worst) or threshold (id, threshold).
  void Entry(int i, uint8_t id, uint16_t flags, uint8_t value, uint8_t worst = 0) {
    uint8_t* e = &bytes[2 + 12 * i];
    e[0] = id;
    e[1] = static_cast<uint8_t>(flags);
    e[2] = static_cast<uint8_t>(flags >> 8);
    e[3] = value;
    e[4] = worst;
  }
  void Threshold(int i, uint8_t id, uint8_t threshold) {
    bytes[2 + 12 * i] = id;
    bytes[2 + 12 * i + 1] = threshold;
  }
};

TEST(SmartEvaluation, ThresholdsAndTheUltraAtaCrcCount) {
  struct Attr {
    uint8_t id;
    uint16_t flags;
    uint8_t value, worst;
  };
  struct Case {
    const char* what;
    std::vector<Attr> data;
    uint32_t status;
    uint8_t attribute, threshold, value;
  } cases[] = {
      {"a pre-failure attribute at its threshold", {{5, 0x33, 36, 36}}, 3, 5, 36, 36},
      {"value 100 worst 253 is never compared", {{1, 0x0F, 100, 253}}, 2, 0, 0, 0},
      {"199 at 190 without the pre-failure bit", {{199, 0x0A, 190, 190}}, 4, 199, 190, 190},
      {"a later pre-failure hit wins over 199", {{199, 0x0A, 150, 150}, {5, 0x33, 30, 30}}, 3, 5, 36, 30},
      {"199 at 100 is skipped", {{199, 0x0A, 100, 100}}, 2, 0, 0, 0},
      {"everything well", {{5, 0x33, 100, 100}, {199, 0x0A, 200, 200}}, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sector data, thresholds;
    for (std::size_t i = 0; i < c.data.size(); ++i)
      data.Entry(static_cast<int>(i), c.data[i].id, c.data[i].flags, c.data[i].value, c.data[i].worst);
    // The threshold table in another order than the data.
    thresholds.Threshold(0, 199, 0);
    thresholds.Threshold(1, 1, 6);
    thresholds.Threshold(2, 5, 36);
    SmartEvaluation e = EvaluateSmartAttributes(data.bytes, thresholds.bytes);
    EXPECT_EQ(+e.status, c.status);
    if (c.status == 2) continue;
    EXPECT_EQ(+e.attribute, c.attribute);
    EXPECT_EQ(+e.threshold, c.threshold);
    EXPECT_EQ(+e.value, c.value);
  }
}

TEST(IdentifyDecoding, CapacityInDecimalMegabytesTransferModeAndTexts) {
  struct Case {
    const char* what;
    uint16_t word86;
    uint64_t lba48;
    uint32_t lba28, current;
    uint32_t capacity_mb;
  } cases[] = {
      {"48-bit count over a smaller LBA28 count", 0x0400, 400000000, 268435455, 1000, 204800},
      {"LBA28", 0, 0, 19640880, 1000, 10056},
      {"words 57-58", 0, 0, 0, 2000000, 1024},
      {"CHS only: 1000 x 16 x 63", 0, 0, 0, 0, 516},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sector s;
    s.Word(1, 1000);
    s.Word(3, 16);
    s.Word(6, 63);
    s.Word(86, c.word86);
    for (int i = 0; i < 4; ++i) s.Word(100 + i, static_cast<uint16_t>(c.lba48 >> (16 * i)));
    s.Word(60, static_cast<uint16_t>(c.lba28));
    s.Word(61, static_cast<uint16_t>(c.lba28 >> 16));
    s.Word(57, static_cast<uint16_t>(c.current));
    s.Word(58, static_cast<uint16_t>(c.current >> 16));
    EXPECT_EQ(DecodeIdentify(s.bytes).capacity_mb, c.capacity_mb);
  }
  struct Mode {
    uint16_t word53, word88;
    uint8_t mode;
  } modes[] = {{0x0003, 0x041F, 3}, {0x0007, 0x001F, 5}, {0x0007, 0x041F, 6}, {0x0007, 0x0000, 3}};
  for (const Mode& m : modes) {
    Sector s;
    s.Word(53, m.word53);
    s.Word(88, m.word88);
    EXPECT_EQ(DecodeIdentify(s.bytes).transfer_mode, m.mode) << std::hex << m.word88;
  }
  Sector s;
  s.Text(27, "  PADDED MODEL   ");
  s.Text(10, "12345678901234567890");
  s.Word(0, 0x0080);
  IdentifyFacts f = DecodeIdentify(s.bytes);
  EXPECT_STREQ(f.model, "PADDED MODEL");
  EXPECT_STREQ(f.serial, "12345678901234567890");
  EXPECT_EQ(f.removable, 1u);
}

// ---- the machines ------------------------------------------------------------------

// ---- one drive object against scripted answers ----------------------------------

// An ATA drive whose SMART sectors the test gives; the other commands fail.
class ScriptedAtaDrive : public CIDEDrive {
 public:
  ScriptedAtaDrive() : CIDEDrive(0) { m_deviceType = 0; }
  int ReadSmartData(DRIVERSTATUS*, uint8_t (&data)[512]) override {
    std::memcpy(data, smart.bytes, 512);
    return 1;
  }
  int ReadSmartThresholds(DRIVERSTATUS*, uint8_t (&data)[512]) override {
    std::memcpy(data, thresholds.bytes, 512);
    return 1;
  }
  HciIdeDriveInfo Record() {
    HciIdeDriveInfo r{};
    EXPECT_EQ(FillRecord({reinterpret_cast<uint8_t*>(&r), 0, sizeof r}), HCI_SUCCESS);
    return r;
  }
  Sector smart, thresholds;
};

// A drive that has only ever answered SMART data of 512 zero bytes is not
// monitored and does not count as reading SMART; once it answered data it
// keeps counting as SMART-capable.
TEST(SmartReading, ZeroDataIsNoSmartData) {
  ScriptedAtaDrive drive;
  HciIdeDriveInfo r = drive.Record();
  EXPECT_EQ(+r.status, 1u);
  EXPECT_EQ(+r.smart_supported, 0u);
  drive.smart.Entry(0, 5, 0x33, 100, 100);
  drive.thresholds.Threshold(0, 5, 36);
  r = drive.Record();
  EXPECT_EQ(+r.status, 2u);
  EXPECT_EQ(+r.smart_supported, 1u);
  drive.smart = Sector{};
  r = drive.Record();
  EXPECT_EQ(+r.status, 1u);
  EXPECT_EQ(+r.smart_supported, 1u) << "read once";
}

// A packet device described by an outside SCSI library that says what the
// simulated drives never do: its failure prediction, a second logical unit,
// a removable direct-access medium.
class PacketDevices : public ::testing::Test {
 protected:
  PacketDevices() : machine(Options{.virtual_clock = true}) {
    std::filesystem::create_directories(machine.dir() + "/C/WINDOWS/SYSTEM");
    std::filesystem::copy_file(BuildBin() + "/SCRIPTSCSI.DLL", machine.dir() + "/C/WINDOWS/SYSTEM/VRNDMSC.DLL",
                               std::filesystem::copy_options::overwrite_existing);
    LoadScsiLibrary();
    HMODULE module = GetModuleHandleA("VRNDMSC.DLL");
    unit_ = reinterpret_cast<void (*)(const void*, const uint8_t*, const uint8_t*)>(
        reinterpret_cast<void*>(GetProcAddress(module, "ScriptScsiUnit")));
    clear_ = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "ScriptScsiClear")));
  }
  ~PacketDevices() override {
    UnloadScsiLibrary();
    if (HMODULE module = GetModuleHandleA("VRNDMSC.DLL")) FreeLibrary(module);
  }
  // Drive 2 (secondary master): logical unit `lun` of {1, 0, 0, lun}.
  void Unit(uint8_t lun, const HciScsiLunInfo& record, const HciScsiDiskInfo* disk = nullptr) {
    const uint8_t address[4] = {1, 0, 0, lun};
    ASSERT_NE(unit_, nullptr);
    unit_(address, reinterpret_cast<const uint8_t*>(&record), reinterpret_cast<const uint8_t*>(disk));
  }
  void Clear() {
    ASSERT_NE(clear_, nullptr);
    clear_();
  }
  static HciIdeDriveInfo Record() {
    CIDEDrive drive(2);
    drive.SetProbeCode(6);
    EXPECT_TRUE(drive.Init());
    HciIdeDriveInfo r{};
    EXPECT_EQ(drive.FillRecord({reinterpret_cast<uint8_t*>(&r), 0, sizeof r}), HCI_SUCCESS);
    return r;
  }

  TestMachine machine;
  void (*unit_)(const void*, const uint8_t*, const uint8_t*) = nullptr;
  void (*clear_)() = nullptr;
};

HciScsiLunInfo Lun(uint8_t type, const char* text, uint32_t removable = 0) {
  HciScsiLunInfo l{};
  l.prediction_state = 2;
  l.peripheral_type = type;
  std::strncpy(l.vendor_product, text, sizeof l.vendor_product - 1);
  l.removable = removable;
  return l;
}

TEST_F(PacketDevices, TheStatusFollowsTheLibrarysFailurePrediction) {
  struct Case {
    const char* what;
    uint32_t supported;
    uint8_t state;
    uint16_t attribute;
    uint32_t status;
    uint8_t deciding;
  } cases[] = {
      {"good", 1, 2, 0, 2, 0},
      {"a failing attribute", 1, 8, 5, 3, 5},
      {"the Ultra DMA CRC count", 1, 8, 199, 4, 199},
      {"only the low byte names the attribute", 1, 8, 0x01C7, 4, 199},
      {"another state", 1, 3, 0, 1, 0},
      {"no prediction", 0, 8, 199, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HciScsiLunInfo l = Lun(5, "VARNEL CD-ROM");
    l.prediction_supported = c.supported;
    l.prediction_state = c.state;
    l.failing_attribute = c.attribute;
    Unit(0, l);
    HciIdeDriveInfo r = Record();
    EXPECT_EQ(+r.through_scsi, 1u);
    EXPECT_EQ(+r.status, c.status);
    EXPECT_EQ(+r.attribute, c.deciding);
  }
}

TEST_F(PacketDevices, TheMediaKindFollowsTheUnits) {
  struct Case {
    const char* what;
    HciScsiLunInfo first;
    std::optional<HciScsiLunInfo> second;
    bool disk;
    uint8_t device_type, media_kind;
  } cases[] = {
      {"a removable direct-access drive", Lun(0, "IOMEGA ZIP 100", 1), std::nullopt, true, 0, 3},
      {"a fixed direct-access drive", Lun(0, "VARNEL DISK"), std::nullopt, true, 0, 1},
      {"a removable drive of another type", Lun(7, "VARNEL MO", 1), std::nullopt, false, 7, 1},
      {"a CD-ROM and an optical unit", Lun(5, "VARNEL PD/CD"), Lun(7, "VARNEL PD/CD", 1), false, 5, 2},
      {"an optical unit and a CD-ROM", Lun(7, "VARNEL PD/CD", 1), Lun(5, "VARNEL PD/CD"), false, 7, 2},
      {"two CD-ROM units", Lun(5, "VARNEL CD"), Lun(5, "VARNEL CD"), false, 5, 1},
      {"an LS-120 is type 7", Lun(0, "LS-120 VER5 00", 1), std::nullopt, true, 7, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clear();
    HciScsiDiskInfo disk{};
    disk.capacity_mb = 100;
    Unit(0, c.first, c.disk ? &disk : nullptr);
    if (c.second) Unit(1, *c.second);
    HciIdeDriveInfo r = Record();
    EXPECT_EQ(+r.device_type, c.device_type);
    EXPECT_EQ(+r.media_kind, c.media_kind);
  }
}

// A machine with the agent's pieces the drive classes use installed: the
// outside SCSI library, the main driver (Quilbrax, or the maker's NT driver)
// and, on Windows 9x, the system's SMART driver; the SCSI library can be
// left out.
class Drives {
 public:
  explicit Drives(const Options& options, bool nimbarko = false, bool scsi_library = true) : machine(options) {
    const bool nt = options.personality == "nt4" || options.personality == "windows2000";
    const std::string system = machine.dir() + (nt ? "/C/WINNT/system32" : "/C/WINDOWS/SYSTEM");
    machine.InstallDriveStack(nt, QUILBRAX_FILE);
    if (!scsi_library) std::filesystem::remove(system + "/VRNDMSC.DLL");
    if (nimbarko) {
      std::filesystem::create_symlink(NIMBARKO_FILE, system + "/NIMBARKO.VXD");
      std::ofstream(machine.dir() + "/C/WINDOWS/SYSTEM.INI") << "[386Enh]\r\ndevice=NIMBARKO.VXD\r\n";
    }
    library.emplace();
  }

  static HciStatus Read(uint32_t drive, HciIdeDriveInfo& r) {
    std::memset(&r, 0xCC, sizeof r);
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IDE_DRIVE, 0, sizeof r, &drive, &r);
  }
  static uint32_t Status(uint32_t drive) {
    uint32_t status = 0;
    HciStatus answer = HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IDE_DRIVE, 29, 4, &drive, &status);
    return answer == HCI_SUCCESS ? status : 100 + answer;
  }
  static HciStatus ReadFloppy(uint32_t drive, HciFloppyDriveInfo& r) {
    std::memset(&r, 0xCC, sizeof r);
    return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_FLOPPY_DRIVE, 0, sizeof r, &drive, &r);
  }

  void Change(const std::string& device, const std::string& key, const std::string& value) {
    ASSERT_EQ(machine.ChangeDevice(device, key, value), "");
  }

  TestMachine machine;
  std::optional<Started> library;
};

struct Expected {
  uint32_t drive;
  const char* model;
  const char* serial;
  const char* firmware;
  uint32_t capacity_mb;
  uint32_t letters;
  uint8_t transfer_mode;
  uint32_t status;
  uint8_t device_type;
};

constexpr uint32_t C = 1u << 2, D = 1u << 3, F = 1u << 5;
constexpr Expected kPortableDisk{0, "HDD DK23BA-10", "52F7H4A1", "00J2A0A1", 10056, C, 6, 2, 0};
constexpr Expected kDesktopSecondDisk{3, "ST310212A", "5DM0K9QX", "3.05", 10242, F, 6, 2, 0};

void ExpectDrive(const HciIdeDriveInfo& r, const Expected& e) {
  EXPECT_EQ(+r.present, 1u);
  EXPECT_STREQ(r.model, e.model);
  EXPECT_STREQ(r.serial, e.serial);
  EXPECT_STREQ(r.firmware, e.firmware);
  EXPECT_EQ(+r.capacity_mb, e.capacity_mb);
  EXPECT_EQ(+r.drive_letters, e.letters);
  EXPECT_EQ(+r.transfer_mode, e.transfer_mode);
  EXPECT_EQ(+r.status, e.status);
  EXPECT_EQ(+r.device_type, e.device_type);
  if (e.device_type == 0) {
    EXPECT_EQ(+r.smart_supported, 1u);
    EXPECT_EQ(+r.cylinders, 16383u);
    EXPECT_EQ(+r.heads, 16u);
    EXPECT_EQ(+r.sectors, 63u);
    EXPECT_EQ(+r.through_scsi, 0u);
  } else {
    EXPECT_EQ(+r.through_scsi, 1u);
    EXPECT_LT(+r.probe_code, 64);
  }
}

struct MachineCase {
  const char* name;
  const char* description;
  const char* personality;
  std::vector<Expected> drives;
  std::vector<uint32_t> absent;
  // Class 2: the types of drives A and B; A's resources are the controller's.
  uint32_t type_a, type_b;
  bool nimbarko = false;  // the drive-failure driver installed
};

// The CD-ROM: on Windows NT its letter comes from its DOS device name; on
// Windows 9x without the drive-failure driver it has no INT 13h unit and so
// no letter.
Expected Cd(uint32_t drive, uint32_t letters) { return {drive, "CD-224E", "", "1.1A", 0, letters, 1, 1, 5}; }

class DrivesOf : public ::testing::TestWithParam<MachineCase> {};

const MachineCase kMachines[] = {
    {"Windows98", "default.yaml", "windows98", {kPortableDisk, Cd(2, 0)}, {1, 3, 4, 7}, 4, 0},
    {"Desktop", "desktop.yaml", "windows98", {kPortableDisk, Cd(2, 0), kDesktopSecondDisk}, {1, 4}, 4, 2},
    {"Nt4", "nt.yaml", "nt4", {kPortableDisk, Cd(2, D)}, {1, 3}, 4, 0},
    {"Windows2000", "default.yaml", "windows2000", {kPortableDisk, Cd(2, D)}, {1, 3}, 4, 0},
    {"DesktopNt4", "desktop.yaml", "nt4", {kPortableDisk, Cd(2, D), kDesktopSecondDisk}, {1}, 4, 2},
    // Through the drive-failure driver, which knows the CD-ROM's letter too.
    {"Windows98Nimbarko", "default.yaml", "windows98", {kPortableDisk, Cd(2, D)}, {1, 3, 4, 7}, 4, 0, true},
    {"Windows95Nimbarko", "default.yaml", "windows95", {kPortableDisk, Cd(2, D)}, {1, 3}, 4, 0, true},
    {"DesktopNimbarko", "desktop.yaml", "windows98", {kPortableDisk, Cd(2, D), kDesktopSecondDisk}, {1}, 4, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Machines, DrivesOf, ::testing::ValuesIn(kMachines),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DrivesOf, EveryDriveAnswersWhatTheDescriptionSays) {
  const MachineCase& c = GetParam();
  Drives m(Machine(c.description, c.personality), c.nimbarko);
  for (const Expected& e : c.drives) {
    SCOPED_TRACE(e.drive);
    HciIdeDriveInfo r;
    ASSERT_EQ(m.Read(e.drive, r), HCI_SUCCESS);
    ExpectDrive(r, e);
  }
  for (uint32_t n : c.absent) {
    HciIdeDriveInfo r;
    EXPECT_EQ(m.Read(n, r), HCI_ERROR_NOT_PRESENT) << n;
    EXPECT_EQ(+r.present, 0xCCCCCCCCu) << "nothing written";
  }
  HciIdeDriveInfo r;
  EXPECT_EQ(m.Read(8, r), HCI_ERROR_INVALID_REQUEST);
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IDE_DRIVE, 0, sizeof r, nullptr, &r),
            HCI_ERROR_INVALID_REQUEST);

  HciFloppyDriveInfo a, b;
  ASSERT_EQ(m.ReadFloppy(0, a), HCI_SUCCESS);
  ASSERT_EQ(m.ReadFloppy(1, b), HCI_SUCCESS);
  EXPECT_EQ(+a.type, c.type_a);
  EXPECT_EQ(+b.type, c.type_b);
  EXPECT_EQ(+a.swap, 0u);
  ASSERT_EQ(+a.resources.io_count, 1);
  EXPECT_EQ(+a.resources.io_base[0], 0x3F0);
  ASSERT_EQ(+a.resources.irq_count, 1);
  EXPECT_EQ(+a.resources.irq[0], 6);
  ASSERT_EQ(+a.resources.dma_count, 1);
  EXPECT_EQ(+a.resources.dma[0], 2);
  EXPECT_EQ(+b.resources.io_count, 0) << "a second drive on the same controller keeps a zero block";
  EXPECT_EQ(m.ReadFloppy(2, a), HCI_ERROR_INVALID_REQUEST);
}

// ---- status changes ----------------------------------------------------------------

struct Portable98 : ::testing::Test, Drives {
  Portable98() : Drives(Machine("default.yaml", "windows98")) {}

  // Another process's top-level window counting the posts of reason 1.
  struct Counter {
    Counter(TestMachine& machine) {
      ready = CreateEventA(nullptr, TRUE, FALSE, "ide test ready");
      quit = CreateEventA(nullptr, TRUE, FALSE, "ide test quit");
      process = StartHciHelper(machine, "count-device-info 1 \"ide test ready\" \"ide test quit\"");
      EXPECT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    }
    DWORD Posts() {
      SetEvent(quit);
      return TestMachine::Finish(process);
    }
    ~Counter() {
      CloseHandle(ready);
      CloseHandle(quit);
    }
    HANDLE ready, quit;
    PROCESS_INFORMATION process;
  };
};

TEST_F(Portable98, AFailingDiskIsSeenAtTheNextReadAndBroadcastOnce) {
  ASSERT_EQ(Status(0), 2u);
  Counter counter(machine);
  Change("ide0.master", "failing", "true");
  HciIdeDriveInfo r;
  ASSERT_EQ(Read(0, r), HCI_SUCCESS);
  EXPECT_EQ(+r.status, 3u);
  EXPECT_EQ(+r.attribute, 1) << "the first pre-failure attribute, at its threshold";
  EXPECT_EQ(+r.threshold, 50);
  EXPECT_EQ(+r.value, 50);
  EXPECT_EQ(Status(0), 3u) << "the same state again";
  uint32_t drive = 0;
  char serial[21];
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IDE_DRIVE, 36, 21, &drive, serial), 0u);
  EXPECT_STREQ(serial, "52F7H4A1");
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_IDE_DRIVE, 36, 20, &drive, serial), 1u)
      << "a cut text";
  EXPECT_EQ(counter.Posts(), 1u) << "one broadcast for the change, none for the same state";
}

TEST_F(Portable98, CrcErrorsPastTheThresholdGiveTheUltraAtaStatus) {
  ASSERT_EQ(Status(0), 2u);
  Counter counter(machine);
  Change("ide0.master", "crc_errors", "5");
  EXPECT_EQ(Status(0), 2u) << "195 is above the threshold";
  Change("ide0.master", "crc_errors", "5");
  HciIdeDriveInfo r;
  ASSERT_EQ(Read(0, r), HCI_SUCCESS);
  EXPECT_EQ(+r.status, 4u);
  EXPECT_EQ(+r.attribute, 199);
  EXPECT_EQ(+r.threshold, 190);
  EXPECT_EQ(+r.value, 190);
  Change("ide0.master", "attribute.5.value", "20");
  EXPECT_EQ(Status(0), 3u) << "a pre-failure attribute wins";
  EXPECT_EQ(counter.Posts(), 2u);
}

// A device change makes the drives be found again at the next request:
// new objects, whose last broadcast starts over.
TEST_F(Portable98, ADeviceChangeRedetectsAtTheNextRequest) {
  Change("ide0.master", "failing", "true");
  ASSERT_EQ(Status(0), 3u);
  Counter counter(machine);
  EXPECT_EQ(Status(0), 3u);
  library->app.m_staleMarks->Mark(StaleMarks::kIdeDrives);
  EXPECT_EQ(Status(0), 3u);
  EXPECT_EQ(counter.Posts(), 1u) << "the new object broadcasts its first failing state";
}

// On Windows NT a hard disk behind a CD-ROM is PhysicalDrive1: its own
// status, not another disk's (or none).
TEST(NtDrives, AHardDiskBehindACdRomGetsItsOwnStatus) {
  Drives m(Machine("desktop.yaml", "nt4"));
  ASSERT_EQ(m.Status(0), 2u);
  ASSERT_EQ(m.Status(3), 2u);
  m.Change("ide1.slave", "failing", "true");
  EXPECT_EQ(m.Status(3), 3u);
  EXPECT_EQ(m.Status(0), 2u);
  m.Change("ide1.slave", "failing", "false");
  EXPECT_EQ(m.Status(3), 2u);
}

TEST(Diskettes, WithTheSwapOptionKeyZeroIsDriveB) {
  Drives m(Machine("default.yaml", "windows98", "diskettes: {a: 4, b: 3, swap: true}\n"));
  HciFloppyDriveInfo r;
  ASSERT_EQ(m.ReadFloppy(0, r), HCI_SUCCESS);
  EXPECT_EQ(+r.type, 3u);
  EXPECT_EQ(+r.swap, 1u);
  EXPECT_EQ(+r.resources.io_count, 0) << "drive B's (zero) block";
  ASSERT_EQ(m.ReadFloppy(1, r), HCI_SUCCESS);
  EXPECT_EQ(+r.type, 4u);
  EXPECT_EQ(+r.resources.io_count, 1);
}

// Without the drive-failure driver, the system's SMART driver serves the
// commands: a disk on the third channel is found through the SCSI library
// and present, though the SMART driver's device map covers drives 0-3 only.
TEST(SmartDriverPath, DrivesFourToSevenArePresent) {
  Drives m(Machine("default.yaml", "windows98",
                   "ide:\n  - master: {model: FIRST, cylinders: 1000, heads: 16, sectors: 63}\n"
                   "  - {}\n"
                   "  - master: {model: THIRD CHANNEL DISK, serial: T3, cylinders: 1000, heads: 16, sectors: 63,\n"
                   "             partitions: [{letter: \"E:\", size_mb: 400}]}\n"));
  HciIdeDriveInfo r;
  ASSERT_EQ(m.Read(4, r), HCI_SUCCESS);
  EXPECT_STREQ(r.model, "THIRD CHANNEL DISK");
  EXPECT_EQ(+r.probe_code, 64) << "found by the SCSI library";
  EXPECT_EQ(+r.drive_letters, 1u << 4) << "E: on the second hard disk's INT 13h unit";
  EXPECT_EQ(+r.status, 2u) << "SMART data without attributes: nothing fails";
  EXPECT_EQ(m.Read(5, r), HCI_ERROR_NOT_PRESENT);
}

// A hard disk that neither CMOS (type 0) nor a SCSI library (none
// installed) knows, but that the system's SMART driver lists in its device
// map, is present and answers from its own IDENTIFY data.
TEST(SmartDriverPath, ADiskOnlyTheSmartDriverListsIsPresent) {
  Drives m(Machine("default.yaml", "windows98",
                   "ide:\n  - master: {model: UNTYPED DISK, serial: U1, cylinders: 1000, heads: 16, sectors: 63,\n"
                   "             cmos_type: 0}\n"),
           false, false);
  HciIdeDriveInfo r;
  ASSERT_EQ(m.Read(0, r), HCI_SUCCESS);
  EXPECT_STREQ(r.model, "UNTYPED DISK");
  EXPECT_EQ(+r.probe_code, 0) << "no probe found it";
  EXPECT_EQ(+r.device_type, 0);
  EXPECT_EQ(+r.status, 2u);
  EXPECT_EQ(m.Read(1, r), HCI_ERROR_NOT_PRESENT) << "nothing there, nothing listed";
}

struct VolumesCall {
  DWORD mask;
  uint32_t mb = 0;
};

DWORD WINAPI SizeVolumes(LPVOID argument) {
  auto* call = static_cast<VolumesCall*>(argument);
  call->mb = GetVolumesSizeMb(call->mask);
  return 0;
}

// The size of the volumes asked on a thread of its own: a critical-error
// box that stops it is answered (Cancel) and reported.
uint32_t SizeWithoutABox(DWORD mask) {
  VolumesCall call{mask};
  HANDLE thread = CreateThread(nullptr, 0, SizeVolumes, &call, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  if (WaitForSingleObject(thread, 10000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the call waits on a box";
    if (HWND box = FindWindowA(nullptr, "Windows - No Disk"))
      SendMessageA(box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    WaitForSingleObject(thread, INFINITE);
  }
  CloseHandle(thread);
  return call.mb;
}

// Volume sizes past 4 GB in 64-bit arithmetic, decimal megabytes; a drive
// without a medium adds nothing and raises no box, though the process's
// own error mode would let the system ask.
TEST(Volumes, SizesPastFourGigabytesAndDrivesWithoutAMedium) {
  Drives m(Machine("desktop.yaml", "nt4"));
  EXPECT_EQ(GetVolumesSizeMb(F), 10242u) << "9768 x 2^20 bytes: 10242.49 MB, rounded";
  ASSERT_EQ(SetErrorMode(0), 0u);
  EXPECT_EQ(SizeWithoutABox(F | D), GetVolumesSizeMb(F));
  EXPECT_EQ(GetVolumesSizeMb(3), 0u) << "A: and B: are left out";
  EXPECT_EQ(SetErrorMode(0), 0u) << "the error mode is given back";
  CNtIDEDrive drive(0);
  EXPECT_EQ(drive.GetDriveLettersForDevice(""), 0u) << "an empty path is in every target";
  EXPECT_EQ(drive.GetDriveLettersForDevice(nullptr), 0u);
  EXPECT_EQ(drive.GetDriveLettersForDevice("\\Device\\Harddisk1\\Partition"), F);
}

// ---- LS-120 drives -----------------------------------------------------------------

// A hard disk and, on the secondary master, a packet device: an LS-120
// drive the firmware serves as diskette drive A (or B) besides its own D:.
std::string PacketDeviceMachine(const char* device) {
  return std::string("ide:\n  - master: {model: FIRST, cylinders: 1000, heads: 16, sectors: 63}\n  - master: ") +
         device + "\n";
}

constexpr uint32_t A = 1u << 0, B = 1u << 1;
constexpr char kLs120[] = "{atapi: true, packet_type: 0, model: LS-120 UHD FLOPPY, firmware: \"0270\", ";

TEST(Ls120, TheProbeFindsPacketDevicesByTheirText) {
  struct Case {
    const char* what;
    const char* personality;
    std::string device;
    uint8_t probe_code, device_type;
  } cases[] = {
      {"an LS-120 drive", "windows98", std::string(kLs120) + "letter: \"D:\"}", 1, 7},
      {"an LS-120 drive on NT", "nt4", std::string(kLs120) + "letter: \"D:\"}", 1, 7},
      {"a ZIP drive", "windows98", "{atapi: true, packet_type: 0, model: ZIP 100 ATAPI, letter: \"D:\"}", 1, 0},
      {"a CD-ROM: its type plus one", "nt4", "{atapi: true, model: CD-224E, letter: \"D:\"}", 6, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Drives m(Machine("default.yaml", c.personality, PacketDeviceMachine(c.device.c_str())));
    HciIdeDriveInfo r;
    ASSERT_EQ(m.Read(2, r), HCI_SUCCESS);
    EXPECT_EQ(+r.probe_code, c.probe_code);
    EXPECT_EQ(+r.through_scsi, 1u) << "described by the SCSI library";
    EXPECT_EQ(+r.device_type, c.device_type);
    EXPECT_EQ(+r.drive_letters, D);
  }
}

// The drive stands in for the diskette letter not yet served: on Windows
// 9x only a CMOS 44h serves A: and B:, on Windows NT also 40h serves A:.
// On NT the drive keeps the one letter it is given, on 9x its own.
TEST(Ls120, TheDiskettesItStandsInForAndTheLettersItKeeps) {
  struct Case {
    const char* what;
    const char* personality;
    const char* diskettes;
    const char* serves;
    uint32_t type_a, type_b, letters;
  } cases[] = {
      {"9x, CMOS 40h: the LS-120 is drive A", "windows98", "{a: 4}", "a", 5, 0, A | D},
      {"NT, CMOS 40h: A: is served, the LS-120 is given D: alone", "nt4", "{a: 4}", "a", 4, 0, D},
      {"NT, no diskette in CMOS: the LS-120 is drive A", "nt4", "{a: 0}", "a", 5, 0, A},
      {"NT, CMOS 40h, an LS-120 on B:", "nt4", "{a: 4}", "b", 4, 5, B},
      {"9x, CMOS 44h: both served", "windows98", "{a: 4, b: 4}", "a", 4, 4, A | D},
      {"NT, CMOS 44h: both served", "nt4", "{a: 4, b: 4}", "a", 4, 4, D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string device = std::string(kLs120) + "diskette: " + c.serves + ", letter: \"D:\"}";
    Drives m(Machine("default.yaml", c.personality,
                     PacketDeviceMachine(device.c_str()) + "diskettes: " + c.diskettes + "\n"));
    const uint32_t own = (c.serves[0] == 'a' ? A : B) | D;
    HciIdeDriveInfo r;
    ASSERT_EQ(m.Read(2, r), HCI_SUCCESS);
    EXPECT_EQ(+r.drive_letters, own) << "before the first diskette request";
    // Read twice, a minute apart: the second reads everything again.
    for (int read = 0; read < 2; ++read) {
      SCOPED_TRACE(read);
      if (read == 1) Sleep(61000);
      HciFloppyDriveInfo a, b;
      ASSERT_EQ(m.ReadFloppy(0, a), HCI_SUCCESS);
      ASSERT_EQ(m.ReadFloppy(1, b), HCI_SUCCESS);
      EXPECT_EQ(+a.type, c.type_a);
      EXPECT_EQ(+b.type, c.type_b);
      ASSERT_EQ(m.Read(2, r), HCI_SUCCESS);
      EXPECT_EQ(+r.drive_letters, c.letters);
    }
  }
}

// The driver's configuration-change signal reaches the thread of every
// process that uses the drives: each finds them again at its next request.
TEST(NimbarkoPath, AConfigurationChangeReachesEveryProcess) {
  Drives m(Machine("default.yaml", "windows98"), true);
  std::filesystem::copy_file(BuildBin() + "/KAVRIM.DLL", m.machine.dir() + "/C/WINDOWS/SYSTEM/KAVRIM.DLL");
  HciIdeDriveInfo r;
  ASSERT_EQ(m.Read(0, r), HCI_SUCCESS);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "ide test ready");
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, "ide test go");
  PROCESS_INFORMATION other = StartHciHelper(m.machine, "await-ide-absent \"ide test ready\" \"ide test go\"");
  ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
  m.Change("ide0.master", "present", "false");
  SetEvent(go);
  HciStatus status = HCI_SUCCESS;
  for (int i = 0; i < 1000 && status == HCI_SUCCESS; ++i) {
    status = m.Read(0, r);
    if (status == HCI_SUCCESS) Sleep(10);
  }
  EXPECT_EQ(status, HCI_ERROR_NOT_PRESENT) << "this process found the drive gone";
  EXPECT_EQ(TestMachine::Finish(other), 0u) << "and so did the other";
  CloseHandle(ready);
  CloseHandle(go);
}

}  // namespace
