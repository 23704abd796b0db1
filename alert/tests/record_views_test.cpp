// The record views against a scripted library: the fields they read and the
// values they derive.
#include <gtest/gtest.h>

#include "record_views.h"
#include "scripted_library.h"

namespace {

// A memory module record, zero except for the fields the tests vary: package at byte 1, type at
// byte 2, serial number text from byte 111 and the size in kilobytes as four bytes from 157.
std::vector<uint8_t> Module(uint32_t kilobytes, uint8_t kind, uint8_t type, const char* serial) {
  std::vector<uint8_t> record(266);
  record[1] = kind;
  record[2] = type;
  scripted::Put(record, 157, kilobytes);
  scripted::PutText(record, 111, serial);
  return record;
}

TEST(RecordViews, MemoryModulesCompareByWhatIdentifiesThem) {
  scripted::Bind();
  struct Case {
    const char* name;
    std::vector<uint8_t> ours, theirs;
    int different;
  } cases[] = {
      {"same serial", Module(65536, 3, 4, "ABCD"), Module(65536, 3, 4, "ABCD"), 0},
      {"pairs in the other order", Module(65536, 3, 4, "ABCD"), Module(65536, 3, 4, "CDAB"), 0},
      {"three characters: no pairs", Module(65536, 3, 4, "ABC"), Module(65536, 3, 4, "CAB"), 1},
      {"another size", Module(65536, 3, 4, "ABCD"), Module(131072, 3, 4, "ABCD"), 1},
      {"another package", Module(65536, 3, 4, "ABCD"), Module(65536, 4, 4, "ABCD"), 1},
      {"another type byte", Module(65536, 3, 4, "ABCD"), Module(65536, 3, 5, "ABCD"), 1},
      {"trailing blanks", Module(65536, 3, 4, "ABCD  "), Module(65536, 3, 4, "ABCD"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both modules are scripted again for each row, at indexes 0 and 1, so nothing carries over.
    // The serial rows show the rule: "ABCD" and "CDAB" hold the same two-character pairs and
    // match, while "ABC" has an odd length and is compared as it stands.
    scripted::Set(6, 0, c.ours);
    scripted::Set(6, 1, c.theirs);
    CMemoryModuleRecord ours, theirs;
    ASSERT_EQ(ours.Read(0), 0u);
    ASSERT_EQ(theirs.Read(1), 0u);
    EXPECT_EQ(ours.IsDifferent(theirs), c.different);
  }
}

TEST(RecordViews, DerivedValues) {
  scripted::Bind();
  scripted::Set(6, 0, Module(0xFFFFFFFFu, 3, 4, ""));
  scripted::Set(6, 1, Module(0, 3, 4, ""));
  CMemoryModuleRecord unknown, empty;
  unknown.Read(0);
  empty.Read(1);
  // All bits set means an unknown size and reads as 0, not as 0xFFFFFFFF / 1024 = 4194303 MB.
  EXPECT_EQ(unknown.GetSizeMB(), 0u);
  // Both modules have the same package and type bytes; the size of 0 alone turns the name into a
  // single blank.
  EXPECT_STREQ(empty.GetTypeName(), " ");
  EXPECT_STREQ(unknown.GetTypeName(), "DIMM");
  // Index 2 was never scripted. This Read returns the status, 0 for success, while the battery and
  // drive records return true for success.
  CMemoryModuleRecord past;
  EXPECT_EQ(past.Read(2), 1u) << "the request's own status";

  std::vector<uint8_t> battery(147);
  scripted::Put<uint32_t>(battery, 84, 50);
  scripted::Put<uint32_t>(battery, 102, 40);
  scripted::Set(35, 0, battery);
  CBatteryRecord b;
  ASSERT_TRUE(b.Read(0));
  // (50 - 40) / 50 is 20 percent. The all-zero battery below would divide by zero, so it must give
  // 0.
  EXPECT_EQ(b.GetCapacityLostPercent(), 20u);
  scripted::Set(35, 1, std::vector<uint8_t>(147));
  ASSERT_TRUE(b.Read(1));
  EXPECT_EQ(b.GetCapacityLostPercent(), 0u) << "no design capacity";

  EXPECT_STREQ(record_views::DriveLetters(0), "");
  // Bit 0 is A, so 0xC, bits 2 and 3, is C and D; 0x3FFFFFF sets all 26 bits.
  EXPECT_STREQ(record_views::DriveLetters(0xC), "C:D:");
  EXPECT_STREQ(record_views::DriveLetters(0x3FFFFFF), "A:B:C:D:E:F:G:H:I:J:K:L:M:N:O:P:Q:R:S:T:U:V:W:X:Y:Z:");
}

TEST(RecordViews, TextsStopAtTheirFieldAndAFailedReadLeavesZeros) {
  scripted::Bind();
  std::vector<uint8_t> drive(118, 'X');  // no zero anywhere
  scripted::Put<uint32_t>(drive, 17, 9590);
  scripted::Set(5, 1, drive);
  CIdeDriveRecord ide;
  ASSERT_TRUE(ide.Read(1));
  EXPECT_EQ(ide.GetSerialNumber().GetLength(), 21);
  EXPECT_EQ(ide.GetModel().GetLength(), 41);
  EXPECT_EQ(ide.GetController(), 0u);
  EXPECT_EQ(ide.GetDriveOnController(), 1u);
  // The object still holds drive 1 from the read above, so the zero and the empty text show that a
  // failed read clears it.
  EXPECT_FALSE(ide.Read(3));
  EXPECT_EQ(ide.GetCapacityMB(), 0u);
  EXPECT_STREQ(ide.GetModel(), "");
}

TEST(RecordViews, AScsiDeviceNeedsBothRecordsOfItsAddress) {
  scripted::Bind();
  std::vector<uint8_t> disk(81), lun(121);
  scripted::Put<uint32_t>(disk, 1, 9100);
  // Bit 4 of the drive letter mask, E.
  scripted::Put<uint32_t>(disk, 77, 1u << 4);
  scripted::PutText(lun, 3, "VRN ST39140W");
  scripted::Put<uint16_t>(lun, 115, 5);
  scripted::Set(31, 2, disk);
  scripted::Set(30, 2, lun);
  CScsiDeviceRecord device;
  // The address packs one byte each, from the highest: controller 2, bus 1, target 3, unit 0.
  ASSERT_TRUE(device.Read(0x02010300));
  ASSERT_EQ(scripted::g_keys.size(), 2u);
  EXPECT_EQ(scripted::g_keys[0], (std::vector<uint8_t>{2, 1, 3, 0})) << "controller, bus, target, unit";
  EXPECT_EQ(device.GetCapacityMB(), 9100u);
  EXPECT_STREQ(device.GetDriveLetters(), "E:");
  EXPECT_STREQ(device.GetModel(), "VRN ST39140W");
  EXPECT_EQ(device.GetErrorNumber(), 5);
  EXPECT_EQ(device.GetBus(), 1);
  EXPECT_EQ(device.GetTarget(), 3);
  // Only the second record changes, to a request that fails; the disk record still answers, yet
  // the whole read must fail.
  scripted::Set(30, 2, lun, 3);
  EXPECT_FALSE(device.Read(0x02010300));
}

}  // namespace
