// The system ROM (class 18) and the option ROMs (class 8): on the machine
// files, each option ROM against what romheaders prints from its image
// dumped raw by `machine dump memory`, and the scan and date rules over
// images of our own.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "firmware_machine.h"
#include "fixture.h"
#include "request_table.h"
#include "request.h"
#include "system_rom.h"
#include "utilities.h"

namespace {

// The hex number after `label` in romheaders' text; -1 when it is not there.
long Field(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + label.size(), nullptr, 16);
}

HciStatus GetOptionRom(int32_t index, HciOptionRomInfo& info) {
  std::memset(&info, 0xA5, sizeof info);
  return HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_OPTION_ROM, 0, sizeof info, &index, &info);
}

std::string Overrides(const std::string& name) {
  YAML::Node file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + name + ".yaml");
  file.remove("user");
  file.remove("clock");
  return YAML::Dump(file) + "\n";
}

class RomsOfTheMachineFiles : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Machines, RomsOfTheMachineFiles, ::testing::Values("default", "desktop", "nt"));

TEST_P(RomsOfTheMachineFiles, EachOptionRomAgreesWithRomheaders) {
  YAML::Node file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + GetParam() + ".yaml");
  Firmware f(file["personality"].as<std::string>().c_str(), Overrides(GetParam()));
  int index = 0;
  for (const auto& rom : file["option_roms"]) {
    SCOPED_TRACE(index);
    HciOptionRomInfo info;
    ASSERT_EQ(GetOptionRom(index, info), HCI_SUCCESS);
    const std::string image = f.machine().dir() + "/rom" + std::to_string(index) + ".bin";
    const std::string dumped = RunCommand(std::string(MACHINE_TOOL) + " --machine " + f.machine().dir() + " dump memory " +
                                   std::to_string(+info.address) + " " + std::to_string(+info.size) + " " + image +
                                   " 2>&1");
    ASSERT_EQ(dumped, "");
    ASSERT_EQ(std::filesystem::file_size(image), +info.size);
    const std::string text = RunCommand("PATH=\"$PATH:/usr/bin:/bin\" romheaders " + image + " 2>&1");
    EXPECT_NE(text.find("Signature: 0x55aa (Ok)"), std::string::npos) << text << dumped;
    EXPECT_EQ(+info.size, static_cast<uint32_t>(Field(text, "Initialization Size: ") * 512)) << text;
    const long vendor = Field(text, "Vendor ID: ");
    EXPECT_STREQ(info.vendor, GetPciVendorName(static_cast<WORD>(vendor))) << text;
    const long revision = Field(text, "Revision Level of Code/Data: ");
    EXPECT_EQ(std::string(info.revision), std::to_string(revision >> 8) + "." + std::to_string(revision & 0xFF));
    EXPECT_EQ(+info.address, std::stoul(rom["address"].as<std::string>(), nullptr, 0));
    EXPECT_NE(+info.year, 0) << "the date in the image";
    ++index;
  }
  HciOptionRomInfo info;
  EXPECT_EQ(GetOptionRom(index, info), HCI_ERROR_NO_SUCH_ROM);
  EXPECT_EQ(info.vendor[0], static_cast<char>(0xA5)) << "nothing written";
}

TEST_P(RomsOfTheMachineFiles, TheSystemRomAsTheDescriptionSays) {
  YAML::Node file = YAML::LoadFile(std::string(HCI_MACHINES_DIR) + "/" + GetParam() + ".yaml");
  Firmware f(file["personality"].as<std::string>().c_str(), Overrides(GetParam()));
  HciSystemRomInfo info;
  std::memset(&info, 0xA5, sizeof info);
  ASSERT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_SYSTEM_ROM, 0, sizeof info, nullptr, &info),
            HCI_SUCCESS);
  const std::string date = file["bios"]["date"].as<std::string>();
  EXPECT_STREQ(info.bios_date, (date.substr(0, 6) + "19" + date.substr(6)).c_str());
  EXPECT_STREQ(info.bios_version, file["bios"]["version"].as<std::string>().c_str());
  const auto bytes = file["bios"]["family_bytes"];
  EXPECT_EQ(+info.byte_e4, std::stoul(bytes[0].as<std::string>(), nullptr, 0));
  EXPECT_EQ(+info.byte_e6, std::stoul(bytes[1].as<std::string>(), nullptr, 0));
  EXPECT_EQ(+info.byte_e7, std::stoul(bytes[2].as<std::string>(), nullptr, 0));
  // The data area: the first serial port at 400h, the base memory at 413h.
  const uint16_t com1 = static_cast<uint16_t>(info.bios_data_area[0] | info.bios_data_area[1] << 8);
  EXPECT_EQ(com1, 0x3F8);
  EXPECT_EQ(info.bios_data_area[0x13] | info.bios_data_area[0x14] << 8, 639);
}

// ---- the rules over images of our own -----------------------------------------------

TEST(RomDate, TheFirstDateOfEachForm) {
  struct Case {
    const char* text;
    bool two_digit;
    int year, month, day;  // as found, before the century is added
  } const cases[] = {
      {"BIOS 08/15/99 rev", false, 99, 8, 15},
      {"built 1998/12/31", false, 1998, 12, 31},
      {"13/40/99 only", false, 0, 0, 0},
      {"v2.1 3/4/2001", false, 2001, 3, 4},
      // The listed vendors' form: two year digits at most.
      {"11/23/1998", true, 19, 11, 23},
      {"1998/12/31", true, 31, 8, 12},  // found at its "8", as at every digit
      // A number past a short's range is no number.
      {"40000/1/1 then 1/2/03", false, 3, 1, 2},
      // Digits and slashes up to the image's very end: nothing read beyond.
      {"12/31/", false, 0, 0, 0},
      {"12/3", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WORD year = 0, month = 0, day = 0;
    // The image is exactly the text: no terminator behind it.
    const std::size_t size = std::strlen(c.text);
    std::unique_ptr<BYTE[]> image(new BYTE[size]);
    std::memcpy(image.get(), c.text, size);
    EXPECT_EQ(FindRomDate(image.get(), size, c.two_digit, year, month, day), c.year != 0);
    EXPECT_EQ(+year, c.year);
    EXPECT_EQ(+month, c.month);
    EXPECT_EQ(+day, c.day);
  }
}

// Option ROMs of a fixture, with gaps between them.
class OptionRomScan : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Platforms, OptionRomScan, ::testing::Values("windows98", "nt4"));

TEST_P(OptionRomScan, TheRomsInAddressOrderAndTheirDates) {
  Firmware f(GetParam(),
             "option_roms:\n"
             "  - {address: 0xC0000, size: 32K, vendor_id: 0x1002, code_revision: 0x0201, date: \"08/15/99\", text: V}\n"
             "  - {address: 0xC8000, size: 2K, vendor_id: 0x104C, code_revision: 0x0100, date: \"11/23/98\", text: T}\n"
             "  - {address: 0xD0000, size: 48K, vendor_id: 0x9004, date: \"1998/12/31\", text: S}\n");
  struct Case {
    int32_t index;
    HciStatus status;
    uint32_t address, size;
    const char* revision;
    int year, month, day;
  } const cases[] = {
      {0, HCI_SUCCESS, 0xC0000, 32768, "2.1", 1999, 8, 15},
      {1, HCI_SUCCESS, 0xC8000, 2048, "1.0", 1998, 11, 23},  // a listed vendor: two year digits
      // 48 KB at D0000h runs past a 64 KB block: read in pieces, its date found.
      {2, HCI_SUCCESS, 0xD0000, 49152, "0.0", 1998, 12, 31},
      {3, HCI_ERROR_NO_SUCH_ROM, 0, 0, "", 0, 0, 0},
      {-1, HCI_ERROR_NO_SUCH_ROM, 0, 0, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    HciOptionRomInfo info;
    ASSERT_EQ(GetOptionRom(c.index, info), c.status);
    if (c.status != HCI_SUCCESS) continue;
    EXPECT_EQ(+info.address, c.address);
    EXPECT_EQ(+info.size, c.size);
    EXPECT_STREQ(info.revision, c.revision);
    EXPECT_EQ(+info.year, c.year);
    EXPECT_EQ(+info.month, c.month);
    EXPECT_EQ(+info.day, c.day);
    EXPECT_EQ(info.vendor[80], 0);
    EXPECT_EQ(info.zero[0] | info.zero[1] | info.zero[2], 0);
  }
  EXPECT_EQ(HciRequestEntry(RequestClassTable, HCI_OP_GET, HCI_CLASS_OPTION_ROM, 0, 161, nullptr, nullptr),
            HCI_ERROR_INVALID_REQUEST);
}

}  // namespace
