/*
 * Calls the BIOS of a simulated machine with register sets and compares the answers with the
 * machine's memory, CMOS and PCI registers. The helper Call sends the same request through three
 * ways in, so the system services can be held to one answer on each of them. The CMOS tests set
 * service writes, which keep the checksums right, against port writes, which do not. The PCI tests
 * reach configuration space through ports CF8h and CFCh as well as through interrupt 1Ah. Results
 * come back in the BiosRegisters passed in, so a test has to reload whatever the next call needs.
 */
#include <gtest/gtest.h>

#include "cmos.h"
#include "default_machine.h"
#include "pci.h"
#include "test_machine.h"

namespace simpc {
namespace {

using test::Byte;
using test::Text;

// One BIOS function reached the three ways a driver calls it: the
// interrupt (nested V86), the fixed 16-bit entry point and the "$CLM"
// 32-bit service through the BIOS32 directory.
enum class Path { kInterrupt, kEntry16, kService32 };

// Leaves the answer in `r`. The ASSERT_ macros need a function that returns void, and a failed one
// leaves only this helper: the calling test goes on with whatever `r` holds.
void Call(Machine& m, Path path, BiosRegisters& r, const BiosAddressing& addressing) {
    switch (path) {
        case Path::kInterrupt:
            m.Interrupt(0x15, r, addressing);
            return;
        case Path::kEntry16:
            ASSERT_TRUE(m.CallEntry(firmware::kInt15Entry, r, addressing));
            return;
        case Path::kService32: {
            BiosRegisters dir;
            dir.eax = firmware::kServiceClm;
            // The directory's entry point is the dword at offset 4 of the BIOS32 header. With the
            // service's signature in EAX it answers AL = 0 when the service exists, EBX = its base
            // and EDX = the entry's offset from that base.
            ASSERT_TRUE(m.CallEntry(test::Dword(m, m.FirmwareLayout().bios32 + 4), dir));
            ASSERT_EQ(dir.al(), 0);
            ASSERT_TRUE(m.CallEntry(dir.ebx + dir.edx, r, addressing));
            return;
        }
    }
}

TEST(SystemServices, AnswerAlikeOnEveryPath) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    // Buffer and registers are made anew for each path, so an answer left by one path cannot
    // satisfy the checks of the next.
    for (Path path : {Path::kInterrupt, Path::kEntry16, Path::kService32}) {
        SCOPED_TRACE(static_cast<int>(path));
        test::FlatBuffer buffer(128);
        BiosRegisters r;

        r.eax = 0xE800;
        Call(*m, path, r, buffer.addressing);
        EXPECT_FALSE(r.carry());
        EXPECT_EQ(r.bx(), 0x0850);
        EXPECT_EQ(r.ch(), 0x06);
        EXPECT_EQ(r.cl(), 0x4A);

        r = {};
        r.eax = 0xE801;
        Call(*m, path, r, buffer.addressing);
        EXPECT_FALSE(r.carry());
        EXPECT_EQ(r.cx(), 15 * 1024);  // 64 MB: 15 MB between 1 and 16 MB
        EXPECT_EQ(r.dx(), 48 * 16);    // and 48 MB above, in 64 KB blocks

        r = {};
        r.eax = 0xE814;
        Call(*m, path, r, buffer.addressing);
        EXPECT_EQ(r.ah(), 0);
        EXPECT_EQ(r.bl(), 0x43);

        r = {};
        r.eax = 0xE830;
        Call(*m, path, r, buffer.addressing);
        EXPECT_FALSE(r.carry());
        // The length 12 takes in the terminating zero after the 11 characters, so the end of the
        // text is checked too.
        EXPECT_EQ(Text(*m, 0xF0000 + r.si(), 12), std::string("Lumora 7100\0", 12));
        EXPECT_EQ(r.di(), r.si());

        r = {};
        r.eax = 0xE842;
        r.edx = firmware::kSecuSignature;
        Call(*m, path, r, buffer.addressing);
        EXPECT_FALSE(r.carry());
        EXPECT_EQ(r.ecx, 0x38u | firmware::kFlashProtectedState);  // the portable's flash state too
        EXPECT_EQ(r.ebx, 0x10u);

        // The serial number as a counted text in the caller's buffer.
        r = {};
        r.eax = 0xE819;
        r.esi = r.edi = buffer.base;
        Call(*m, path, r, buffer.addressing);
        EXPECT_FALSE(r.carry());
        // Byte 0 is the count and the text starts at byte 1. The comparison below reads up to a
        // zero, so one must follow the twelfth character.
        EXPECT_EQ(buffer.memory[0], 12);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&buffer.memory[1])), "8J29CPX40012");

        r = {};
        r.eax = 0xE5FF;  // nobody's
        Call(*m, path, r, buffer.addressing);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(r.ah(), kBiosUnsupported);
    }
}

TEST(SystemServices, ControlByteReadsBackThroughTheService) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    test::FlatBuffer none(0);
    BiosRegisters r;
    // The value travels in AL, so the 5 set here is what E843h has to give back.
    r.eax = 0xEA05;
    Call(*m, Path::kService32, r, none.addressing);
    EXPECT_FALSE(r.carry());
    r.eax = 0xE843;
    Call(*m, Path::kService32, r, none.addressing);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.al(), 5);
}

TEST(SystemServices, ProtectionStatesNeedTheSignature) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    BiosRegisters r;
    r.eax = 0xE842;
    r.edx = 0;
    m->Interrupt(0x15, r);
    EXPECT_TRUE(r.carry());
}

TEST(SystemServices, BiosItemsAndTextItemKeepWhatIsSet) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    BiosRegisters r;
    r.eax = 0xE845;
    r.ecx = 22;
    r.ebx = 0;  // get
    m->Interrupt(0x15, r);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.bh(), 3);
    r.eax = 0xE845;
    r.ecx = 22;
    // BL = 1 asks for a set and BH = 2 carries the value; a get has BL = 0 and returns the value
    // in BH.
    r.ebx = 0x0201;  // set 2
    m->Interrupt(0x15, r);
    r.eax = 0xE845;
    r.ecx = 22;
    r.ebx = 0;
    m->Interrupt(0x15, r);
    EXPECT_EQ(r.bh(), 2);

    r.eax = 0xE845;
    r.ecx = 0x77;  // no such item
    r.ebx = 0;
    m->Interrupt(0x15, r);
    EXPECT_TRUE(r.carry());

    // The text item through a real-mode buffer at 0:7000h.
    r = {};
    r.eax = 0xE845;
    r.ecx = 0x13;
    // Real-mode address: 0700h * 16 + SI 0 = 7000h.
    r.ds = 0x0700;
    r.esi = 0;
    m->Interrupt(0x15, r);
    ASSERT_FALSE(r.carry());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&m->Physical()[0x7000])),
              "Property of the Varnel field service pool");
    EXPECT_EQ(Byte(*m, 0x7000 + 80), 0);
}

TEST(SystemServices, AssetTagWriteKeepsTheExtendedChecksum) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    // A count byte, then the characters; the remaining 13 bytes are zero. Byte n of the tag lands
    // in extended CMOS 31 + n, so the count is at 31, 'A' at 32 and the first zero at 31 + 4 = 35.
    const std::uint8_t tag[17] = {3, 'A', 'B', 'C'};
    ASSERT_TRUE(m->WritePhysical(0x7000, tag));
    BiosRegisters r;
    r.eax = 0xD821;
    r.ds = 0x0700;
    m->Interrupt(0x15, r);
    ASSERT_FALSE(r.carry());
    EXPECT_EQ(m->cmos().Extended(31), 3);
    EXPECT_EQ(m->cmos().Extended(32), 'A');
    EXPECT_EQ(m->cmos().Extended(35), 0);
    EXPECT_TRUE(m->cmos().ExtendedChecksumValid());

    r = {};
    r.eax = 0xD820;
    r.ds = 0x0800;
    m->Interrupt(0x15, r);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(Byte(*m, 0x8000), 3);
    EXPECT_EQ(Text(*m, 0x8001, 4), std::string("ABC\0", 4));
}

TEST(Cmos, ChecksumsHoldAfterFirmwareWritesButNotAfterPortWrites) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    Cmos& cmos = m->cmos();
    EXPECT_TRUE(cmos.StandardChecksumValid());
    EXPECT_TRUE(cmos.ExtendedChecksumValid());
    EXPECT_EQ(cmos.ExtendedBase(), 128);  // system id 850h

    // The BIOS service keeps both checksums right.
    struct Row {
        std::uint16_t index;
        std::uint8_t value;
    };
    // The service numbers both banks in one run: 13h is a standard byte, and 128 + 12h is extended
    // byte 12h. BH = 1 writes the value in BL, while EBX = 0 reads it back into AL.
    for (Row row : {Row{0x13, 0x05}, Row{128 + 0x12, 0x40}, Row{128 + 0x5D, 0x99}}) {
        SCOPED_TRACE(row.index);
        BiosRegisters r;
        r.eax = 0xE823;
        r.ebx = 0x0100u | row.value;
        r.ecx = row.index;
        m->Interrupt(0x15, r);
        ASSERT_FALSE(r.carry());
        r.eax = 0xE823;
        r.ebx = 0;
        r.ecx = row.index;
        m->Interrupt(0x15, r);
        EXPECT_EQ(r.al(), row.value);
        EXPECT_TRUE(cmos.StandardChecksumValid());
        EXPECT_TRUE(cmos.ExtendedChecksumValid());
    }

    // Extended index 13h through the window: page 4, data port 803h.
    m->Out(0x820, 1, 0x13 >> 2);
    // A raw port write changes the byte and leaves the stored sum alone, so the extended checksum
    // no longer matches.
    m->Out(0x800 + (0x13 & 3), 1, 0x77);
    EXPECT_EQ(cmos.Extended(0x13), 0x77);
    EXPECT_FALSE(cmos.ExtendedChecksumValid());
    m->Out(0x70, 1, 0x80 | 0x24);  // with the NMI mask bit
    // Bit 7 of port 70h is not part of the index, so this reads byte 24h.
    EXPECT_EQ(m->In(0x71, 1), 0x1Cu);
    m->Out(0x70, 1, 0x14);
    m->Out(0x71, 1, 0x00);
    EXPECT_FALSE(cmos.StandardChecksumValid());

    // The tool's way in: raw like the ports, then the checksums fixed.
    EXPECT_EQ(m->Change("cmos", "standard.0x13", "7"), "");
    EXPECT_EQ(cmos.Standard(0x13), 7);
    EXPECT_EQ(m->Change("cmos", "checksums", "fix"), "");
    EXPECT_TRUE(cmos.StandardChecksumValid());
    EXPECT_TRUE(cmos.ExtendedChecksumValid());
    // Both are refused with a message: 200 is no index of the standard bank, and 300 does not fit
    // a byte.
    EXPECT_NE(m->Change("cmos", "standard.200", "1"), "");
    EXPECT_NE(m->Change("cmos", "extended.3", "300"), "");

    BiosRegisters r;
    r.eax = 0xE823;
    r.ebx = 0;
    r.ecx = 400;  // past both banks
    m->Interrupt(0x15, r);
    EXPECT_TRUE(r.carry());
}

TEST(Cmos, ExtendedBaseFollowsTheSystemId) {
    // The base does not grow with the id: 384h gives 128 while the higher 388h gives 64, so a
    // simple threshold would fail here.
    for (auto [id, base] : {std::pair{0x304, 64}, {0x354, 64}, {0x388, 64}, {0x384, 128}, {0x850, 128}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Cmos::ExtendedBaseFor(static_cast<std::uint16_t>(id)), base);
    }
}

std::uint32_t ConfigRead(Machine& m, int bus, int dev, int fn, int reg) {
    // Bit 31 enables the access, and the mask drops the low two register bits, so a whole aligned
    // dword is read. Device 9, register 10h on bus 0 gives 80004810h.
    m.Out(0xCF8, 4, 0x80000000u | (bus << 16) | (dev << 11) | (fn << 8) | (reg & 0xFC));
    return m.In(0xCFC, 4);
}

// Replaces the whole dword, so neighbouring fields are written too. The address must go to CF8h
// before the data goes to CFCh.
void ConfigWrite(Machine& m, int bus, int dev, int fn, int reg, std::uint32_t value) {
    m.Out(0xCF8, 4, 0x80000000u | (bus << 16) | (dev << 11) | (fn << 8) | (reg & 0xFC));
    m.Out(0xCFC, 4, value);
}

TEST(Pci, BarsAndRomBarAnswerTheirSizeToAProbe) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    struct Row {
        const char* name;
        int bus, dev, fn, reg;
        std::uint32_t probed;
    };
    // Each probed value is the size mask plus the low type bits. For 64 bytes of I/O the mask is
    // FFFFFFC0h, and bit 0 marks I/O, giving FFFFFFC1h. The 16 MB memory BAR adds the prefetchable
    // bit 8, the ROM BAR its enable bit 1.
    const Row rows[] = {
        {"NIC memory 4 KB", 0, 9, 0, 0x10, 0xFFFFF000u},
        {"NIC I/O 64 bytes", 0, 9, 0, 0x14, 0xFFFFFFC1u},
        {"video prefetchable 16 MB", 1, 0, 0, 0x10, 0xFF000008u},
        {"video ROM 128 KB", 1, 0, 0, 0x30, 0xFFFE0001u},
        {"unused BAR", 0, 9, 0, 0x20, 0x00000000u},
        {"IDE bus master I/O 16 bytes", 0, 7, 1, 0x20, 0xFFFFFFF1u},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint32_t original = ConfigRead(*m, row.bus, row.dev, row.fn, row.reg);
        ConfigWrite(*m, row.bus, row.dev, row.fn, row.reg, 0xFFFFFFFFu);
        EXPECT_EQ(ConfigRead(*m, row.bus, row.dev, row.fn, row.reg), row.probed);
        // The probe overwrote the assigned address, so it is put back, as a driver would do.
        ConfigWrite(*m, row.bus, row.dev, row.fn, row.reg, original);
        EXPECT_EQ(ConfigRead(*m, row.bus, row.dev, row.fn, row.reg), original);
    }
    // Read-only registers stay as they are.
    ConfigWrite(*m, 0, 9, 0, 0x00, 0);
    EXPECT_EQ(ConfigRead(*m, 0, 9, 0, 0x00), 0x12298086u);
}

TEST(Pci, FunctionsHeadersAndBridges) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    // Dword 0Ch holds the header type in bits 16 to 23. Its bit 7 marks a multi-function device,
    // and the masks with 7Fh further down drop it to leave the header layout.
    EXPECT_EQ(ConfigRead(*m, 0, 7, 0, 0x0C) >> 16 & 0xFF, 0x80u);  // function 0 of a multi-function device
    EXPECT_EQ(ConfigRead(*m, 0, 7, 3, 0x0C) >> 16 & 0xFF, 0x00u);
    EXPECT_EQ(ConfigRead(*m, 0, 9, 0, 0x0C) >> 16 & 0xFF, 0x00u);
    EXPECT_EQ(ConfigRead(*m, 0, 9, 1, 0x00), 0xFFFFFFFFu);          // absent function
    EXPECT_EQ(ConfigRead(*m, 0, 1, 0, 0x18), 0x00010100u);          // bridge: primary 0, secondary 1, subordinate 1
    EXPECT_EQ(ConfigRead(*m, 0, 1, 0, 0x0C) >> 16 & 0x7F, 1u);
    EXPECT_EQ(ConfigRead(*m, 0, 4, 1, 0x0C) >> 16 & 0x7F, 2u);      // CardBus bridge
    EXPECT_EQ(ConfigRead(*m, 0, 7, 1, 0x08), 0x01018001u);          // IDE: class 01 01 80, revision 1

    auto loaded = MachineDescription::Parse(
        test::MinimalYaml() + "pci:\n  functions:\n    - {device: 3, vendor_id: 0x10B7, device_id: 0x9050, "
                              "class_code: 0x020000, mirrored: true}\n",
        "m.yaml");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    auto mirrored = test::Build(loaded.description);
    EXPECT_EQ(ConfigRead(*mirrored, 0, 3, 5, 0x00), 0x905010B7u);  // the same answer at every function
    // Without the multi-function bit, a scan that honours the header type stops at function 0 and
    // finds the mirrored card once instead of eight times.
    EXPECT_EQ(ConfigRead(*mirrored, 0, 3, 0, 0x0C) >> 16 & 0xFF, 0x00u);
}

TEST(PciBios, PresenceReadsWritesAndRouting) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    BiosRegisters r;
    r.eax = 0xB101;
    m->Interrupt(0x1A, r);
    EXPECT_FALSE(r.carry());
    // The letters "PCI " with 'P' in the lowest byte.
    EXPECT_EQ(r.edx, 0x20494350u);
    EXPECT_EQ(r.cl(), 3);  // buses 0..3 (AGP, two CardBus sockets)

    r = {};
    r.eax = 0xB10A;
    // BH is the bus and BL the device and function, 9 << 3 = 48h. EBX is not loaded again for the
    // calls up to B10Dh and its read-back, so each call must leave it intact.
    r.ebx = (0 << 8) | (9 << 3);
    r.edi = 0;
    m->Interrupt(0x1A, r);
    EXPECT_EQ(r.ah(), 0);
    EXPECT_EQ(r.ecx, 0x12298086u);
    r.eax = 0xB109;
    r.edi = 1;  // a word read at an odd register
    m->Interrupt(0x1A, r);
    EXPECT_TRUE(r.carry());
    // The PCI BIOS code for a bad register number.
    EXPECT_EQ(r.ah(), 0x87);
    r.eax = 0xB108;
    r.edi = 0x3C;
    m->Interrupt(0x1A, r);
    EXPECT_EQ(r.cl(), 10);
    r.eax = 0xB10D;
    r.edi = 0x10;
    r.ecx = 0xFFFFFFFF;
    m->Interrupt(0x1A, r);
    r.eax = 0xB10A;
    m->Interrupt(0x1A, r);
    // B10Dh wrote all ones to the NIC's first BAR, so the read gives the 4 KB size mask, as a
    // probe through the ports does.
    EXPECT_EQ(r.ecx, 0xFFFFF000u);

    // B10Eh in real mode: the descriptor {u16 size, u16 offset, u16 segment} at ES:DI.
    const std::uint8_t small[6] = {0, 0, 0x00, 0x01, 0x00, 0x07};  // size 0, buffer 0700:0100
    ASSERT_TRUE(m->WritePhysical(0x7000, small));
    r = {};
    r.eax = 0xB10E;
    r.es = 0x0700;
    r.edi = 0;
    m->Interrupt(0x1A, r);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ah(), 0x89);
    // The failed call puts the needed size into the descriptor: four entries of 16 bytes, 64 in
    // all. The next call succeeds with the same descriptor because of this.
    EXPECT_EQ(test::Word(*m, 0x7000), 4 * 16);

    r.eax = 0xB10E;
    m->Interrupt(0x1A, r);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.bx(), 0);               // no exclusive IRQs
    // Byte 1 of an entry holds the device number shifted left by 3. The table starts at 0700h * 16
    // + 0100h = 7100h.
    EXPECT_EQ(Byte(*m, 0x7100 + 1), 1 << 3);  // first entry: device 1
    EXPECT_EQ(Byte(*m, 0x7100 + 16 + 1), 4 << 3);

    // The 32-bit form: {u16 size, u32 offset, u16 selector} at EDI, through "$PCI".
    test::FlatBuffer flat(256);
    // Exactly the 64 bytes the four entries need. The table goes 16 bytes into the buffer, clear
    // of the 8-byte descriptor.
    flat.memory[0] = 64;
    const std::uint32_t table = flat.base + 16;
    // The offset field starts at byte 2, which is not aligned for a 32-bit store, hence the byte
    // copy.
    std::memcpy(&flat.memory[2], &table, 4);
    BiosRegisters dir;
    dir.eax = firmware::kServicePci;
    ASSERT_TRUE(m->CallEntry(test::Dword(*m, m->FirmwareLayout().bios32 + 4), dir));
    r = {};
    r.eax = 0xB10E;
    r.edi = flat.base;
    ASSERT_TRUE(m->CallEntry(dir.ebx + dir.edx, r, flat.addressing));
    EXPECT_FALSE(r.carry());
    // Skips the 16 bytes before the table and three entries of 16, then takes byte 1: the fourth
    // entry is device 9.
    EXPECT_EQ(flat.memory[16 + 16 * 3 + 1], 9 << 3);
}

}  // namespace
}  // namespace simpc
