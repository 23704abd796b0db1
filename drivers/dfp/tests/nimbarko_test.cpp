// NIMBARKO.VXD through DeviceIoControl on a Windows 95 machine (build 950,
// the direct path) and a Windows 98 machine (the IOS path), checked against
// the simulated drives.
#include <string>

#include "nimbarko_fixture.h"

namespace nimbarko_test {
namespace {

std::string Text(const std::array<std::uint8_t, 512>& identify, unsigned word, unsigned chars) {
    std::string s;
    for (unsigned i = 0; i < chars; ++i) s += static_cast<char>(identify[word * 2 + (i ^ 1)]);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class BothPaths : public NimbarkoTest, public ::testing::WithParamInterface<Platform> {
protected:
    void SetUp() override { Boot(GetParam()); }
};

TEST_P(BothPaths, VersionAndDeviceMap) {
    VersionBlock block;
    std::memset(&block, 0xCC, sizeof block);
    DfpStatus status{};
    DWORD bytes = 0;
    ASSERT_EQ(Call(IOCTL_NIMBARKO_GET_VERSION, &block, sizeof block, &status, sizeof status, &bytes), 0u);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(block.version, 1);
    EXPECT_EQ(block.capabilities, 7u);
    // Disk on 0 master, the CD-ROM (ATAPI) on 1 master.
    EXPECT_EQ(block.map01, 0x01 | 0x04 | 0x40);
    EXPECT_EQ(block.map23, 0);
    EXPECT_EQ(block.reserved6, 0xCC);
    EXPECT_EQ(block.reserved11[12], 0xCC);

    GetVersionParams in{}, out{};
    ASSERT_EQ(Call(SMART_GET_VERSION_CODE, &in, sizeof in, &out, sizeof out, &bytes), 0u);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(out.device_map, 0x45);
    EXPECT_EQ(out.capabilities, 7u);
    // A 16-byte output: the answer goes to the input, the status behind 4.
    std::uint8_t small[16] = {};
    std::memset(&in, 0, sizeof in);
    ASSERT_EQ(Call(SMART_GET_VERSION_CODE, &in, sizeof in, small, sizeof small, &bytes), 0u);
    EXPECT_EQ(in.version, 1);
    EXPECT_EQ(in.device_map, 0x45);
    EXPECT_EQ(Call(SMART_GET_VERSION_CODE, &in, sizeof in, small, 20), 50u);
    EXPECT_EQ(Call(IOCTL_NIMBARKO_GET_VERSION, &block, 23, &status, sizeof status), 50u);
    EXPECT_EQ(status.status, kBadBuffer);
}

TEST_P(BothPaths, IdentifyAtaAndAtapiDevices) {
    SmartAnswer disk = Receive(0, 0xEC);
    ASSERT_EQ(disk.error, 0u);
    EXPECT_EQ(disk.status, 0);
    EXPECT_EQ(disk.bytes, 16u + 512u);
    EXPECT_EQ(Text(disk.data, 27, 40), "HDD DK23BA-10");
    EXPECT_EQ(Text(disk.data, 10, 20), "52F7H4A1");

    SmartAnswer cd = Receive(2, 0xA1);
    ASSERT_EQ(cd.error, 0u);
    EXPECT_EQ(Text(cd.data, 27, 40), "CD-224E");
    EXPECT_EQ(cd.data[1] & 0x80, 0x80) << "a packet device";
    // A packet device aborts IDENTIFY DEVICE: the drive's error comes back.
    SmartAnswer abort = Receive(2, 0xEC);
    EXPECT_NE(abort.error, 0u);
    EXPECT_EQ(abort.status, kDriveError);
    EXPECT_EQ(abort.ide_error, simpc::ata::kAbrt);
    EXPECT_EQ(abort.bytes, 0u);

    // The private command block, into the caller's own buffer.
    std::array<std::uint8_t, 512> data{};
    CommandBlock block{};
    block.flags = kReadsData;
    block.buffer = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data.data()));
    block.length = 512;
    block.task_file = {0, 1, 1, 0, 0, 0xA0, 0xEC};
    block.drive = 0;
    DfpStatus status{};
    DWORD bytes = 0;
    ASSERT_EQ(Call(IOCTL_NIMBARKO_SEND_COMMAND, &block, sizeof block, &status, sizeof status, &bytes), 0u);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(bytes, 512u);
    EXPECT_EQ(data, disk.data);
}

TEST_P(BothPaths, SmartDataAndThresholdsFollowTheDrive) {
    Change("ide0.master", "attribute.5", "40");
    SmartAnswer values = Receive(0, 0xB0, 0xD0);
    ASSERT_EQ(values.error, 0u);
    EXPECT_EQ(values.bytes, 528u);
    // Attribute 5 is the fourth entry of the default disk's table.
    EXPECT_EQ(values.data[2 + 12 * 3], 5);
    EXPECT_EQ(values.data[2 + 12 * 3 + 3], 40);
    SmartAnswer thresholds = Receive(0, 0xB0, 0xD1);
    ASSERT_EQ(thresholds.error, 0u);
    EXPECT_EQ(thresholds.data[2 + 12 * 3], 5);
    EXPECT_EQ(thresholds.data[2 + 12 * 3 + 1], 36);
    std::uint8_t sum = 0;
    for (std::uint8_t b : thresholds.data) sum = static_cast<std::uint8_t>(sum + b);
    EXPECT_EQ(sum, 0);
    // ENABLE OPERATIONS has no data.
    SmartAnswer enable = Smart(SMART_SEND_DRIVE_COMMAND_CODE, Command(0, 0xB0, 0xD8, 0), 16);
    EXPECT_EQ(enable.error, 0u);
    EXPECT_EQ(enable.status, 0);
    EXPECT_EQ(enable.bytes, 12u);
}

INSTANTIATE_TEST_SUITE_P(Nimbarko, BothPaths, ::testing::Values(kWindows95, kWindows98),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbarko_test
