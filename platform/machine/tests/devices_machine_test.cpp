// The device families read back through the simulated hardware: INT 15h
// functions through their handlers, CPUID per processor, SMART through the
// task-file ports, and scenario events at their machine time.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "cmos.h"
#include "firmware.h"
#include "machine.h"
#include "machine/ata.h"
#include "machine/cover.h"
#include "machine/cpu.h"
#include "volumes.h"
#include "test_machine.h"

namespace simpc {
namespace {

// The minimal machine without its processors list, for descriptions that give their own.
std::string WithoutProcessors() {
    std::string yaml = test::MinimalYaml();
    const std::string list = "processors:\n  - speed_mhz: 366\n";
    // erase throws std::out_of_range when find returns npos, so a change to the list's wording in
    // the minimal text stops the tests here instead of leaving two processors lists.
    yaml.erase(yaml.find(list), list.size());
    return yaml;
}

// The first added line, a module of size 0, continues the memory list that ends the minimal text
// and gives an empty socket 1. Attribute 5 starts at 100 with threshold 36, and the scenario later
// sets it to exactly 36. The two events at one hour share a deadline.
std::string DevicesYaml() {
    return WithoutProcessors() + R"(  - size: 0
processors:
  - speed_mhz: 500
    cpuid:
      1: [0x672, 0, 0, 0x0387FBFF]
thermal:
  state: 0
ide:
  - master:
      model: VARNEL DTTA-351010
      serial: "SN1234"
      cylinders: 16383
      heads: 16
      sectors: 63
      udma_supported: 0x07
      udma_mode: 2
      attributes:
        - {id: 5, flags: 0x33, value: 100, worst: 100, raw: 0, threshold: 36}
        - {id: 199, flags: 0x0A, value: 200, worst: 200}
  - master:
      atapi: true
      model: VARNEL CD-224E
displays:
  - maker: VRN
    year: 1999
    name: P1100
    established: [640x480@60, 800x600@60]
    status: [1, 1, 1, 1, 1, 1]
memory_errors:
  per_bank: true
cover: {}
scenario:
  - at: 90s
    device: cover
    set: {open: true}
  - at: 1h
    device: ide0.master
    set: {attribute.5: 36}
  - at: 1h
    device: thermal
    set: {state: 2}
)";
}

// Every test gets a fresh machine, so what it does through Change, the ports or the clock does not
// carry over to the next. BIOS calls to INT 15h go through Int15, and data that a handler leaves
// in memory is fetched with Buffer.
class DevicesMachine : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so the tests can use m without
    // checking it.
    void SetUp() override {
        auto loaded = MachineDescription::Parse(DevicesYaml(), "m.yaml");
        ASSERT_TRUE(loaded.ok()) << loaded.error;
        auto created = Machine::Create(loaded.description);
        ASSERT_TRUE(created.machine) << created.error;
        m = std::move(created.machine);
    }
    // Registers that are not set here keep the defaults of BiosRegisters. Interrupt writes the
    // handler's results into the same object, so the caller gets output registers and carry
    // together.
    BiosRegisters Int15(std::uint16_t ax, std::uint16_t bx = 0, std::uint16_t cx = 0) {
        BiosRegisters r;
        r.eax = ax;
        r.ebx = bx;
        r.ecx = cx;
        r.ds = 0x2000;  // buffers at 2000:0000
        m->Interrupt(0x15, r);
        return r;
    }
    // Segment 2000h times 16 is physical 20000h, the area Int15 points DS to. The bytes stay as
    // the last handler left them, so a test must repeat its call before it looks for a change.
    std::vector<std::uint8_t> Buffer(std::size_t n) {
        std::vector<std::uint8_t> b(n);
        EXPECT_TRUE(m->ReadPhysical(0x20000, b));
        return b;
    }
    std::unique_ptr<Machine> m;
};

TEST_F(DevicesMachine, CpuidPerProcessor) {
    ASSERT_NE(FindProcessor(*m, 0), nullptr);
    EXPECT_EQ(FindProcessor(*m, 1), nullptr);
    EXPECT_EQ(ProcessorAffinityMask(*m), 1u);
    EXPECT_EQ(FindProcessor(*m, 0)->Cpuid(1)->eax, 0x672u);
    EXPECT_EQ(m->Facts().processors.at(0).signature, 0x672u) << "the firmware tables show the same processor";
    // Change returns an empty string on success and a message on refusal. Bank 1's status register
    // is 401h + 4 = 405h; bank 9 is refused.
    EXPECT_EQ(m->Change("cpu0", "machine_check", "1"), "");
    EXPECT_TRUE(*FindProcessor(*m, 0)->ReadMsr(0x405) & msr::kStatusValid);
    EXPECT_NE(m->Change("cpu0", "machine_check", "9"), "");
}

TEST_F(DevicesMachine, ThermalStateThroughE816) {
    // The state comes back in ECX: 0 from the description, then 1 after the change. Withdrawing
    // support makes the same call fail with carry and the unsupported code in AH.
    BiosRegisters r = Int15(0xE816);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ah(), 0);
    EXPECT_EQ(r.ecx, 0u);
    EXPECT_EQ(m->Change("thermal", "state", "1"), "");
    EXPECT_EQ(Int15(0xE816).ecx, 1u);
    EXPECT_EQ(m->Change("thermal", "supported", "false"), "");
    r = Int15(0xE816);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ah(), kBiosUnsupported);
}

TEST_F(DevicesMachine, SpdAndErrorStatusThroughE827) {
    // BL selects the socket and BH the function: 0000h reads the SPD bytes of socket 0, 0200h
    // reads the error status. CX is the number of bytes wanted.
    BiosRegisters r = Int15(0xE827, 0x0000, 99);
    ASSERT_FALSE(r.carry());
    EXPECT_EQ(r.ah(), 0);
    auto spd = Buffer(99);
    EXPECT_EQ(spd[0], 128);
    // SPD byte 2 is the memory type, and 4 stands for SDRAM.
    EXPECT_EQ(spd[2], 4);
    // The first two rows fail on the socket in BL, the last on a length in CX that is one byte too
    // long.
    struct Row {
        const char* name;
        std::uint16_t bx, cx;
    } refused[] = {{"empty socket", 0x0001, 99}, {"no such socket", 0x0007, 99}, {"past 128 bytes", 0x0000, 129}};
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        r = Int15(0xE827, row.bx, row.cx);
        EXPECT_TRUE(r.carry());
        EXPECT_NE(r.ah(), 0);
    }
    EXPECT_EQ(Int15(0xE827, 0x0200).bx(), 0);
    EXPECT_EQ(m->Change("memory", "ecc_error", "0"), "");
    // The order matters: this read returns the error and also resets it, so another read placed
    // before it would make the expectation fail.
    EXPECT_EQ(Int15(0xE827, 0x0200).bx(), 0x0001);
    EXPECT_EQ(Int15(0xE827, 0x0200).bx(), 0) << "read clears the latch";
    EXPECT_NE(m->Change("memory", "ecc_error", "1"), "") << "socket 1 is empty";
}

TEST_F(DevicesMachine, EdidThroughE813) {
    BiosRegisters r = Int15(0xE813);
    ASSERT_FALSE(r.carry());
    EXPECT_EQ(r.cx(), 128);
    auto edid = Buffer(128);
    EXPECT_EQ(edid[1], 0xFF);
    // EDID descriptors are 18 bytes long and start at 54, 72, 90 and 108, with the type tag at
    // offset 3. Byte 57 is therefore the first one's tag, and FCh marks the monitor name.
    EXPECT_EQ(edid[57], 0xFC);
    EXPECT_EQ(m->Change("display0", "tmp", "2"), "");
    // Buffer shows only what the last call stored, so the new value appears after calling E813
    // again. It is byte 72 + 11 = 83, inside the second descriptor.
    Int15(0xE813);
    EXPECT_EQ(Buffer(128)[72 + 11], 2) << "the status descriptor follows the name";
    EXPECT_EQ(m->Change("display0", "present", "false"), "");
    EXPECT_TRUE(Int15(0xE813).carry());
}

TEST_F(DevicesMachine, SmartReadDataThroughTheTaskFilePorts) {
    // The parameters go in before the command, because the write to 1F7h starts it. A0h selects
    // the master, D0h in the features register asks for READ DATA, and 4Fh and C2h in the cylinder
    // registers are the signature ATA requires with the SMART command B0h.
    m->Out(0x1F6, 1, 0xA0);
    m->Out(0x1F1, 1, 0xD0);
    m->Out(0x1F4, 1, 0x4F);
    m->Out(0x1F5, 1, 0xC2);
    m->Out(0x1F7, 1, 0xB0);
    std::uint32_t status = m->In(0x1F7, 1);
    // DRQ set with ERR clear means that a sector is waiting. In any other state the reads below
    // would collect no valid data, hence the fatal assertion.
    ASSERT_EQ(status & (ata::kDrq | ata::kErr), ata::kDrq);
    std::vector<std::uint8_t> data;
    // 256 words make one 512-byte sector, each word with its low byte first.
    for (int i = 0; i < 256; ++i) {
        std::uint32_t w = m->In(0x1F0, 2);
        data.push_back(static_cast<std::uint8_t>(w));
        data.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    // The attribute table starts after a two-byte revision: the ID is at 2, the flags at 3 and 4,
    // the current value at 5.
    EXPECT_EQ(data[2], 5);
    EXPECT_EQ(data[5], 100);
    // Taking the last word must drop DRQ. 3F6h is the alternate status port, which shows the same
    // bits as 1F7h without acknowledging an interrupt.
    EXPECT_EQ(m->In(0x3F6, 1) & ata::kDrq, 0u);
    // The secondary channel's CD-ROM aborts IDENTIFY DEVICE.
    m->Out(0x176, 1, 0xA0);
    m->Out(0x177, 1, 0xEC);
    EXPECT_TRUE(m->In(0x177, 1) & ata::kErr);
    // The drive types in CMOS: user type 47 for the primary master only.
    EXPECT_EQ(m->cmos().Standard(0x12), 0xF0);
    EXPECT_EQ(m->cmos().Standard(0x19), 47);
    EXPECT_TRUE(m->cmos().StandardChecksumValid());
    ASSERT_NE(FindAtaController(*m), nullptr);
    EXPECT_EQ(m->FindDevice("ide1.slave"), nullptr);
}

TEST_F(DevicesMachine, ScenarioEventsFireAtTheirMachineTimeWithAVirtualClock) {
    // The server's virtual clock: it jumps to the next deadline whenever
    // every thread waits.
    std::uint64_t clock = 0;
    // The first deadline is the cover event at 90 s. One millisecond earlier the cover must still
    // be closed, and advancing to exactly the deadline must open it.
    EXPECT_EQ(m->NextEventTime(), 90'000u);
    EXPECT_TRUE(m->AdvanceTo(89'999).empty());
    EXPECT_FALSE(FindCover(*m)->IsOpen());
    clock = m->NextEventTime();
    EXPECT_TRUE(m->AdvanceTo(clock).empty());
    ASSERT_TRUE(FindCover(*m)->IsOpen());
    // 12:00:00 on 1 January 1999 plus 90 seconds, kept in CMOS 41h-44h.
    CoverTime t = UnpackCoverTime(FindCover(*m)->RemovedStamp());
    EXPECT_EQ(t.year, 1999);
    EXPECT_EQ(t.hour, 12);
    EXPECT_EQ(t.minute, 1);
    // The stamp has two-second steps, and 30 is even, so the time unpacks without loss.
    EXPECT_EQ(t.second, 30);
    // The date word is at 41h and the time word at 43h, each with its low byte first. The stamp
    // has the date in its upper half, which gives the order 42h, 41h, 44h, 43h.
    std::uint32_t cmos_stamp = std::uint32_t{m->cmos().Standard(0x42)} << 24 | m->cmos().Standard(0x41) << 16 |
                               m->cmos().Standard(0x44) << 8 | m->cmos().Standard(0x43);
    EXPECT_EQ(cmos_stamp, FindCover(*m)->RemovedStamp());

    // Both remaining events are due at 60 x 60 x 1000 = 3600000 ms, and one AdvanceTo runs them
    // together. Attribute 5 falls to 36, which equals its threshold and already counts as
    // exceeded.
    clock = m->NextEventTime();
    EXPECT_EQ(clock, 3'600'000u);
    EXPECT_TRUE(m->AdvanceTo(clock).empty());
    EXPECT_EQ(Int15(0xE816).ecx, 2u);
    EXPECT_TRUE(FindAtaController(*m)->Drive(0)->ThresholdExceeded());
    // UINT64_MAX says that no event is left.
    EXPECT_EQ(m->NextEventTime(), UINT64_MAX);
}

// The description's drives as the platform's drive letters and the BIOS's
// drive parameters see them.
TEST_F(DevicesMachine, DriveLettersAndInt13DriveParameters) {
    std::vector<Volume> volumes = MachineVolumes(*m);
    ASSERT_EQ(volumes.size(), 3u) << "A:, the C: that fills the one disk and the CD-ROM's D:";
    EXPECT_EQ(volumes[0].letter, 'A');
    EXPECT_EQ(volumes[0].kind, Volume::Kind::kDiskette);
    EXPECT_EQ(volumes[1].letter, 'C');
    EXPECT_EQ(volumes[1].kind, Volume::Kind::kHardDisk);
    // Multiplication binds tighter than the shift, so the bytes are computed first: 16514064
    // sectors of 512 bytes, shifted right by 20, give 8063 whole MB.
    EXPECT_EQ(volumes[1].size_mb, 16383ull * 16 * 63 * 512 >> 20);
    EXPECT_EQ(volumes[2].letter, 'D');
    EXPECT_EQ(volumes[2].kind, Volume::Kind::kCdRom);

    // For cylinders and heads the registers return the highest number, not the count. Drive 80h
    // has last cylinder 1022 = 3FEh: CH holds the low eight bits, FEh, and CL the upper two in
    // bits 7 and 6 above the 63 sectors, C0h + 3Fh = FFh. DH 254 is the last of 255 heads, and DL
    // returns the number of drives.
    struct Case {
        std::uint8_t dl;
        bool carry;
        std::uint8_t bl, ch, cl, dh, count;
    } cases[] = {
        {0x00, false, 4, 79, 18, 1, 1},        // 1.44 MB: 80 cylinders, 18 sectors, 2 heads
        {0x01, true, 0, 0, 0, 0, 0},           // no drive B
        {0x80, false, 0, 0xFE, 0xFF, 254, 1},  // 16383 x 16 translated to 1023 x 255, 63 sectors
        {0x81, true, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dl);
        BiosRegisters r;
        r.eax = 0x0800;
        r.edx = c.dl;
        m->Interrupt(0x13, r);
        EXPECT_EQ(r.carry(), c.carry);
        if (c.carry) continue;
        EXPECT_EQ(r.ah(), 0);
        // BL reports a diskette drive type, so it is compared for drive numbers below 80h only.
        if (c.dl < 0x80) {
            EXPECT_EQ(r.bl(), c.bl);
        }
        EXPECT_EQ(r.ch(), c.ch);
        EXPECT_EQ(r.cl(), c.cl);
        EXPECT_EQ(r.dh(), c.dh);
        EXPECT_EQ(r.dl(), c.count);
    }
}

TEST_F(DevicesMachine, DumpOfADriveAndAWholeFailingState) {
    // The result is null both when no device has this name and when the device is of another
    // class, so one check covers the two.
    auto* disk = dynamic_cast<IdeDriveDevice*>(m->FindDevice("ide0.master"));
    ASSERT_NE(disk, nullptr);
    std::string dump = disk->Dump();
    // A find result of 0 means that the dump starts with this heading.
    EXPECT_EQ(dump.find("IDENTIFY DEVICE\n00000000:"), 0u) << dump;
    // 10 00 is the revision, 05 the attribute ID, 33 00 the flags, and 64 64 the value and worst
    // value, both 100. In the thresholds, 24 is 36 in hexadecimal.
    EXPECT_NE(dump.find("SMART READ DATA\n00000000: 10 00 05 33 00 64 64"), std::string::npos) << dump;
    EXPECT_NE(dump.find("SMART READ THRESHOLDS\n00000000: 10 00 05 24"), std::string::npos) << dump;
    EXPECT_NE(dump.find("000001F0:"), std::string::npos) << "three whole sectors";

    // A failing drive has value and worst value lowered to the threshold, 36 = 24h, and switching
    // the state off restores both. Setting the value alone to 30 = 1Eh pulls the worst value down
    // with it.
    EXPECT_EQ(m->Change("ide0.master", "failing", "true"), "");
    EXPECT_NE(disk->Dump().find("SMART READ DATA\n00000000: 10 00 05 33 00 24 24"), std::string::npos)
        << "attribute 5 at its threshold";
    EXPECT_EQ(m->Change("ide0.master", "failing", "false"), "");
    EXPECT_NE(disk->Dump().find("SMART READ DATA\n00000000: 10 00 05 33 00 64 64"), std::string::npos)
        << "the description's values again";
    EXPECT_EQ(m->Change("ide0.master", "attribute.5.value", "30"), "");
    EXPECT_NE(disk->Dump().find("SMART READ DATA\n00000000: 10 00 05 33 00 1E 1E"), std::string::npos);
    EXPECT_NE(m->Change("ide0.master", "failing", "maybe"), "");

    auto* cd = dynamic_cast<IdeDriveDevice*>(m->FindDevice("ide1.master"));
    ASSERT_NE(cd, nullptr);
    dump = cd->Dump();
    EXPECT_EQ(dump.find("IDENTIFY PACKET DEVICE\n00000000:"), 0u) << dump;
    // A drive without SMART still gets both headings in its dump, each marked as aborted in place
    // of the bytes.
    EXPECT_NE(dump.find("SMART READ DATA: aborted\nSMART READ THRESHOLDS: aborted\n"), std::string::npos) << dump;
    EXPECT_NE(m->Change("ide1.master", "failing", "true"), "") << "no SMART attributes";
}

// Each expected text is just the key or phrase that the message must contain; file and line are
// not compared here.
TEST(DevicesDescription, BadDeviceSectionsAreNamed) {
    struct Row {
        const char* name;
        const char* yaml;
        const char* expected;
    } rows[] = {
        {"cpuid leaf", "processors:\n  - speed_mhz: 300\n    cpuid: {1: [1, 2]}\n", "cpuid.1"},
        {"udma mode", "ide:\n  - master: {model: X, cylinders: 1, heads: 1, sectors: 1, udma_mode: 4}\n", "udma_mode"},
        {"drive key", "ide:\n  - master: {model: X, cylinders: 1, heads: 1, sectors: 1, colour: red}\n", "colour"},
        {"edid length", "displays:\n  - edid: [0, 255]\n", "edid"},
        {"edid mode", "displays:\n  - established: [1600x1200@60]\n", "established"},
        {"partition letter",
         "ide:\n  - master: {model: X, cylinders: 1, heads: 1, sectors: 1, partitions: [{letter: A, size_mb: 1}]}\n",
         "letter"},
        {"letter twice",
         "ide:\n  - master: {model: X, cylinders: 1, heads: 1, sectors: 1, partitions: [{letter: E, size_mb: 1}]}\n"
         "    slave: {model: Y, atapi: true, letter: \"E:\"}\n",
         "given twice"},
        {"diskette type", "diskettes: {a: 7}\n", "a"},
        {"diskette of a CD-ROM", "ide:\n  - master: {model: X, atapi: true, diskette: a}\n", "diskette"},
        {"diskette letter twice",
         "ide:\n  - master: {model: X, atapi: true, packet_type: 0, diskette: a}\n"
         "    slave: {model: Y, atapi: true, packet_type: 0, diskette: a}\n",
         "given twice"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A row that brings its own processors list needs the text without one. Otherwise the
        // repeated key would be refused first, and the row would not reach the check it is for.
        std::string yaml = std::string(row.yaml).starts_with("processors:") ? WithoutProcessors() : test::MinimalYaml();
        auto loaded = MachineDescription::Parse(yaml + row.yaml, "m.yaml");
        EXPECT_FALSE(loaded.ok());
        EXPECT_NE(loaded.error.find(row.expected), std::string::npos) << loaded.error;
    }
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

// An LS-120 drive the firmware serves as drive A: A: is its volume, not a
// diskette drive's, and the floppy devices are counted without it.
TEST(DevicesDescription, APacketDeviceServingADisketteLetterHasThatVolume) {
    auto loaded = MachineDescription::Parse(
        test::MinimalYaml() +
            "diskettes: {a: 4, b: 3}\n"
            "ide:\n  - master: {model: LS-120 UHD FLOPPY, atapi: true, packet_type: 0, diskette: a, letter: \"E:\"}\n",
        "m.yaml");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    auto created = Machine::Create(loaded.description);
    ASSERT_TRUE(created.machine) << created.error;
    std::vector<Volume> volumes = MachineVolumes(*created.machine);
    // The loop below indexes the expected rows by volume number, so a different count must end the
    // test here.
    ASSERT_EQ(volumes.size(), 3u);
    // A: and E: belong to the same packet device and share drive 0 and index 2. B: is diskette
    // drive 1 with index 1, and the packet device is numbered after it.
    struct Expected {
        char letter;
        Volume::Kind kind;
        unsigned drive, index;
    } expected[] = {{'A', Volume::Kind::kRemovable, 0, 2},
                    {'B', Volume::Kind::kDiskette, 1, 1},
                    {'E', Volume::Kind::kRemovable, 0, 2}};
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(expected[i].letter);
        EXPECT_EQ(volumes[i].letter, expected[i].letter);
        EXPECT_EQ(volumes[i].kind, expected[i].kind);
        EXPECT_EQ(volumes[i].drive, expected[i].drive);
        EXPECT_EQ(volumes[i].index, expected[i].index) << "FloppyN after drive B's Floppy1";
    }
}

// The two nested traces put both the file and the device name into a failure message, so one run
// shows everything that is absent from a machine.
TEST(DevicesDescription, TheMachinesOfTheProjectHaveEveryDevice) {
    for (const char* file : {"default.yaml", "desktop.yaml", "nt.yaml"}) {
        SCOPED_TRACE(file);
        auto loaded = MachineDescription::Load(std::string(SIMPC_MACHINES_DIR) + "/" + file);
        ASSERT_TRUE(loaded.ok()) << loaded.error;
        auto created = Machine::Create(loaded.description);
        ASSERT_TRUE(created.machine) << created.error;
        for (const char* name : {"cpu0", "thermal", "ide0.master", "ide1.master", "display0", "memory", "cover"}) {
            SCOPED_TRACE(name);
            EXPECT_NE(created.machine->FindDevice(name), nullptr);
        }
    }
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

TEST(CoverRecords, TheFirmwareRecordsFollowTheCover) {
    auto loaded = MachineDescription::Load(std::string(SIMPC_MACHINES_DIR) + "/default.yaml");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    auto created = Machine::Create(loaded.description);
    ASSERT_TRUE(created.machine) << created.error;
    Machine& machine = *created.machine;
    // SMBIOS structures begin with a four-byte header, so this record's flags are at offset 4 and
    // its stamp at offsets 5 to 8. An address of 0 means that no such structure was found.
    std::uint32_t record = firmware::FindSmbiosStructure(machine, 207);
    ASSERT_NE(record, 0u);
    // Both lambdas read physical memory anew at each call. They therefore show whether Change
    // rewrote the record in place, at the address found before the cover was opened.
    auto flags = [&] { return machine.Physical()[record + 4]; };
    auto stamp = [&] {
        std::uint32_t value;
        // Offset 5 gives no guarantee of alignment for a 32-bit read, so the bytes are copied.
        std::memcpy(&value, &machine.Physical()[record + 5], 4);
        return value;
    };
    EXPECT_EQ(flags() & Cover::kOpen, 0);
    EXPECT_EQ(machine.Change("cover", "open", "true"), "");
    EXPECT_NE(flags() & Cover::kOpen, 0);
    EXPECT_NE(flags() & Cover::kRemovalRecorded, 0);
    EXPECT_NE(stamp(), 0u);
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

// What no PC can be: each refused at its line, so a description never
// starts a machine that answers nonsense.
TEST(DevicesDescription, ImpossibleDrivesAndDevicesAreRefusedAtTheirLine) {
    // MinimalYaml() has 14 lines; the rows' own text starts at line 15.
    const std::string scsi_head =
        "pci:\n  functions:\n    - {device: 14, vendor_id: 0x9004}\n"  // 15-17
        "scsi:\n  - pci: {device: 14}\n    name: A\n    units:\n";         // 18-21
    // The string stops before its closing brace, so a row can add partitions or close it at once.
    // 8064000 sectors divided by 2048 are 3937.5 MB, counted as 3937: partitions of 3000 + 1000 MB
    // exceed that, while one of 3937 MB just fits.
    const std::string disk = "ide:\n  - master: {model: X, cylinders: 8000, heads: 16, sectors: 63";  // 8064000 sectors
    // A disk without partitions takes C: by itself, so a SCSI unit cannot have that letter even
    // though the description never writes it for the disk. Letters may be in lower case, as in
    // e:F:. A quoted "yes" is a text and is refused as a flag, while the bare word is accepted.
    struct Row {
        const char* name;
        std::string yaml;
        const char* expected;  // empty: accepted
    } rows[] = {
        {"SCSI letter of a diskette", scsi_head + "      - {target: 0, product: D, capacity_mb: 9, letters: \"A:\"}\n",
         "m.yaml:22: key 'scsi[0].units[0].letters': A: is a diskette drive's letter"},
        {"SCSI letter without a colon", scsi_head + "      - {target: 0, product: D, capacity_mb: 9, letters: \"E\"}\n",
         "m.yaml:22: key 'scsi[0].units[0].letters': drive letters such as \"E:F:\""},
        {"SCSI letter doubled", scsi_head + "      - {target: 0, product: D, capacity_mb: 9, letters: \"E:E:\"}\n",
         "m.yaml:22: key 'scsi[0].units[0].letters': E: given twice"},
        {"SCSI letter of another unit",
         scsi_head + "      - {target: 0, product: D, capacity_mb: 9, letters: \"E:\"}\n"
                     "      - {target: 1, product: D, capacity_mb: 9, letters: \"F:E:\"}\n",
         "m.yaml:23: key 'scsi[0].units[1].letters': E: given twice"},
        {"SCSI letter of an IDE partition",
         disk + ", partitions: [{letter: C, size_mb: 100}, {letter: E, size_mb: 100}]}\n" + scsi_head +
             "      - {target: 0, product: D, capacity_mb: 9, letters: \"E:\"}\n",
         "m.yaml:24: key 'scsi[0].units[0].letters': E: is an IDE drive's letter"},
        {"SCSI letter an IDE drive takes by itself",
         disk + "}\n" + scsi_head + "      - {target: 0, product: D, capacity_mb: 9, letters: \"C:\"}\n",
         "m.yaml:24: key 'scsi[0].units[0].letters': C: is an IDE drive's letter"},
        {"SCSI letters that fit", scsi_head + "      - {target: 0, product: D, capacity_mb: 9, letters: \"e:F:\"}\n", ""},
        {"SCSI disk of no capacity", scsi_head + "      - {target: 0, product: D, capacity_mb: 0}\n",
         "m.yaml:22: key 'scsi[0].units[0].capacity_mb': 0 is outside 1.."},
        {"partitions larger than their disk",
         disk + ", partitions: [{letter: C, size_mb: 3000}, {letter: D, size_mb: 1000}]}\n",
         "m.yaml:16: key 'ide[0].master.partitions': the partitions hold 4000 MB but the disk 3937 MB"},
        {"partitions that fill their disk", disk + ", partitions: [{letter: C, size_mb: 3937}]}\n", ""},
        {"video mode of no size", "video:\n  - {name: V, memory: 4MB, mode: 0x0@0}\n",
         "m.yaml:16: key 'video[0].mode': expected a mode such as 1024x768@60"},
        {"video mode without refresh", "video:\n  - {name: V, memory: 4MB, mode: 640x480@0}\n",
         "m.yaml:16: key 'video[0].mode': expected a mode such as 1024x768@60"},
        {"a flag given as a text", "printer: \"yes\"\n", "m.yaml:15: key 'printer': expected true or false, not the text"},
        {"a flag as YAML writes it", "printer: yes\n", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto loaded = MachineDescription::Parse(test::MinimalYaml() + row.yaml, "m.yaml");
        if (*row.expected == 0) {
            EXPECT_TRUE(loaded.ok()) << loaded.error;
            continue;
        }
        EXPECT_FALSE(loaded.ok());
        // The message is searched, not compared whole, so the capacity row can end at "1.." and
        // leave the upper limit open.
        EXPECT_NE(loaded.error.find(row.expected), std::string::npos) << loaded.error;
    }
}

}  // namespace
}  // namespace simpc
