// The SCSI classes: handed to the outside SCSI library unchanged, answered
// 10 without it, and the stand-in library's answers against the machine's
// description.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "device_change.h"
#include "kavrim_app.h"
#include "protocol.h"
#include "request.h"
#include "request_table.h"
#include "scsi.h"
#include "shared_state.h"
#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// /proc/self/exe is a link to the running test program; canonical resolves it and throws if it
// can't. The libraries to install are looked for beside that program.
std::string BuildBin() { return std::filesystem::canonical("/proc/self/exe").parent_path().string(); }

// Puts a built file in the machine's system folder under a name.
void PutSystemFile(const TestMachine& machine, const std::string& built, const std::string& name,
                   bool nt = false) {
  // The machine's drive C is the folder C under its directory, so a copy in /C/WINDOWS/SYSTEM is
  // seen by the library as C:\WINDOWS\SYSTEM. NT has its system folder elsewhere, and a file put
  // in the wrong one of the two would not be found there.
  std::string folder = machine.dir() + (nt ? "/C/WINNT/system32" : "/C/WINDOWS/SYSTEM");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(BuildBin() + "/" + built, folder + "/" + name,
                             std::filesystem::copy_options::overwrite_existing);
}

constexpr int kScsiClasses[] = {HCI_CLASS_SCSI_CONTROLLER, HCI_CLASS_SCSI_BUS, HCI_CLASS_SCSI_DEVICE,
                                HCI_CLASS_SCSI_LUN, HCI_CLASS_SCSI_DISK};

// The buffer receives the window's first byte, not the record's: a read at offset 111 lands in
// buffer[0].
HciStatus Get(int class_number, uint32_t offset, uint32_t length, void* key, void* buffer) {
  return HciRequestEntry(RequestClassTable, HCI_OP_GET, class_number, offset, length, key, buffer);
}

// The library started in this process, as a host's would be. The library
// keeps the outside module loaded after shut-down; the test lets it go, so
// that the next test's machine binds its own copy.
struct Started {
  // Declared before app, which keeps its address: members are destroyed in reverse order, so the
  // shared state outlives the application object.
  SharedEccState shared{};
  CKavrimApp app{&shared};
  bool stopped = false;
  Started() { app.InitInstance(); }
  ~Started() {
    Stop();
    // GetModuleHandleA adds no reference, so each round gives back one reference until the name is
    // no longer found. The bound of 8 keeps a module that can't be unloaded from hanging the test.
    for (int i = 0; i < 8; ++i) {
      HMODULE module = GetModuleHandleA("VRNDMSC.DLL");
      if (module == nullptr) break;
      FreeLibrary(module);
    }
  }
  // May be called more than once. A test calls it early to look at the module after shut-down, and
  // the destructor's call then does nothing, so ExitInstance runs once.
  void Stop() {
    if (!stopped) app.ExitInstance();
    stopped = true;
  }
};

DWORD WINAPI SlowRequest(void* key) {
  uint8_t buffer[1];
  return Get(HCI_CLASS_SCSI_CONTROLLER, 114, 1, key, buffer);
}

template <class F>
F FakeExport(const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("VRNDMSC.DLL"), name)));
}

TEST(ScsiClasses, WithoutTheOutsideLibraryEveryClassAnswersNotPresent) {
  TestMachine machine;
  Started library;
  HciScsiAddress address{0, 0, 0, 0};
  for (int class_number : kScsiClasses) {
    SCOPED_TRACE(class_number);
    for (void* key : {static_cast<void*>(&address), static_cast<void*>(nullptr)}) {
      uint8_t buffer[160];
      // The fill is a value no answer here should leave behind: a first byte still 0xCC shows that
      // the refused request did not write there, with a key or without one.
      std::memset(buffer, 0xCC, sizeof buffer);
      EXPECT_EQ(Get(class_number, 0, RequestClassTable[class_number].record_size, key, buffer), 10u);
      EXPECT_EQ(buffer[0], 0xCC);
    }
  }
  HciScsiLunInfo lun{};
  // The direct entry point does not go through the request table, so its answer without the
  // library is checked separately.
  EXPECT_EQ(GetScsiLunEx(address, lun), 10u);
}

TEST(ScsiClasses, TheOutsideLibrarysStatusPassesAndAMissingExportDisablesOnlyItsClass) {
  TestMachine machine;
  PutSystemFile(machine, "FAKESCSI.DLL", "VRNDMSC.DLL");
  Started library;
  HciScsiAddress address{0, 0, 0, 0};
  for (int class_number : kScsiClasses) {
    SCOPED_TRACE(class_number);
    uint8_t buffer[160] = {};
    // The bus class is the one whose export the fake leaves out, so it answers 10 as if no library
    // were there, while the other four pass on the fake's own status 7.
    HciStatus expected = class_number == HCI_CLASS_SCSI_BUS ? HCI_ERROR_NOT_PRESENT : HCI_ERROR_NOT_SUPPORTED;
    EXPECT_EQ(Get(class_number, 0, 4, &address, buffer), expected);
    EXPECT_EQ(buffer[0], expected == 7 ? 0xAB : 0) << "the library writes at the record base plus the offset";
  }
  // A window inside the record: the outside library finds the caller's bytes
  // at the base it was handed plus the offset.
  uint8_t field[4] = {};
  EXPECT_EQ(Get(HCI_CLASS_SCSI_LUN, 111, 4, &address, field), 7u);
  EXPECT_EQ(field[0], 0xAB);
  HciScsiLunInfo lun{};
  EXPECT_EQ(GetScsiLunEx(address, lun), 7u);
  // Unary plus makes a copy of the field. The macro takes its arguments by reference, which a
  // packed record's member can't give, and a byte is then printed as a number.
  EXPECT_EQ(+lun.prediction_state, 0xAB);
}

// The device-change thread only marks the cache stale; the next SCSI
// request, holding the request mutex, asks the library to drop it, so the
// clean-up never runs while another request is inside the library.
TEST(ScsiClasses, ADeviceChangeDropsTheCacheAtTheNextRequestNeverDuringOne) {
  TestMachine machine{{.virtual_clock = true}};
  PutSystemFile(machine, "FAKESCSI.DLL", "VRNDMSC.DLL");
  // The export is looked up at each call, because the module isn't loaded yet when the lambda is
  // made.
  auto cleanups = [] { return FakeExport<int (*)()>("FakeScsiCleanUps")(); };
  int inside_before = 0;
  {
    Started library;
    ASSERT_EQ(cleanups(), 0);
    // The times must nest: the request enters at about 0 ms and sleeps until 300, the test waits
    // until 50, and the event is pulsed at about 150, well inside the getter. Shorten the 300 or
    // lengthen the waits and the change no longer meets a running request.
    FakeExport<void (*)(DWORD)>("FakeScsiSetGetterSleep")(300);
    HciScsiAddress address{0, 0, 0, 0};
    // A thread of the platform's, so that its waits count for the virtual clock.
    HANDLE slow = CreateThread(nullptr, 0, SlowRequest, &address, 0, nullptr);
    ASSERT_NE(slow, nullptr);
    Sleep(50);  // the slow request is inside the library now
    DeviceChangeThread other;  // another process's shut-down pulses the event
    ASSERT_TRUE(other.Start([] {}));
    Sleep(100);
    other.Stop();
    // The wait also keeps address alive for the thread, which reads it from this stack frame.
    WaitForSingleObject(slow, INFINITE);
    CloseHandle(slow);
    FakeExport<void (*)(DWORD)>("FakeScsiSetGetterSleep")(0);
    EXPECT_EQ(cleanups(), 0) << "a device change only marks the cache stale";

    uint8_t buffer[4];
    Get(HCI_CLASS_SCSI_LUN, 111, 4, &address, buffer);
    EXPECT_EQ(cleanups(), 1);
    Get(HCI_CLASS_SCSI_LUN, 111, 4, &address, buffer);
    EXPECT_EQ(cleanups(), 1) << "once per change";
    // Read while the module is still loaded, since its counters go with it when the library object
    // is destroyed; the value is compared after the block.
    inside_before = FakeExport<int (*)()>("FakeScsiCleanUpsInsideAGetter")();
    // An explicit stop, so that the count can still be read between the shut-down and the
    // unloading.
    library.Stop();
    EXPECT_EQ(cleanups(), 2) << "shut-down drops the cache too";
  }
  EXPECT_EQ(inside_before, 0);
}

// A copy of the library in the host's current folder is never the one bound.
TEST(ScsiClasses, ALibraryPlantedInTheCurrentFolderIsNotLoaded) {
  TestMachine machine;
  PutSystemFile(machine, "VRNDMSC.DLL", "VRNDMSC.DLL");
  std::filesystem::create_directories(machine.dir() + "/C/PLANTED");
  std::filesystem::copy_file(BuildBin() + "/FAKESCSI.DLL", machine.dir() + "/C/PLANTED/VRNDMSC.DLL");
  char previous[4096];
  // The current folder belongs to the whole process, so it is saved here and restored once the
  // library is gone; later tests would otherwise start in this machine's folder.
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir((machine.dir() + "/C/PLANTED").c_str()), 0);
  {
    Started library;
    EXPECT_EQ(FakeExport<void*>("FakeScsiCleanUps"), nullptr) << "the planted copy was loaded";
    char path[MAX_PATH] = {};
    GetModuleFileNameA(GetModuleHandleA("VRNDMSC.DLL"), path, sizeof path);
    EXPECT_STREQ(path, "C:\\WINDOWS\\SYSTEM\\VRNDMSC.DLL");
  }
  ASSERT_EQ(chdir(previous), 0);
}

// ---- the stand-in library on the simulated PC ------------------------------------

// The library started in this process on a machine with the stand-in
// library installed; requests go through the entry CHCIRequest serves.
class StandIn : public ::testing::Test {
 protected:
  explicit StandIn(Options options = {}) : machine(options) {
    // The file has to be in place before the library starts, which is why library is an optional
    // filled in the constructor's body and not a plain member.
    PutSystemFile(machine, "VRNDMSC.DLL", "VRNDMSC.DLL", options.personality == "nt4");
    library.emplace();
  }

  static DWORD request(int op, int class_number, uint32_t offset, uint32_t length, void* key, void* buffer) {
    return HciRequestEntry(RequestClassTable, op, class_number, offset, length, key, buffer);
  }

  // Reads a whole record. The 0xCC fill makes a field that was never written differ from one
  // answered as 0. The address is a by-value copy, so callers can pass a braced list.
  template <class Record>
  DWORD Read(int class_number, HciScsiAddress address, Record& record) {
    std::memset(&record, 0xCC, sizeof record);
    return request(HCI_OP_GET, class_number, 0, sizeof record, &address, &record);
  }

  // ChangeDevice answers an empty text on success. A failed ASSERT here leaves only this helper,
  // not the calling test, which goes on with the old value.
  void Change(const std::string& device, const std::string& key, const std::string& value) {
    ASSERT_EQ(machine.ChangeDevice(device, key, value), "");
  }

  // Declared before library so that it is destroyed after it: the shut-down and unloading still
  // have their machine.
  TestMachine machine;
  std::optional<Started> library;
};

class Desktop : public StandIn {
 protected:
  Desktop() : StandIn(DesktopOptions()) {}
  // Static because it runs as an argument to the base constructor, before the object exists.
  static Options DesktopOptions() {
    Options options;
    options.description = "desktop.yaml";
    return options;
  }
};

TEST_F(Desktop, EachClassAnswersWhatTheDescriptionSays) {
  HciScsiControllerInfo controller;
  ASSERT_EQ(Read(HCI_CLASS_SCSI_CONTROLLER, {0, 0, 0, 0}, controller), 0u);
  EXPECT_STREQ(controller.name, "Ultra2 Wide SCSI Host Adapter");
  EXPECT_EQ(+controller.bus_count, 1);
  EXPECT_EQ(+controller.pci_device, 14);
  EXPECT_EQ(+controller.vendor_id, 0x9004);
  EXPECT_EQ(+controller.device_id, 0x7178);
  EXPECT_EQ(+controller.io_base, 0xE800u);
  EXPECT_EQ(+controller.irq, 11);
  EXPECT_STREQ(controller.firmware, "2.10");
  EXPECT_EQ(Read(HCI_CLASS_SCSI_CONTROLLER, {1, 0, 0, 0}, controller), 3u) << "one adapter";

  HciScsiBusInfo bus;
  ASSERT_EQ(Read(HCI_CLASS_SCSI_BUS, {0, 0, 0, 0}, bus), 0u);
  EXPECT_EQ(+bus.target_count, 2);
  EXPECT_EQ(+bus.width, 16);
  EXPECT_EQ(+bus.rate_mb, 80);
  EXPECT_EQ(Read(HCI_CLASS_SCSI_BUS, {0, 1, 0, 0}, bus), 3u);

  HciScsiDeviceInfo cd;
  ASSERT_EQ(Read(HCI_CLASS_SCSI_DEVICE, {0, 0, 5, 0}, cd), 0u);
  EXPECT_EQ(+cd.peripheral_type, 5);
  // The field is compared over its full 15 bytes: 12 characters and 3 zeros. The explicit length
  // is needed because a plain literal would end at the first zero.
  EXPECT_EQ(std::string(cd.product, sizeof cd.product), std::string("CDR-32X SCSI\0\0\0", 15));
  EXPECT_EQ(Read(HCI_CLASS_SCSI_DEVICE, {0, 0, 1, 0}, cd), 3u);

  HciScsiLunInfo lun;
  ASSERT_EQ(Read(HCI_CLASS_SCSI_LUN, {0, 0, 0, 0}, lun), 0u);
  EXPECT_EQ(+lun.prediction_state, 2);
  EXPECT_EQ(+lun.peripheral_type, 0);
  EXPECT_STREQ(lun.vendor_product, "VRN ST39140W");
  EXPECT_STREQ(lun.revision, "1498");
  EXPECT_STREQ(lun.serial, "LJA81234");
  EXPECT_EQ(+lun.prediction_supported, 1u);
  EXPECT_EQ(+lun.removable, 0u);
  ASSERT_EQ(Read(HCI_CLASS_SCSI_LUN, {0, 0, 5, 0}, lun), 0u);
  EXPECT_EQ(+lun.prediction_supported, 0u) << "the CD-ROM unit reports no failure prediction";
  EXPECT_EQ(+lun.removable, 1u);
  EXPECT_EQ(Read(HCI_CLASS_SCSI_LUN, {0, 0, 0, 1}, lun), 3u);

  HciScsiDiskInfo disk;
  ASSERT_EQ(Read(HCI_CLASS_SCSI_DISK, {0, 0, 0, 0}, disk), 0u);
  EXPECT_EQ(+disk.status, 2);
  EXPECT_EQ(+disk.capacity_mb, 9100u);
  // One bit for each letter, counted from A as bit 0: E is bit 4, so the mask is 0x10.
  EXPECT_EQ(+disk.drive_letters, 1u << ('E' - 'A'));
  EXPECT_STREQ(disk.model, "VRN ST39140W");
  EXPECT_EQ(Read(HCI_CLASS_SCSI_DISK, {0, 0, 5, 0}, disk), 3u) << "a CD-ROM unit is no disk";
}

TEST_F(Desktop, TheOutsideLibrarysFieldRulesHold) {
  uint8_t bytes[8];
  HciScsiAddress address{0, 0, 0, 0};
  std::memset(bytes, 0xCC, sizeof bytes);
  EXPECT_EQ(request(HCI_OP_GET, HCI_CLASS_SCSI_LUN, 111, 4, &address, bytes), 0u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[4], 0xCC) << "nothing past the window";
  EXPECT_EQ(request(HCI_OP_GET, HCI_CLASS_SCSI_LUN, 112, 4, &address, bytes), 1u) << "not a field's start";
  EXPECT_EQ(request(HCI_OP_GET, HCI_CLASS_SCSI_DISK, 0, 3, &address, bytes), 1u) << "a field cut";
  // The byte still held 1 from the first read, so a 2 here can only come from the refused request:
  // status 1 does not mean an untouched buffer.
  EXPECT_EQ(bytes[0], 2) << "the whole fields before the cut are written";
  EXPECT_EQ(request(HCI_OP_GET, HCI_CLASS_SCSI_LUN, 0, 4, nullptr, bytes), 1u) << "no key";
}

// No device change is signalled between the reads, so the new status must show without the cache
// being dropped. The disk's status and the unit's prediction state both follow the one key.
TEST_F(Desktop, AChangeOfTheDisksStatusShowsAtTheNextRead) {
  HciScsiDiskInfo disk;
  HciScsiLunInfo lun;
  ASSERT_EQ(Read(HCI_CLASS_SCSI_DISK, {0, 0, 0, 0}, disk), 0u);
  ASSERT_EQ(disk.status, 2);
  Change("scsi0.0.0.0", "status", "8");
  Change("scsi0.0.0.0", "failing_attribute", "5");
  ASSERT_EQ(Read(HCI_CLASS_SCSI_DISK, {0, 0, 0, 0}, disk), 0u);
  EXPECT_EQ(+disk.status, 8);
  ASSERT_EQ(Read(HCI_CLASS_SCSI_LUN, {0, 0, 0, 0}, lun), 0u);
  EXPECT_EQ(+lun.prediction_state, 8);
  EXPECT_EQ(+lun.failing_attribute, 5);
}

// The portable has no host adapter; its IDE drives are reported through
// the extended entry points, as the IDE family reads its packet devices.
TEST_F(StandIn, ThePortableHasNoAdapterButItsIdeDrives) {
  HciScsiControllerInfo controller;
  EXPECT_EQ(Read(HCI_CLASS_SCSI_CONTROLLER, {0, 0, 0, 0}, controller), 3u);

  HciScsiLunInfo lun{};
  // For IDE drives the address's first number is the channel and its third the drive on it: {1, 0,
  // 0, 0} is the CD-ROM drive on the second channel, {0, 0, 1, 0} the first channel's slave.
  ASSERT_EQ(GetScsiLunEx({1, 0, 0, 0}, lun), 0u);
  EXPECT_EQ(+lun.peripheral_type, 5);
  EXPECT_STREQ(lun.vendor_product, "CD-224E");
  EXPECT_STREQ(lun.revision, "1.1A");
  EXPECT_EQ(+lun.prediction_supported, 0u);
  HciScsiDiskInfo disk{};
  EXPECT_EQ(GetScsiDiskEx({1, 0, 0, 0}, disk), 3u);

  ASSERT_EQ(GetScsiLunEx({0, 0, 0, 0}, lun), 0u);
  EXPECT_EQ(+lun.peripheral_type, 0);
  EXPECT_EQ(+lun.prediction_supported, 1u);
  EXPECT_EQ(+lun.prediction_state, 2);
  ASSERT_EQ(GetScsiDiskEx({0, 0, 0, 0}, disk), 0u);
  // Sectors of 512 bytes in decimal megabytes, rounded down: 19640880 * 512 = 10056130560 bytes,
  // so 10056. The ull matters, as the product does not fit in 32 bits.
  EXPECT_EQ(+disk.capacity_mb, 19640880ull * 512 / 1000000);
  EXPECT_STREQ(disk.model, "HDD DK23BA-10");
  EXPECT_EQ(GetScsiLunEx({0, 0, 1, 0}, lun), 3u) << "no slave on the first channel";
}

class NtUser : public StandIn {
 protected:
  // The nt4 personality also makes the base class install the library in WINNT/system32.
  NtUser() : StandIn(Options{.personality = "nt4", .user_is_admin = false}) {}
};

TEST_F(NtUser, AUserWithoutAdministratorRightsBindsTheLibrary) {
  HciScsiControllerInfo controller;
  EXPECT_EQ(Read(HCI_CLASS_SCSI_CONTROLLER, {0, 0, 0, 0}, controller), 3u) << "bound: no adapter, not 10";
}

}  // namespace
