// The firmware call layer, CMOS access and the BIOS-item utilities against
// the simulated firmware: on Windows 98 through QUILBRAX.VXD, on Windows NT
// through the maker's NT driver stand-in.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "cmos.h"
#include "firmware_calls.h"
#include "floppy.h"
#include "platform_version.h"
#include "firmware_machine.h"
#include "test_machine.h"
#include "utilities.h"

using testing_machine::TestMachine;
using namespace quilbrax;

namespace {

// The default machine's bios map with the system id and ROM date given.
std::string BiosOverride(const char* system_id, const char* date) {
  return std::string("bios:\n  vendor: Varnel\n  version: 686T2 v1.10\n  date: \"") + date +
         "\"\n  family: 686T2\n  system_id: " + system_id +
         "\n  id_byte1: 0x06\n  id_byte2: 0x4A\n  family_bytes: [0x54, 0x06, 0x02]\n  rom_size_kb: 256\n"
         "  board_revision: 0x43\n  model_code: 0x1C\n  onboard_memory_mb: 0\n  max_memory_mb: 256\n"
         "  items: {21: 1, 22: 3, 23: 1, 32: 0, 33: 1, 46: 0, 49: 1}\n"
         "  text_item: Property of the Varnel field service pool\n  asset_tag: LUM-004711\n"
         "  protection_mask: 0x38\n  protection_state: 0x10\n";
}

constexpr char kTextItem[] = "Property of the Varnel field service pool";

class FirmwareCalls : public ::testing::TestWithParam<const char*> {};

TEST_P(FirmwareCalls, SystemIdMemoryThermalAndItems) {
  Firmware f(GetParam());
  BYTE id1 = 0, id2 = 0;
  WORD id = 0;
  EXPECT_EQ(GetSystemId(&id1, &id2, &id), 1);
  EXPECT_EQ(id1, 0x06);
  EXPECT_EQ(id2, 0x4A);
  EXPECT_EQ(id, 0x0850);
  DWORD below = 0, above = 0;
  EXPECT_EQ(GetExtendedMemory(&below, &above), 1);
  EXPECT_EQ(below, 15u * 1024);
  EXPECT_EQ(above, 48u * 1024);
  DWORD thermal = 99;
  EXPECT_EQ(ReadCpuThermalState(&thermal), 1);
  EXPECT_EQ(thermal, 0u);
  EXPECT_FALSE(IsEisaSystem());
  EXPECT_EQ(GetBiosItem22State(), 3);
  EXPECT_EQ(GetBiosItem23State(), 1);
  BYTE value = 0;
  EXPECT_EQ(AccessBiosItem21(0, &value), 1);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(AccessBiosItem(99, 0, &value), 0);  // no such item
  value = 0;
  EXPECT_EQ(AccessBiosItem(22, 1, &value), 1);
  EXPECT_EQ(GetBiosItem22State(), 0);
}

TEST_P(FirmwareCalls, MemoryErrorStatusAndItsAvailability) {
  struct Case {
    const char* overrides;
    bool available;
  } const cases[] = {{"", true}, {"memory_errors:\n  reporting: false\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available ? "reporting" : "not reporting");
    Firmware f(GetParam(), c.overrides);
    WORD status = 0xFFFF;
    EXPECT_EQ(ReadEccErrorStatus(&status), c.available ? 1 : 0);
    if (c.available) {
      EXPECT_EQ(status, 0);  // no errors yet
    }
    EXPECT_EQ(IsEccStatusAvailable(), c.available ? 1 : 0);
  }
}

TEST_P(FirmwareCalls, Int1AOnThePlatformsPath) {
  Firmware f(GetParam());
  constexpr uint32_t kPciSignature = 0x20494350;  // "PCI "
  if (f.nt()) {
    BiosIntCallBlock in{}, out{};
    in.eax = 0xB101;
    ASSERT_TRUE(CallInt1ANt(&in, &out));
    EXPECT_EQ(out.edx, kPciSignature);
    EXPECT_EQ(out.eflags & kCarryFlag, 0u);
  } else {
    V86InterruptBlock in{}, out{};
    in.eax = 0xB101;
    ASSERT_TRUE(CallInt1AVxd(&in, &out));
    EXPECT_EQ(out.edx, kPciSignature);
    EXPECT_EQ(out.eflags & kCarryFlag, 0u);
  }
}

TEST_P(FirmwareCalls, PhysicalMemoryAndTheFirstMegabyte) {
  Firmware f(GetParam(), "eisa: true\n");
  EXPECT_TRUE(IsEisaSystem());
  BYTE id1 = 1, id2 = 1;
  WORD id = 1;
  // On an EISA system the id registers are not the maker's.
  EXPECT_EQ(GetSystemId(&id1, &id2, &id), 1);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(id1, 0);

  char date[9] = {};
  EXPECT_EQ(ReadPhysicalMemory(0xFFFF5, 8, date), 8u);
  EXPECT_STREQ(date, "03/15/99");
  BYTE buffer[32];
  EXPECT_EQ(ReadPhysicalMemory(0xFFFF0, 16, buffer), 16u);  // the last bytes of the block
  EXPECT_EQ(ReadPhysicalMemory(0xFFFD9, 0, buffer), 0u);
  DWORD crossing = ReadPhysicalMemory(0xEFFF8, 16, buffer);
  DWORD above = ReadPhysicalMemory(0x100000, 16, buffer);
  if (f.nt()) {
    EXPECT_EQ(crossing, 16u);
    EXPECT_EQ(above, 16u);
  } else {
    // The driver maps one 64 KB block below 1 MB per request.
    EXPECT_EQ(crossing, 0u);
    EXPECT_EQ(above, 0u);
    EXPECT_EQ(ReadPhysicalMemory(0xFFFF0, 17, buffer), 0u);
  }
}

TEST_P(FirmwareCalls, ProtectedModeCallsRefusedOnAnOldRom) {
  struct Case {
    const char* date;
    bool answers;
  } const cases[] = {{"05/31/97", false}, {"06/01/97", true}, {"03/15/99", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    Firmware f(GetParam(), BiosOverride("0x0850", c.date));
    Bios32CallBlock in{}, out{};
    in.eax = 0xE800;
    EXPECT_EQ(CallBios32Nt(&in, &out) != FALSE, c.answers);
    if (c.answers) {
      EXPECT_EQ(out.ebx & 0xFFFF, 0x0850u);
    }
  }
}

TEST_P(FirmwareCalls, CallBios32NtBoundsItsData) {
  Firmware f(GetParam());
  struct {
    Bios32CallBlock head;
    char data[81];
  } block{}, answer{};
  block.head.eax = 0xE845, block.head.ecx = 0x13, block.head.out_length = 81;
  // The block's lengths must fit the sizes given.
  EXPECT_FALSE(CallBios32Nt(&block, sizeof block, &answer, sizeof answer - 1, 0x15));
  EXPECT_FALSE(CallInt15Nt(&block, sizeof block, &answer, sizeof answer - 1));
  ASSERT_TRUE(CallBios32Nt(&block, sizeof block, &answer, sizeof answer, 0x15));
  EXPECT_STREQ(answer.data, kTextItem);

  // A call's data selector is freed, also when the BIOS sets the carry: far
  // more calls than the descriptor table has entries all get their data.
  auto refused = block;
  refused.head.ebx = 5;  // no such operation
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(CallBios32Nt(&refused, sizeof refused, &answer, sizeof answer, 0x15)) << i;
    answer = {};
    ASSERT_TRUE(CallBios32Nt(&block, sizeof block, &answer, sizeof answer, 0x15)) << i;
    ASSERT_STREQ(answer.data, kTextItem) << i;
  }
}

TEST_P(FirmwareCalls, TextItemGetSetAndItsCache) {
  Firmware f(GetParam());
  char text[81] = {};
  EXPECT_EQ(AccessBiosTextItem(0, text, 80, 0), 0);
  EXPECT_EQ(AccessBiosTextItem(1, text, sizeof text, 0), 0);  // a set needs the write enable
  ASSERT_EQ(AccessBiosTextItem(0, text, sizeof text, 0), 1);
  EXPECT_STREQ(text, kTextItem);

  char set[81] = "Asset 42";
  ASSERT_EQ(AccessBiosTextItem(1, set, sizeof set, 1), 1);
  // Later gets are served from the kept copy, whatever the BIOS holds now.
  struct {
    Bios32CallBlock head;
    char data[81];
  } block{}, answer{};
  block.head.eax = 0xE845, block.head.ebx = 1, block.head.ecx = 0x13, block.head.in_length = 80;
  std::memset(block.data, 'x', 80);
  ASSERT_TRUE(CallBios32Nt(&block, sizeof block, &answer, sizeof answer, 0x15));
  char again[81] = {};
  ASSERT_EQ(AccessBiosTextItem(0, again, sizeof again, 0), 1);
  EXPECT_STREQ(again, "Asset 42");
}

// A set writes the text once, padded with blanks to 80 characters on both
// platforms. On a ROM too old for the protected-mode entry the NT fallback
// is refused, so a set that ran it after its first write would fail.
TEST_P(FirmwareCalls, TextItemSetPadsWithBlanksAndWritesOnce) {
  for (const char* date : {"03/15/99", "05/31/97"}) {
    SCOPED_TRACE(date);
    Firmware f(GetParam(), BiosOverride("0x0850", date));
    char set[81] = "Asset 42";
    ASSERT_EQ(AccessBiosTextItem(1, set, sizeof set, 1), 1);
    SetMainDriver(f.driver());  // forgets the kept copy: the next get asks the BIOS
    char stored[81];
    std::memset(stored, 'x', sizeof stored);
    ASSERT_EQ(AccessBiosTextItem(0, stored, sizeof stored, 0), 1);
    std::string expected = "Asset 42" + std::string(72, ' ');
    EXPECT_EQ(std::string(stored, 80), expected);
    EXPECT_EQ(stored[80], 0);
  }
}

TEST_P(FirmwareCalls, WithoutTheDriverNothingAnswers) {
  Firmware f(GetParam());
  SetMainDriver(INVALID_HANDLE_VALUE);
  BYTE buffer[16];
  DWORD a = 0, b = 0;
  WORD status = 0;
  char text[81] = {};
  V86InterruptBlock v86{};
  Bios32CallBlock block{};
  BiosIntCallBlock intcall{};
  SelectorRequest selector{};
  EXPECT_FALSE(CallInt15Vxd(&v86, &v86));
  EXPECT_FALSE(CallInt1AVxd(&v86, &v86));
  EXPECT_FALSE(CallInt15Nt(&block, &block));
  EXPECT_FALSE(CallBios32Nt(&block, &block));
  EXPECT_FALSE(CallInt1ANt(&intcall, &intcall));
  EXPECT_FALSE(MapBiosBufferNt(&selector));
  EXPECT_EQ(ReadPhysicalMemory(0xF0000, 16, buffer), 0u);
  EXPECT_EQ(GetExtendedMemory(&a, &b), 0);
  EXPECT_EQ(ReadCpuThermalState(&a), 0);
  EXPECT_EQ(ReadEccErrorStatus(&status), 0);
  EXPECT_EQ(IsEccStatusAvailable(), 0);
  EXPECT_EQ(AccessBiosTextItem(0, text, sizeof text, 0), 0);
  BYTE id1 = 1, id2 = 1;
  WORD id = 1;
  EXPECT_EQ(GetSystemId(&id1, &id2, &id), 1);
  EXPECT_EQ(id, 0);
  // A failure is not kept: with the driver back the id is read.
  SetMainDriver(f.driver());
  EXPECT_EQ(GetSystemId(&id1, &id2, &id), 1);
  EXPECT_EQ(id, 0x0850);
}

INSTANTIATE_TEST_SUITE_P(Platforms, FirmwareCalls, ::testing::Values("windows98", "nt4"));

class Cmos : public ::testing::TestWithParam<const char*> {};

TEST_P(Cmos, BanksThroughTheChosenBackEnd) {
  struct Case {
    const char* system_id;
    BYTE base;
  } const cases[] = {{"0x0850", 128}, {"852", 64}, {"900", 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system_id);
    Firmware f(GetParam(), BiosOverride(c.system_id, "03/15/99"));
    CmosAccess cmos;
    EXPECT_EQ(cmos.BackEnd(), CmosBackEnd::kBiosService);
    EXPECT_EQ(GetExtendedCmosBase(), c.base);
    EXPECT_EQ(cmos.Read(0x24), 0x1C);  // the model code
    EXPECT_EQ(cmos.ReadExtended(3), 0x06);
    EXPECT_EQ(cmos.ReadExtended(4), 0x4A);
    EXPECT_EQ(ReadCmosViaBios(0x24), 0x1C);
  }
}

TEST_P(Cmos, WritesAndTheExtendedChecksum) {
  Firmware f(GetParam());
  CmosAccess cmos;
  ASSERT_NE(cmos.WriteExtended(0x40, 0xFF), 0);
  EXPECT_EQ(cmos.ReadExtended(0x40), 0xFF);  // a stored FFh is a byte, not a failure
  // Bytes 10h-5Dh that sum to 1234h (77 x 3Ch + 28h), and a checksum that
  // is wrong before the update.
  for (int i = 0x10; i <= 0x5C; ++i) ASSERT_NE(cmos.WriteExtended(i, 0x3C), 0) << i;
  ASSERT_NE(cmos.WriteExtended(0x5D, 0x28), 0);
  ASSERT_NE(cmos.WriteExtended(0x5E, 0), 0);
  ASSERT_NE(cmos.WriteExtended(0x5F, 0), 0);
  ASSERT_TRUE(cmos.UpdateExtendedCmosChecksum());
  EXPECT_EQ(cmos.ReadExtended(0x5E), 0x12);
  EXPECT_EQ(cmos.ReadExtended(0x5F), 0x34);
}

TEST_P(Cmos, DriverRequests) {
  Firmware f(GetParam());
  BYTE bytes[2] = {};
  EXPECT_EQ(ReadCmosNt(0x17, 2, bytes), 2u);
  EXPECT_EQ(bytes[0] | bytes[1] << 8, 15 * 1024);
  EXPECT_EQ(ReadExtendedCmosNt(3, 2, bytes), 2u);
  EXPECT_EQ(bytes[0], 0x06);
  if (!f.nt()) return;  // the writes are the maker's NT driver's
  EXPECT_NE(WriteExtendedCmosNt(0x5A, 0x41), 0);
  EXPECT_EQ(CmosAccess().ReadExtended(0x41), 0x5A);
  EXPECT_NE(WriteCmosNt(0x33, 0x40), 0);
  EXPECT_EQ(CmosAccess().Read(0x40), 0x33);
  EXPECT_EQ(ReadCmosNt(0x7F, 2, bytes), 0u);  // runs past the bank
}

TEST_P(Cmos, WithoutTheDriverEveryReadFailsAndNothingIsSummed) {
  Firmware f(GetParam());
  SetMainDriver(INVALID_HANDLE_VALUE);
  CmosAccess cmos;
  EXPECT_EQ(cmos.Read(0x24), -1);
  EXPECT_EQ(cmos.ReadExtended(3), -1);
  EXPECT_EQ(cmos.Write(0x40, 1), 0);
  EXPECT_FALSE(cmos.UpdateExtendedCmosChecksum());
}

INSTANTIATE_TEST_SUITE_P(Platforms, Cmos, ::testing::Values("windows98", "nt4"));

// Windows 98 with the stand-in driver as the main driver, its answers set
// by the test.
class CmosOnAStandIn : public ::testing::Test {
 protected:
  static constexpr DWORD kServiceAnswers = 1, kSystemIdAnswers = 2;
  explicit CmosOnAStandIn(const std::string& overrides = "") : machine_{{.overrides = overrides}} {
    std::string system = machine_.dir() + "/C/WINDOWS/SYSTEM";
    std::filesystem::create_directories(system);
    std::filesystem::create_symlink(FAKE_QUILBRAX_FILE, system + "/FAKEQBX.VXD");
    ReadPlatformVersion();
    driver_ = CreateFileA("\\\\.\\FAKEQBX.VXD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    EXPECT_NE(driver_, INVALID_HANDLE_VALUE) << GetLastError();
    SetMainDriver(driver_);
  }
  ~CmosOnAStandIn() override {
    SetMainDriver(INVALID_HANDLE_VALUE);
    if (driver_ != INVALID_HANDLE_VALUE) CloseHandle(driver_);
  }
  void Answer(DWORD answers) {
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(driver_, 0x7F00, &answers, sizeof answers, nullptr, 0, &returned, nullptr));
  }
  // The next accessor probes the firmware again.
  void Reprobe() { SetMainDriver(driver_); }

 private:
  TestMachine machine_;
  HANDLE driver_ = INVALID_HANDLE_VALUE;
};

// The service's base comes from the system id; one that could not be read
// decides nothing, and the id read later does: system id 852 puts extended
// byte 3 at service index 67 (the stand-in answers each index's low byte).
TEST_F(CmosOnAStandIn, TheExtendedBaseWaitsForASystemIdThatWasRead) {
  Answer(kServiceAnswers);
  CmosAccess cmos;
  ASSERT_EQ(cmos.BackEnd(), CmosBackEnd::kBiosService);
  EXPECT_EQ(cmos.ReadExtended(3), 131);  // base 128 while the id is not known
  Answer(kServiceAnswers | kSystemIdAnswers);
  EXPECT_EQ(cmos.ReadExtended(3), 67);
  EXPECT_EQ(CmosAccess().ReadExtended(3), 67);
  EXPECT_EQ(GetExtendedCmosBase(), 64);
}

DWORD WINAPI ReadCmosPairs(LPVOID parameter) {
  auto* wrong = static_cast<LONG*>(parameter);
  CmosAccess cmos;
  for (int i = 0; i < 200; ++i) {
    if (cmos.Read(0x24) != 0x33) InterlockedIncrement(wrong);
    if (cmos.ReadExtended(0x13) != 0x22) InterlockedIncrement(wrong);
  }
  return 0;
}

// The diskette swap option is bit 0 of extended byte 18; a read that fails
// (-1, every bit set) says nothing, so the option is off.
class FloppySwapOption : public CmosOnAStandIn {
 protected:
  FloppySwapOption() : CmosOnAStandIn("cmos:\n  extended: {18: 0x01}\n") {}
};

TEST_F(FloppySwapOption, BitZeroOfExtendedByte18AndOffWhenTheReadFails) {
  Answer(0);  // no service, no system id: the ports
  EXPECT_EQ(IsFloppySwapOn(), 1);
  Answer(kServiceAnswers);
  Reprobe();
  {
    CmosAccess cmos;
    ASSERT_EQ(cmos.BackEnd(), CmosBackEnd::kBiosService);
  }
  Answer(0);  // the chosen service fails from now on
  ASSERT_EQ(CmosAccess().ReadExtended(18), -1);
  EXPECT_EQ(IsFloppySwapOn(), 0);
}

class CmosPorts : public CmosOnAStandIn {
 protected:
  CmosPorts() : CmosOnAStandIn("cmos:\n  standard: {0x24: 0x33, 0x14: 0x44}\n  extended: {3: 0x11, 19: 0x22}\n") {}
};

// Without the BIOS service Windows 98 goes to the ports: index, then data,
// two driver requests each. Another caller between them (here another
// thread, whose requests the stand-in lets in after every index write)
// must not move the index under a read.
TEST_F(CmosPorts, AnIndexAndItsDataAreOneAccess) {
  Answer(kSystemIdAnswers);
  CmosAccess cmos;
  ASSERT_EQ(cmos.BackEnd(), CmosBackEnd::kPorts);
  LONG wrong = 0;
  HANDLE other = CreateThread(nullptr, 0, ReadCmosPairs, &wrong, 0, nullptr);
  ASSERT_NE(other, nullptr);
  for (int i = 0; i < 200; ++i) {
    if (cmos.Read(0x14) != 0x44) InterlockedIncrement(&wrong);
    if (cmos.ReadExtended(3) != 0x11) InterlockedIncrement(&wrong);
  }
  ASSERT_EQ(WaitForSingleObject(other, 60000), WAIT_OBJECT_0);
  CloseHandle(other);
  EXPECT_EQ(wrong, 0);
  // Extended byte 13h through the ports: page 4, data port 803h; writes too.
  ASSERT_NE(cmos.WriteExtended(0x13, 0x5A), 0);
  EXPECT_EQ(cmos.ReadExtended(0x13), 0x5A);
  ASSERT_NE(cmos.Write(0x14, 0x45), 0);
  EXPECT_EQ(cmos.Read(0x14), 0x45);
}

}  // namespace
