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
    EXPECT_EQ(std::uint32_t{block.capabilities}, 7u);
    // Disk on 0 master, the CD-ROM (ATAPI) on 1 master.
    EXPECT_EQ(block.map01, 0x01 | 0x04 | 0x40);
    EXPECT_EQ(block.map23, 0);
    EXPECT_EQ(block.reserved6, 0xCC);
    EXPECT_EQ(block.reserved11[12], 0xCC);

    GetVersionParams in{}, out{};
    ASSERT_EQ(Call(SMART_GET_VERSION_CODE, &in, sizeof in, &out, sizeof out, &bytes), 0u);
    EXPECT_EQ(bytes, 24u);
    EXPECT_EQ(out.device_map, 0x45);
    EXPECT_EQ(std::uint32_t{out.capabilities}, 7u);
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
    EXPECT_EQ(abort.error, GetParam().direct ? 50u : 1u);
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

// The status table's answers for refused requests, on the published SMART
// requests (status in DRIVERSTATUS at offset 4) and the private block.
struct Refusal {
    const char* what;
    std::uint8_t drive, command, features, drive_head;
    std::uint32_t buffer_size;
    bool reserved;
    std::uint8_t status_95, status_98;  // 0: the request fails with error 50 and a debug text
};

TEST_P(BothPaths, SmartRefusals) {
    const Refusal cases[] = {
        {"SMART feature D9h", 0, 0xB0, 0xD9, 0xA0, 512, false, kBadRegister, kBadRegister},
        {"SMART feature DAh", 0, 0xB0, 0xDA, 0xA0, 512, false, kBadRegister, kBadRegister},
        {"command EFh", 0, 0xEF, 0, 0xA0, 512, false, kBadCommand, kBadCommand},
        {"slave nibble for drive 0", 0, 0xEC, 0, 0xB0, 512, false, kBadDrive, kBadDrive},
        {"reserved field", 0, 0xEC, 0, 0xA0, 512, true, kReservedNotZero, kReservedNotZero},
        {"256-byte buffer", 0, 0xEC, 0, 0xA0, 256, false, kBadBuffer, kBadBuffer},
        {"no drive on a claimed channel", 3, 0xEC, 0, 0xB0, 512, false, kNoDriveOrNoInterrupt, kBadDrive},
        {"third channel", 4, 0xEC, 0, 0xA0, 512, false, 0, kBadDrive},
        {"drive number 200", 200, 0xEC, 0, 0xA0, 512, false, 0, kBadDrive},
    };
    const bool direct = GetParam().direct;
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        SendCmdIn in = Command(c.drive, c.command, c.features, c.buffer_size);
        in.regs.drive_head = c.drive_head;
        if (c.reserved) in.reserved_dwords[2] = 1;
        SmartAnswer a = Smart(SMART_RCV_DRIVE_DATA_CODE, in, c.buffer_size + 16);
        std::uint8_t want = direct ? c.status_95 : c.status_98;
        if (want == 0) {
            EXPECT_EQ(a.error, 50u);
            EXPECT_EQ(a.status, 0);
        } else {
            EXPECT_EQ(a.error, 1u);
            EXPECT_EQ(a.status, want);
        }
        EXPECT_EQ(a.bytes, 0u);
    }
    std::vector<std::string> debug;
    if (direct)
        debug = {"NIMBARKO.VXD: [Error] DfpVsdSendCommand_Osr1(Drive Number 00000004 ) <- NOT SUPPORTED",
                 "NIMBARKO.VXD: [Error] DfpVsdSendCommand_Osr1(Drive Number 000000C8 ) <- NOT SUPPORTED"};
    EXPECT_EQ(LogLines("NIMBARKO.VXD: [Error]"), debug);
    // A short output: refused, nothing written.
    std::uint8_t out[15];
    std::memset(out, 0xAB, sizeof out);
    SendCmdIn in = Command(0, 0xEC);
    EXPECT_EQ(Call(SMART_RCV_DRIVE_DATA_CODE, &in, sizeof in, out, sizeof out), 1u);
    EXPECT_EQ(out[4], 0xAB);
}

TEST_P(BothPaths, CommandBlockRefusals) {
    struct Case {
        const char* what;
        std::uint32_t flags, length;
        std::uint8_t drive, command, features;
        std::uint8_t status;
    };
    const Case cases[] = {
        {"flags 4", 4, 512, 0, 0xEC, 0, kBadFlagsOrBusy},
        {"a data read of 256 bytes", kReadsData, 256, 0, 0xEC, 0, kBadBuffer},
        {"drive 16", kReadsData, 512, 16, 0xEC, 0, kBadDrive},
        {"command EFh", kReadsData, 512, 0, 0xEF, 0, kBadCommand},
        {"no such drive", kReadsData, 512, 3, 0xEC, 0, kNoDriveOrNoInterrupt},
        {"SMART feature D9h", 0, 0, 0, 0xB0, 0xD9, kBadRegister},
    };
    std::array<std::uint8_t, 512> data{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandBlock block{};
        block.flags = c.flags;
        block.buffer = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(data.data()));
        block.length = c.length;
        block.task_file = {c.features, 1, 1, 0x4F, 0xC2, static_cast<std::uint8_t>(c.drive % 2 ? 0xB0 : 0xA0),
                           c.command};
        block.drive = c.drive;
        DfpStatus status{};
        EXPECT_EQ(Call(IOCTL_NIMBARKO_SEND_COMMAND, &block, sizeof block, &status, sizeof status), 50u);
        EXPECT_EQ(status.status, c.status);
    }
}

TEST_P(BothPaths, UnknownCodesAreNotSupported) {
    DWORD dummy = 0;
    EXPECT_EQ(Call(0x12, &dummy, 4, &dummy, 4), 50u);
}

INSTANTIATE_TEST_SUITE_P(Nimbarko, BothPaths, ::testing::Values(kWindows95, kWindows98),
                         [](const auto& info) { return std::string(info.param.name); });

// A machine with a slave disk: drive letters, and the configuration-change
// event as drives come and go.
class TwoDisks : public NimbarkoTest, public ::testing::WithParamInterface<Platform> {
protected:
    void SetUp() override { Boot(GetParam(), kTwoDisks); }

    DWORD Letters(std::uint8_t drive, std::uint32_t* mask) {
        return Call(IOCTL_NIMBARKO_GET_DRIVE_LETTERS, &drive, 1, mask, 4);
    }
    DWORD Register(std::uint32_t handle, std::uint32_t* previous, DWORD* bytes = nullptr) {
        return Call(IOCTL_NIMBARKO_REGISTER_CONFIG_EVENT, &handle, 4, previous, 4, bytes);
    }
    std::uint8_t Map() {
        VersionBlock block{};
        DfpStatus status{};
        EXPECT_EQ(Call(IOCTL_NIMBARKO_GET_VERSION, &block, sizeof block, &status, sizeof status), 0u);
        return block.map01;
    }
};

TEST_P(TwoDisks, DriveLetters) {
    std::uint32_t mask = 0;
    ASSERT_EQ(Letters(0, &mask), 0u);
    EXPECT_EQ(mask, 1u << 2);  // C:
    ASSERT_EQ(Letters(1, &mask), 0u);
    EXPECT_EQ(mask, 1u << 3);  // D:
    ASSERT_EQ(Letters(2, &mask), 0u);
    EXPECT_EQ(mask, 1u << 4);  // the CD-ROM, E:
    EXPECT_EQ(Letters(3, &mask), 1u);
    EXPECT_EQ(Letters(200, &mask), 1u);
    std::uint8_t drive = 0;
    EXPECT_EQ(Call(IOCTL_NIMBARKO_GET_DRIVE_LETTERS, &drive, 1, &mask, 3), 1u);
}

TEST_P(TwoDisks, ConfigurationChangeSignalsTheRegisteredEvent) {
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto r0 = [](HANDLE h) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(OpenVxDHandle(h))); };
    const std::uint32_t first_r0 = r0(first), second_r0 = r0(second);
    std::uint32_t previous = 0;
    DWORD bytes = 0;
    ASSERT_EQ(Register(first_r0, &previous, &bytes), 0u);
    EXPECT_EQ(previous, kNoEvent);
    EXPECT_EQ(bytes, 4u);
    // The second takes the place of the first, which is closed.
    ASSERT_EQ(Register(second_r0, &previous), 0u);
    EXPECT_EQ(previous, first_r0);
    EXPECT_EQ(Map(), 0x01 | 0x02 | 0x04 | 0x40);

    Change("ide0.slave", "present", "false");
    EXPECT_EQ(WaitForSingleObject(second, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Map(), 0x01 | 0x04 | 0x40) << "only the slave's bits go";
    std::uint32_t mask = 0;
    EXPECT_EQ(Letters(1, &mask), 1u);

    Change("ide0.slave", "present", "true");
    EXPECT_EQ(WaitForSingleObject(second, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(Map(), 0x01 | 0x02 | 0x04 | 0x40);
    EXPECT_EQ(Receive(1, 0xEC).status, 0);

    // Only a ring-0 event handle is kept; the sizes are exact.
    EXPECT_EQ(Register(0x1234, &previous), 6u);
    std::uint32_t handle = second_r0;
    EXPECT_EQ(Call(IOCTL_NIMBARKO_REGISTER_CONFIG_EVENT, &handle, 3, &previous, 4), 1u);
    EXPECT_EQ(Call(IOCTL_NIMBARKO_REGISTER_CONFIG_EVENT, &handle, 4, &previous, 8), 1u);
    ASSERT_EQ(Register(kNoEvent, &previous), 0u);
    EXPECT_EQ(previous, second_r0);
    CloseHandle(first);
    CloseHandle(second);
}

// System sector reads in a loop beside the driver's own commands: every
// read answers the right sector and no two command sequences mix.
TEST_P(TwoDisks, SystemReadsBesideOwnCommands) {
    // Drives that take their time, so that sequences overlap unless kept apart.
    Change("ide0.master", "late_ms", "3");
    Change("ide0.slave", "late_ms", "2");
    int bad_reads = 0;
    Worker reader([&] {
        for (std::uint32_t i = 0; i < 150; ++i)
            if (!SystemRead(static_cast<std::uint8_t>(2 + i % 2), i)) ++bad_reads;
    });
    for (int i = 0; i < 15; ++i) {
        SmartAnswer a = Receive(static_cast<std::uint8_t>(i % 2), i % 3 ? 0xEC : 0xB0, 0xD0);
        EXPECT_EQ(a.status, 0) << i;
        Sleep(100);
    }
    ASSERT_TRUE(reader.Join(120000));
    EXPECT_EQ(bad_reads, 0);
}

// ---- the direct path's time-outs and faults (Windows 95, build 950) ----------

class Direct : public NimbarkoTest {
protected:
    void SetUp() override { Boot(kWindows95, kTwoDisks); }
};

// A drive that never interrupts: the own command ends after 60 s of machine
// time with status 10, and the system request held meanwhile goes on.
TEST_F(Direct, DriveThatNeverInterrupts) {
    Change("ide0.master", "interrupts", "false");
    bool held_read = false;
    DWORD read_done = 0;
    const DWORD start = GetTickCount();
    Worker reader([&] {
        Sleep(1000);  // the own command is on the drive by then
        held_read = SystemRead(3, 7);
        read_done = GetTickCount();
    });
    SmartAnswer a = Receive(0, 0xB0, 0xD0);
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_EQ(a.error, 50u);
    EXPECT_EQ(a.status, kNoDriveOrNoInterrupt);
    EXPECT_EQ(a.bytes, 0u);
    EXPECT_GE(elapsed, 60000u);
    EXPECT_LT(elapsed, 62000u);
    ASSERT_TRUE(reader.Join(30000)) << "the held system read never went on";
    EXPECT_TRUE(held_read);
    EXPECT_GE(read_done - start, 60000u);
    Change("ide0.master", "interrupts", "true");
    EXPECT_EQ(Receive(0, 0xB0, 0xD0).status, 0);
    EXPECT_TRUE(SystemRead(2, 8));
}

// A drive busy for the busy time-out: status 2 after 15 s, also when the
// command had to wait for the system's requests first; the channel serves
// the next command.
TEST_F(Direct, BusyDrive) {
    Change("ide0.master", "busy", "true");
    DWORD start = GetTickCount();
    SmartAnswer a = Receive(0, 0xEC);
    EXPECT_EQ(a.error, 50u);
    EXPECT_EQ(a.status, kBadFlagsOrBusy);
    EXPECT_GE(GetTickCount() - start, 15000u);
    EXPECT_LT(GetTickCount() - start, 16000u);

    // A system read on the slave is on the channel when the command comes.
    Change("ide0.slave", "late_ms", "2000");
    bool read = false;
    Worker reader([&] { read = SystemRead(3, 1); });
    Sleep(500);
    SmartAnswer deferred;
    start = GetTickCount();
    Worker own([&] { deferred = Receive(0, 0xEC); });
    ASSERT_TRUE(own.Join(60000)) << "the caller was never woken for good";
    EXPECT_EQ(deferred.status, kBadFlagsOrBusy);
    EXPECT_GE(GetTickCount() - start, 16500u);
    ASSERT_TRUE(reader.Join(1000));
    EXPECT_TRUE(read);

    Change("ide0.master", "busy", "false");
    EXPECT_EQ(Receive(0, 0xEC).status, 0);
}

// A system request that times out suspends the own commands for 16 s.
TEST_F(Direct, IopTimeoutSuspendsOwnCommands) {
    Change("ide0.slave", "interrupts", "false");
    const DWORD start = GetTickCount();
    EXPECT_FALSE(SystemRead(3, 1));
    EXPECT_GE(GetTickCount() - start, 10000u);
    EXPECT_EQ(LogLines("IOS: request on IDE channel 0 timed out").size(), 1u);
    Change("ide0.slave", "interrupts", "true");
    SmartAnswer a = Receive(0, 0xB0, 0xD0);
    EXPECT_EQ(a.error, 50u);
    EXPECT_EQ(a.status, kChannelsSuspended);
    EXPECT_TRUE(SystemRead(3, 2)) << "system requests pass while suspended";
    Sleep(17000);
    EXPECT_EQ(Receive(0, 0xB0, 0xD0).status, 0);
}

// SMART on a channel with no drive, and a channel never claimed, answer
// status 10 without touching any port.
TEST_F(NimbarkoTest, SmartForAbsentDrivesTouchesNoPort) {
    Boot(kWindows95, R"(
ide:
  - master: {model: HDD ONLY, cylinders: 1000, heads: 16, sectors: 63}
)");
    for (std::uint8_t drive : {1, 2, 3}) {
        SCOPED_TRACE(int(drive));
        SmartAnswer a = Receive(drive, 0xEC);
        EXPECT_EQ(a.error, 1u);
        EXPECT_EQ(a.status, kNoDriveOrNoInterrupt);
    }
    EXPECT_EQ(Receive(0, 0xEC).status, 0);
}

// On a shared line, the interrupt of another channel's drive is not taken
// for the own command while the own drive is still busy.
TEST_F(NimbarkoTest, SharedInterruptLineChecksBusy) {
    Boot(kWindows95, R"(
ide:
  - master: {model: HDD DK23BA-10, cylinders: 16383, heads: 16, sectors: 63, late_ms: 3000,
             attributes: [{id: 5, flags: 0x0033, value: 77, worst: 77, threshold: 36}]}
  - irq: 14
    master: {model: HDD SECOND, cylinders: 1000, heads: 16, sectors: 63}
)");
    bool read = false;
    Worker reader([&] {
        Sleep(500);
        read = SystemRead(3, 9);  // D:, on the second channel
    });
    SmartAnswer a = Receive(0, 0xB0, 0xD0);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.data[2], 5);
    EXPECT_EQ(a.data[5], 77);
    ASSERT_TRUE(reader.Join(20000));
    EXPECT_TRUE(read);
}

// Loaded dynamically, the driver leaves no hook behind when it goes.
TEST_F(NimbarkoTest, DynamicExitRemovesItsHooks) {
    Boot(kWindows95, "", false);
    Open("\\\\.\\NIMBARKO.VXD");
    EXPECT_EQ(Receive(0, 0xB0, 0xD0).status, 0);
    EXPECT_TRUE(SystemRead(2, 3));
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(SystemRead(2, 4));  // the close reaches the driver before this
    EXPECT_EQ(LogLines("NIMBARKO.VXD:  Dynamic Exit").size(), 1u);
    EXPECT_EQ(LogLines("driver NIMBARKO.VXD unloaded").size(), 1u);
    for (std::uint32_t i = 0; i < 20; ++i) EXPECT_TRUE(SystemRead(2, i));
}

// The build is the run after the second dot of "VersionNumber".
TEST_F(NimbarkoTest, VersionNumberPicksThePath) {
    const struct {
        const char* version;
        bool direct;
    } cases[] = {{"4.00.950", true}, {"4.00.1111", false}, {"4.10.1998", false}, {"4.00.0950", true},
                 {"four", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_), h_ = INVALID_HANDLE_VALUE;
        if (vwin32_ != INVALID_HANDLE_VALUE) CloseHandle(vwin32_), vwin32_ = INVALID_HANDLE_VALUE;
        machine_.reset();
        Boot(kWindows95, "", true, c.version);
        // Drive 4: the direct path refuses its channel, the IOS path has no such drive.
        SmartAnswer a = Receive(4, 0xEC);
        EXPECT_EQ(a.error, c.direct ? 50u : 1u);
    }
}

// A DCB's unit number picks one of the channel's two slots: a DCB with
// another unit is not claimed.
TEST_F(NimbarkoTest, DcbUnitNumberIsChecked) {
    Boot(kWindows95);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    auto handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(OpenVxDHandle(event)));
    std::uint32_t previous = 0;
    ASSERT_EQ(Call(IOCTL_NIMBARKO_REGISTER_CONFIG_EVENT, &handle, 4, &previous, 4), 0u);
    ASSERT_EQ(Peer(1, 2), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Peer(1, 0xFF), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(Receive(0, 0xEC).status, 0);
    // Unit 1, a free slot: claimed, and the change is told.
    ASSERT_EQ(Peer(1, 1), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    VersionBlock block{};
    DfpStatus status{};
    ASSERT_EQ(Call(IOCTL_NIMBARKO_GET_VERSION, &block, sizeof block, &status, sizeof status), 0u);
    EXPECT_EQ(block.map01, 0x01 | 0x02 | 0x04 | 0x40);
    CloseHandle(event);
}

// ---- the IOS path (Windows 98) ------------------------------------------------

class IosPath : public NimbarkoTest {
protected:
    void SetUp() override { Boot(kWindows98); }
};

// The port driver answers on the drive's interrupt: the driver waits for it.
TEST_F(IosPath, LateAnswerIsWaitedFor) {
    Change("ide0.master", "late_ms", "2000");
    const DWORD start = GetTickCount();
    SmartAnswer a = Receive(0, 0xB0, 0xD1);
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.bytes, 528u);
    EXPECT_GE(GetTickCount() - start, 2000u);
    EXPECT_EQ(a.data[2 + 12 * 3], 5);
    EXPECT_EQ(a.data[2 + 12 * 3 + 1], 36);
}

// A drive that never interrupts: the port driver's time-out is the answer.
TEST_F(IosPath, DriveThatNeverInterrupts) {
    Change("ide0.master", "interrupts", "false");
    SmartAnswer a = Receive(0, 0xEC);
    EXPECT_EQ(a.error, 1u);
    EXPECT_EQ(a.status, kNoDriveOrNoInterrupt);
    Change("ide0.master", "interrupts", "true");
    EXPECT_EQ(Receive(0, 0xEC).status, 0);
    EXPECT_TRUE(SystemRead(2, 1));
}

// No IOP to be had: nothing is sent, and that is a failure, not the
// caller's registers read back as the drive's answer.
TEST_F(IosPath, NoIopMeansNothingSent) {
    ASSERT_EQ(Peer(2), 0u);
    SmartAnswer a = Receive(0, 0xB0, 0xD0);
    EXPECT_EQ(a.error, 1u);
    EXPECT_EQ(a.status, kLockFailed);
    EXPECT_EQ(a.bytes, 0u);
    EXPECT_TRUE(SystemRead(2, 5)) << "the system's own requests still go";
}

TEST_F(IosPath, BusyDrive) {
    Change("ide0.master", "busy", "true");
    SmartAnswer a = Receive(0, 0xEC);
    EXPECT_EQ(a.error, 1u);
    EXPECT_EQ(a.status, kNoDriveOrNoInterrupt);
    Change("ide0.master", "busy", "false");
    EXPECT_EQ(Receive(0, 0xEC).status, 0);
}

INSTANTIATE_TEST_SUITE_P(Nimbarko, TwoDisks, ::testing::Values(kWindows95, kWindows98),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nimbarko_test
