/*
 * Tests the simulated IDE channels and drives in two ways: through port reads and writes as a
 * driver makes them, and through AtaController::Execute with a register block. The AtaPorts
 * fixture puts a SMART disk on the first channel and a CD-ROM on the second, and records the first
 * channel's interrupts. Its helpers form the usual path: Issue selects a drive, sends a command
 * and returns the status, then ReadSector takes the data. A sequence is complete only when the
 * status has been read and the data drained, which the interleaving test depends on.
 */
#include <gtest/gtest.h>

#include <functional>

#include "machine/ata.h"

namespace simpc {
namespace {

// The geometry stops at 16383 cylinders, as is usual for larger ATA disks: it covers 16514064
// sectors, fewer than the 19807200 given as the total. Tests can thus tell the two sizes apart.
AtaDeviceConfig Disk() {
    AtaDeviceConfig d;
    d.model = "VARNEL DTTA-351010";
    d.serial = "SN1234";
    d.firmware = "T56OA73A";
    d.cylinders = 16383;
    d.heads = 16;
    d.sectors = 63;
    d.total_sectors = 19807200;
    d.udma_supported = 0x07;
    d.udma_selected = 2;
    d.smart = true;
    // Each row is id, flags, value, worst, raw count and threshold. The order matters, since the
    // tests find an attribute in the data block by its position here.
    d.attributes = {
        {1, 0x000B, 100, 100, 0, 62},   // raw read error rate
        {5, 0x0033, 100, 100, 3, 36},   // reallocated sectors
        {199, 0x000A, 200, 200, 0, 0},  // Ultra DMA CRC errors
    };
    return d;
}

AtaDeviceConfig CdRom() {
    AtaDeviceConfig d;
    d.atapi = true;
    d.removable = true;
    d.model = "VARNEL CD-224E";
    return d;
}

class AtaPorts : public ::testing::Test {
protected:
    AtaPorts() {
        AtaChannelConfig primary = DefaultAtaChannel(0);
        primary.master = Disk();
        AtaChannelConfig secondary = DefaultAtaChannel(1);
        secondary.master = CdRom();
        ide = AtaController({primary, secondary});
        // The sink is set after the controller has been assigned, so it belongs to the channel in
        // use. The second channel has none, and irqs therefore holds only the first one's
        // interrupts.
        ide.Channel(0)->SetInterruptSink([this](std::uint8_t irq) { irqs.push_back(irq); });
    }

    // What a driver does: select, wait, write the task file and the command.
    std::uint8_t Issue(std::uint16_t base, std::uint8_t dh, std::uint8_t features, std::uint8_t cl,
                       std::uint8_t chigh, std::uint8_t command) {
        AtaChannel* ch = ide.ChannelForPort(base);
        // The drive is selected before anything else, because the registers and the command that
        // follow are meant for the selected one.
        ch->Out(base + 6, dh, 1);
        // This is the alternate status at 3F6h or 376h; unlike the status at base + 7, reading it
        // does not acknowledge an interrupt.
        EXPECT_EQ(ch->In(base + 0x206, 1) & ata::kBsy, 0u);
        ch->Out(base + 1, features, 1);
        ch->Out(base + 2, 1, 1);
        // The sector number is fixed at 1, which the sector read test uses as the low byte of its
        // address.
        ch->Out(base + 3, 1, 1);
        ch->Out(base + 4, cl, 1);
        ch->Out(base + 5, chigh, 1);
        ch->Out(base + 7, command, 1);
        // Reading the status here takes the interrupt as well, so a caller finds none pending
        // afterwards.
        return static_cast<std::uint8_t>(ch->In(base + 7, 1));
    }
    std::array<std::uint8_t, 512> ReadSector(std::uint16_t base) {
        std::array<std::uint8_t, 512> data{};
        // The data port gives 16 bits at a time with the low byte first, and 256 reads make up the
        // 512 bytes.
        for (int i = 0; i < 256; ++i) {
            std::uint16_t w = static_cast<std::uint16_t>(ide.ChannelForPort(base)->In(base, 2));
            data[2 * i] = static_cast<std::uint8_t>(w);
            data[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        }
        return data;
    }

    AtaController ide;
    std::vector<std::uint8_t> irqs;
};

TEST_F(AtaPorts, SmartReadDataThroughTheTaskFile) {
    std::uint8_t status = Issue(0x1F0, 0xA0, ata::kSmartReadData, 0x4F, 0xC2, ata::kSmart);
    // Masking both bits proves at once that data are ready and that no error is set.
    EXPECT_EQ(status & (ata::kDrq | ata::kErr), ata::kDrq);
    EXPECT_EQ(irqs, std::vector<std::uint8_t>{14});
    EXPECT_FALSE(ide.Channel(0)->InterruptPending()) << "reading the status acknowledges";
    auto data = ReadSector(0x1F0);
    EXPECT_EQ(ide.Channel(0)->In(0x1F7, 1) & ata::kDrq, 0u) << "all 256 words read";
    // Entry 1 (from byte 14): attribute 5, flags 0033h, value 100, worst 100, raw 3.
    EXPECT_EQ(data[14], 5);
    EXPECT_EQ(data[15], 0x33);
    EXPECT_EQ(data[17], 100);
    EXPECT_EQ(data[19], 3);
    std::uint8_t sum = 0;
    // The last byte is chosen so that all 512 add up to 0 modulo 256.
    for (auto b : data) sum = static_cast<std::uint8_t>(sum + b);
    EXPECT_EQ(sum, 0) << "checksum in byte 511";

    Issue(0x1F0, 0xA0, ata::kSmartReadThresholds, 0x4F, 0xC2, ata::kSmart);
    auto thresholds = ReadSector(0x1F0);
    // Thresholds use the same entry positions, with the id at 14 and its limit right behind it.
    EXPECT_EQ(thresholds[14], 5);
    EXPECT_EQ(thresholds[15], 36);
}

TEST_F(AtaPorts, IdentifyDeviceWords) {
    std::uint8_t status = Issue(0x1F0, 0xA0, 0, 0, 0, ata::kIdentifyDevice);
    ASSERT_TRUE(status & ata::kDrq);
    auto id = ReadSector(0x1F0);
    auto word = [&](int w) { return id[2 * w] | id[2 * w + 1] << 8; };
    EXPECT_EQ(word(1), 16383);
    EXPECT_EQ(word(3), 16);
    EXPECT_EQ(word(6), 63);
    // The 32-bit total is split with its low word first: word 61 holds 302 and word 60 holds
    // 15328, and 302 * 65536 + 15328 = 19807200.
    EXPECT_EQ(word(60) | word(61) << 16, 19807200);
    EXPECT_EQ(word(82) & 1, 1) << "SMART supported";
    // The low byte has one bit for each supported mode, 07h for 0 to 2, and the high byte has the
    // bit of the selected mode, 04h for mode 2.
    EXPECT_EQ(word(88), 0x0407) << "modes 0-2 supported, mode 2 selected";
    // Model text: characters of each word swapped.
    EXPECT_EQ(id[54], 'A');
    EXPECT_EQ(id[55], 'V');
    // The model field has 40 characters from word 27. The last, number 39, would be byte 93, and
    // the swap within its word puts it at 92.
    EXPECT_EQ(id[(27 * 2 + 39) ^ 1], ' ') << "blank padded";
}

TEST_F(AtaPorts, AtapiDeviceAbortsIdentifyDeviceWithItsSignature) {
    std::uint8_t status = Issue(0x170, 0xA0, 0, 0, 0, ata::kIdentifyDevice);
    // A packet device refuses this command but leaves 14h and EBh in the cylinder registers. A
    // driver reads them to learn that it must send IDENTIFY PACKET DEVICE, as is done next.
    EXPECT_EQ(status & (ata::kErr | ata::kDrq), ata::kErr);
    AtaChannel* ch = ide.Channel(1);
    EXPECT_EQ(ch->In(0x171, 1), ata::kAbrt);
    EXPECT_EQ(ch->In(0x174, 1), 0x14u);
    EXPECT_EQ(ch->In(0x175, 1), 0xEBu);
    status = Issue(0x170, 0xA0, 0, 0, 0, ata::kIdentifyPacketDevice);
    EXPECT_TRUE(status & ata::kDrq);
    auto id = ReadSector(0x170);
    // Byte 1 is the high half of word 0: its top two bits tell a packet device, its low five bits
    // the device type.
    EXPECT_EQ(id[1] & 0xC0, 0x80) << "packet device";
    EXPECT_EQ(id[1] & 0x1F, 5) << "CD-ROM";
}

// SMART needs the 4Fh/C2h signature, a known sub-command and a disk. Each row breaks one of these,
// and all must end in the same way: error set, no data, abort in the error register.
TEST_F(AtaPorts, SmartRefusals) {
    struct Row {
        const char* name;
        std::uint16_t base;
        std::uint8_t features, cl, ch;
    } rows[] = {
        {"wrong cylinder signature", 0x1F0, ata::kSmartReadData, 0x00, 0xC2},
        {"unknown sub-command", 0x1F0, 0xDB, 0x4F, 0xC2},
        {"ATAPI device", 0x170, ata::kSmartReadData, 0x4F, 0xC2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::uint8_t status = Issue(r.base, 0xA0, r.features, r.cl, r.ch, ata::kSmart);
        EXPECT_EQ(status & (ata::kErr | ata::kDrq), ata::kErr);
        EXPECT_EQ(ide.ChannelForPort(r.base)->In(r.base + 1, 1), ata::kAbrt);
    }
}

TEST_F(AtaPorts, AbsentDevicesAndEmptyChannels) {
    AtaChannel* ch = ide.Channel(0);
    ch->Out(0x1F6, 0xB0, 1);  // no slave
    // With a master on the channel an absent slave reads as 0, whereas a channel without drives
    // reads FFh further down.
    EXPECT_EQ(ch->In(0x1F7, 1), 0u);
    ch->Out(0x1F7, ata::kIdentifyDevice, 1);
    EXPECT_EQ(ch->In(0x1F7, 1), 0u) << "ignored";
    AtaController empty({DefaultAtaChannel(2)});
    EXPECT_EQ(empty.Channel(0)->In(0x1EF, 1), 0xFFu) << "nothing drives the bus";
    // The control port lies apart from the command ports but must lead to the same channel; a port
    // of a channel that was not configured gives null.
    EXPECT_EQ(ide.ChannelForPort(0x3F6), ch);
    EXPECT_EQ(ide.ChannelForPort(0x1E8), nullptr);
}

TEST(AtaDevice, ReturnStatusAndAttributeChanges) {
    AtaController ide({[] {
        AtaChannelConfig c = DefaultAtaChannel(0);
        c.master = Disk();
        return c;
    }()});
    IdeRegs regs;
    regs.features = ata::kSmartReturnStatus;
    regs.cylinder_low = 0x4F;
    regs.cylinder_high = 0xC2;
    regs.drive_head = 0xA0;
    regs.command = ata::kSmart;
    // Execute writes its results into the registers it is given, so each call starts from a fresh
    // copy.
    IdeRegs r = regs;
    ASSERT_TRUE(ide.Execute(0, r, {}));
    // An unchanged signature means that no attribute has reached its threshold.
    EXPECT_EQ(r.cylinder_low, 0x4F);
    EXPECT_EQ(r.cylinder_high, 0xC2);

    // Attribute 5 has threshold 36, and a value equal to it already counts as failed.
    ASSERT_TRUE(ide.Drive(0)->SetAttribute(5, 36));
    r = regs;
    ASSERT_TRUE(ide.Execute(0, r, {}));
    EXPECT_EQ(r.cylinder_low, ata::kSmartFailCylLow);
    EXPECT_EQ(r.cylinder_high, ata::kSmartFailCylHigh);
    // After Execute the command field holds the status. A failing drive answers the query without
    // an error; the verdict is in the cylinder registers alone.
    EXPECT_EQ(r.command & ata::kErr, 0);

    ASSERT_TRUE(ide.Drive(0)->AddCrcErrors(12));
    std::array<std::uint8_t, 512> data{};
    r = regs;
    r.features = ata::kSmartReadData;
    ASSERT_TRUE(ide.Execute(0, r, data));
    // CRC errors are attribute 199, the third entry, at 2 + 2 * 12 = 26. Its value is at 29 and
    // falls by one for each error, 200 - 12 = 188; the raw count is at 31.
    EXPECT_EQ(data[26], 199);
    EXPECT_EQ(data[29], 188) << "value falls with the count";
    EXPECT_EQ(data[31], 12) << "raw count";
    // The drive has no attribute 9, and a change does not create one.
    EXPECT_FALSE(ide.Drive(0)->SetAttribute(9, 1));
}

TEST(AtaDevice, ExecuteRefusesMissingDrivesAndShortBuffers) {
    AtaChannelConfig c = DefaultAtaChannel(0);
    c.master = Disk();
    AtaController ide({c});
    IdeRegs regs;
    regs.command = ata::kIdentifyDevice;
    std::array<std::uint8_t, 100> small{};
    // Drives are numbered two to a channel: 1 is the absent slave, and 4 would be on a third
    // channel.
    EXPECT_FALSE(ide.Execute(1, regs, {}));
    EXPECT_FALSE(ide.Execute(4, regs, {}));
    // A 100-byte buffer cannot take the 512 bytes, yet the channel must not be left waiting with
    // data, or the next command would find it unfinished.
    EXPECT_FALSE(ide.Execute(0, regs, small));
    EXPECT_EQ(ide.Channel(0)->In(0x1F7, 1) & ata::kDrq, 0u) << "the transfer was drained";
}

TEST(AtaDevice, DisabledSmartTakesOnlyEnable) {
    AtaChannelConfig c = DefaultAtaChannel(0);
    c.master = Disk();
    AtaController ide({c});
    IdeRegs regs;
    regs.cylinder_low = 0x4F;
    regs.cylinder_high = 0xC2;
    regs.command = ata::kSmart;
    std::array<std::uint8_t, 512> data{};
    // The order carries the test: the first read comes while SMART is off and must be refused, the
    // second comes after it is turned on and must succeed.
    for (std::uint8_t f : {ata::kSmartDisable, ata::kSmartReadData, ata::kSmartEnable, ata::kSmartReadData}) {
        IdeRegs r = regs;
        r.features = f;
        ASSERT_TRUE(ide.Execute(0, r, data));
        bool refused = r.command & ata::kErr;
        EXPECT_EQ(refused, f == ata::kSmartReadData && !ide.Drive(0)->SmartEnabled()) << std::hex << int(f);
    }
}

TEST(AtaDevice, StuckBusyAndSilentDrives) {
    AtaChannelConfig c = DefaultAtaChannel(0);
    c.master = Disk();
    c.master->stuck_busy = true;
    c.slave = Disk();
    c.slave->raises_interrupt = false;
    AtaController ide({c});
    IdeRegs r;
    r.command = ata::kIdentifyDevice;
    // A stuck drive still counts as an answer, so Execute returns true and the busy status tells
    // the caller.
    ASSERT_TRUE(ide.Execute(0, r, {}));
    EXPECT_EQ(r.command, ata::kBsy);
    AtaChannel* ch = ide.Channel(0);
    // Selecting the slave on the same channel shows that one drive's stuck state does not hold up
    // the other.
    ch->Out(0x1F6, 0xB0, 1);
    ch->Out(0x1F7, ata::kIdentifyDevice, 1);
    EXPECT_FALSE(ch->InterruptPending());
    EXPECT_TRUE(ch->In(0x3F6, 1) & ata::kDrq) << "the data are there all the same";
}

TEST_F(AtaPorts, ReadSectorsAndItsInterrupt) {
    // Bit 6 of E0h selects LBA. The cylinder low byte 12h gives bits 8 to 15 and the sector number
    // 1 the low byte, hence 1201h.
    std::uint8_t status = Issue(0x1F0, 0xE0, 0, 0x12, 0, ata::kReadSectors);  // LBA 1201h
    ASSERT_TRUE(status & ata::kDrq);
    ide.ChannelForPort(0x1F0)->Out(0x1F3, 0x01, 1);
    EXPECT_EQ(ReadSector(0x1F0), AtaDevice::SectorData(0x1201));
    EXPECT_EQ(irqs, std::vector<std::uint8_t>{14});
    // CHS addressing and multi-sector reads are not served.
    EXPECT_TRUE(Issue(0x1F0, 0xA0, 0, 0, 0, ata::kReadSectors) & ata::kErr);
}

// Two command sequences on one channel: each way of mixing them is caught,
// and a sequence that ends properly before the next one is not.
TEST_F(AtaPorts, InterleavedSequencesAreCaught) {
    AtaChannel* ch = ide.Channel(0);
    std::vector<std::string> faults;
    ch->SetFaultSink([&](const std::string& line) { faults.push_back(line); });
    // Two sequences that are not faulty come first, so the count must still be 0 before the real
    // cases begin.
    Issue(0x1F0, 0xA0, ata::kSmartReadData, 0x4F, 0xC2, ata::kSmart);  // status read: acknowledged
    ReadSector(0x1F0);
    Issue(0x1F0, 0xA0, ata::kSmartReadData, 0x4F, 0xC2, ata::kSmart);
    EXPECT_EQ(ch->Interleavings(), 0u);
    // Data half read, then another sequence.
    ch->Out(0x1F6, 0xA0, 1);
    ch->Out(0x1F7, ata::kIdentifyDevice, 1);
    // Taking the interrupt first leaves the half-read data as the sole reason for the fault: one
    // word is read and 255 remain.
    ch->In(0x1F7, 1);
    ch->In(0x1F0, 2);
    ch->Out(0x1F6, 0xA0, 1);
    EXPECT_EQ(ch->Interleavings(), 1u);
    // Draining the rest brings the channel back to rest, so that the next case is counted for its
    // own cause.
    ReadSector(0x1F0);
    // An interrupt not yet taken.
    ch->Out(0x1F7, ata::kIdentifyDevice, 1);
    // The status was not read after the command, so its interrupt is still waiting when the
    // register is written.
    ch->Out(0x1F6, 0xA0, 1);
    EXPECT_EQ(ch->Interleavings(), 2u);
    ch->In(0x1F7, 1);
    ReadSector(0x1F0);
    // Another drive selected after the registers of a command were set.
    ch->Out(0x1F6, 0xA0, 1);
    // Setting the features register begins a sequence for the master; selecting the slave before
    // the command would send those settings to the wrong drive.
    ch->Out(0x1F1, 0xD0, 1);
    ch->Out(0x1F6, 0xB0, 1);
    EXPECT_EQ(ch->Interleavings(), 3u);
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_EQ(faults[0], "IDE channel 1F0h: command sequences interleaved (a register written while a command runs)");
}

TEST_F(AtaPorts, LateAnswerIsBusyUntilItsTime) {
    AtaChannel* ch = ide.Channel(0);
    std::function<void()> pending;
    std::uint32_t delay = 0;
    // The scheduler keeps the finishing step and its delay and does not run it, so the test
    // decides when the time has passed and never waits.
    ch->SetScheduler([&](std::uint32_t ms, std::function<void()> finish) {
        delay = ms;
        pending = std::move(finish);
    });
    std::vector<std::string> faults;
    ch->SetFaultSink([&](const std::string& line) { faults.push_back(line); });
    ide.Drive(0)->SetLate(2500);
    ch->Out(0x1F6, 0xA0, 1);
    ch->Out(0x1F7, ata::kIdentifyDevice, 1);
    EXPECT_EQ(delay, 2500u);
    EXPECT_EQ(ch->In(0x3F6, 1), ata::kBsy);
    EXPECT_TRUE(irqs.empty());
    ch->Out(0x1F6, 0xB0, 1);  // while busy: a fault
    EXPECT_EQ(faults.size(), 1u);
    // The master is selected again, since the status read further down must come from the drive
    // that answers.
    ch->Out(0x1F6, 0xA0, 1);
    pending();
    EXPECT_EQ(irqs, std::vector<std::uint8_t>{14});
    EXPECT_TRUE(ch->In(0x1F7, 1) & ata::kDrq);
    // A reset drops an answer still to come.
    ch->Out(0x1F7, ata::kIdentifyDevice, 1);
    // Setting SRST and then clearing it makes one full reset.
    ch->Out(0x3F6, ata::kSrst, 1);
    ch->Out(0x3F6, 0, 1);
    // The scheduler may still run the old step after a reset. It must then do nothing, and the
    // interrupt count stays at 1.
    pending();
    EXPECT_EQ(irqs.size(), 1u);
}

TEST(AtaDevice, DrivesTakenOutAndPutBack) {
    AtaChannelConfig c = DefaultAtaChannel(0);
    c.master = Disk();
    c.slave = CdRom();
    AtaController ide({c});
    std::vector<std::pair<unsigned, bool>> heard;
    ide.SetPresenceSink([&](unsigned drive, bool present) { heard.emplace_back(drive, present); });
    // A drive taken out reads as null while its neighbour stays. Putting it back restores its
    // configuration, which the packet device check below confirms.
    EXPECT_TRUE(ide.SetPresent(1, false));
    EXPECT_EQ(ide.Drive(1), nullptr);
    EXPECT_NE(ide.Drive(0), nullptr);
    EXPECT_TRUE(ide.SetPresent(1, true));
    ASSERT_NE(ide.Drive(1), nullptr);
    EXPECT_TRUE(ide.Drive(1)->Config().atapi);
    EXPECT_FALSE(ide.SetPresent(5, true));
    // The sink heard the two real changes in order, and nothing of the refused drive 5.
    EXPECT_EQ(heard, (std::vector<std::pair<unsigned, bool>>{{1, false}, {1, true}}));
}

}  // namespace
}  // namespace simpc
