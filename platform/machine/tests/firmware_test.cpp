/*
 * Builds machines from description files or from minimal text plus a few keys, then reads the
 * firmware tables back out of physical memory the way software of the time does: scan for a
 * signature, check the sum, follow the pointer. Entry points found in those tables are then called
 * through the machine, so the tables and the services behind them are tested together. SMBIOS data
 * is also dumped to a file and given to the dmidecode program, which must be installed for those
 * tests to pass. Some machines carry tables damaged on purpose, and there the damage itself is
 * what is checked.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "default_machine.h"
#include "cmos.h"
#include "firmware_image.h"
#include "test_machine.h"

namespace simpc {
namespace {

using test::Byte;
using test::Dword;
using test::Text;
using test::Word;

// Byte sum of a range of physical memory. The firmware tables hold a checksum byte that brings
// this to 0 over their stated length, so the length passed in matters as much as the address.
std::uint8_t SumOf(const Machine& m, std::uint32_t at, std::size_t n) {
    return firmware::Sum(m.Physical().subspan(at, n));
}

// Scans F0000h-FFFFFh on 16-byte steps for a signature, as the readers do.
std::uint32_t Scan(const Machine& m, const char* signature) {
    for (std::uint32_t at = 0xF0000; at < 0x100000; at += 16) {
        if (Text(m, at, 4) == signature) return at;
    }
    // 0 can stand for "not found" because the scan starts at F0000h and never returns it for a
    // match.
    return 0;
}

// Runs a shell command and returns what it writes to standard output; error output is not caught
// unless the command redirects it. The status is -1 if the pipe cannot be opened, otherwise the
// value from pclose, which is 0 when the command exits normally with code 0.
std::string RunCapture(const std::string& command, int& status) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // The output is read to its end before this call, which waits for the command. Closing earlier
    // could cut off a command that is still writing.
    status = ::pclose(pipe);
    return out;
}

TEST(Firmware, DmidecodeReadsTheDefaultMachineCleanly) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    const std::string dump = ::testing::TempDir() + "/default-smbios.bin";
    const std::string errors = ::testing::TempDir() + "/default-smbios.err";
    ASSERT_EQ(m->DumpSmbios(dump), "");
    int status = 0;
    // Error output goes to its own file, so a complaint can be told from the report even when the
    // exit status is 0.
    const std::string out = RunCapture("dmidecode --from-dump " + dump + " 2>" + errors, status);
    EXPECT_EQ(status, 0) << out;
    std::ifstream err(errors);
    std::stringstream err_text;
    err_text << err.rdbuf();
    EXPECT_EQ(err_text.str(), "") << "dmidecode complained";
    for (const char* expected : {
             "SMBIOS 2.3 present.", "Manufacturer: Varnel", "Product Name: Lumora 7100",
             "Serial Number: 8J29CPX40012", "Product Name: 0850H", "Type: Notebook", "Asset Tag: LUM-004711",
             "Version: Mobile Pentium(R) II", "Current Speed: 366 MHz", "Locator: DIMM 0", "Locator: DIMM 1",
             "Part Number: M464S0424CT1-L1H", "Release Date: 03/15/99", "Version: 686T2 v1.10",
             "OEM-specific Type", "End Of Table"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << "missing '" << expected << "' in\n" << out;
    }
    // dmidecode prints this where a structure refers to a string number that its string set does
    // not hold.
    EXPECT_EQ(out.find("<BAD INDEX>"), std::string::npos);
}

TEST(Firmware, SmbiosEntryPointIsFoundAndChecksummed) {
    for (bool high : {false, true}) {
        SCOPED_TRACE(high ? "table above 1 MB" : "table in the ROM");
        auto loaded = MachineDescription::Parse(test::MinimalYaml() +
                                                    (high ? "smbios: {table_above_1mb: true}\n" : ""), "m.yaml");
        ASSERT_TRUE(loaded.ok()) << loaded.error;
        auto m = test::Build(loaded.description);
        // The entry point has to be found in the ROM area in both rounds; the switch moves the
        // table it points to, not the entry point.
        const std::uint32_t entry = Scan(*m, "_SM_");
        ASSERT_NE(entry, 0u);
        EXPECT_EQ(Byte(*m, entry + 5), 0x1F);
        EXPECT_EQ(SumOf(*m, entry, 0x1F), 0);
        EXPECT_EQ(Text(*m, entry + 16, 5), "_DMI_");
        // The entry point has two checksums. The inner one covers the 15 bytes from "_DMI_" on and
        // the outer one all 31, so the inner sum must be settled before the outer one is computed.
        EXPECT_EQ(SumOf(*m, entry + 16, 15), 0);
        const std::uint32_t table = Dword(*m, entry + 24);
        EXPECT_EQ(table >= 0x100000, high);
        EXPECT_EQ(Byte(*m, table), 0);  // type 0 first
        // The number of structures times the size of the largest cannot be less than the table's
        // length; a reader that sizes its buffer from these fields relies on that.
        EXPECT_GE(Word(*m, entry + 28) * Word(*m, entry + 8), Word(*m, entry + 22));
    }
}

TEST(Firmware, InformationTableWalksToItsEnd) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    BiosRegisters r;
    r.eax = 0xE807;
    m->Interrupt(0x15, r);
    ASSERT_FALSE(r.carry());
    // The call returns a real-mode pointer in ES:BX, turned into a physical address as segment x
    // 16 + offset.
    const std::uint32_t sit = r.es * 16u + r.bx();
    ASSERT_EQ(Text(*m, sit, 4), "!SIT");
    std::map<int, int> lengths;
    std::uint32_t at = sit + 4;
    // An item is a type byte, a length byte and that many data bytes, so the next one lies length
    // + 2 further on. Type 0 ends the table, and the 1 MB limit keeps a table without an end from
    // being walked for ever.
    while (Byte(*m, at) != 0 && at < 0x100000) {
        lengths[Byte(*m, at)] = Byte(*m, at + 1);
        at += 2u + Byte(*m, at + 1);
    }
    // Looking up a type the walk did not meet gives 0, so a missing item fails these comparisons
    // too.
    EXPECT_GE(lengths[5], 3);
    EXPECT_GE(lengths[6], 22);
    EXPECT_GE(lengths[7], 56);
    EXPECT_EQ(lengths[13], 13);
    // One count byte and nine bytes for each memory socket: two sockets make 19.
    EXPECT_EQ(lengths[129], 1 + 2 * 9);
    // Uses count() because the [] operator would itself insert an entry for type 19.
    EXPECT_EQ(lengths.count(19) == 1, m->Facts().cover.present);  // the cover item needs a switch
    EXPECT_GE(lengths[22], 4);
    // FindSitItem gives the address of an item's data, past its type and length bytes, so the
    // values can be read directly.
    EXPECT_EQ(Text(*m, firmware::FindSitItem(*m, 16), 11), "Lumora 7100");
    EXPECT_EQ(Word(*m, firmware::FindSitItem(*m, 6)), 366);
    EXPECT_EQ(Byte(*m, firmware::FindSitItem(*m, 7) + 2), 2);  // a portable
}

TEST(Firmware, SystemRomIdentity) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    EXPECT_EQ(Text(*m, firmware::kRomDate, 8), "03/15/99");
    EXPECT_EQ(Byte(*m, 0xFFFE4), 'T');
    EXPECT_EQ(Byte(*m, 0xFFFE6), 6);
    EXPECT_EQ(Byte(*m, 0xFFFE7), 2);
    EXPECT_NE(Text(*m, firmware::kEisaSignature, 4), "EISA");
    EXPECT_EQ(Word(*m, 0x400), 0x3F8);  // COM1 in the BIOS data area
    EXPECT_EQ(Word(*m, 0x408), 0x378);  // LPT1
    // An interrupt vector is four bytes, offset first and segment second. The vector for 15h sits
    // at 54h and points to F000:F859.
    EXPECT_EQ(Word(*m, 0x15 * 4 + 2), 0xF000);
    EXPECT_EQ(Word(*m, 0x15 * 4), 0xF859);

    auto loaded = MachineDescription::Parse(test::MinimalYaml() + "eisa: true\n", "m.yaml");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    auto eisa = test::Build(loaded.description);
    EXPECT_EQ(Text(*eisa, firmware::kEisaSignature, 4), "EISA");
}

TEST(Firmware, OptionRomCarriesItsPciDataAndDate) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    const std::uint32_t rom = 0xC0000;
    // An option ROM starts with the bytes 55h AAh, read here as a little-endian word. The size
    // that follows counts 512-byte units, so 40h is 32768 bytes.
    ASSERT_EQ(Word(*m, rom), 0xAA55);
    EXPECT_EQ(Byte(*m, rom + 2), 0x40);  // 32 KB
    // The pointer at 18h is relative to the start of the ROM, not to the segment base or to
    // physical 0.
    const std::uint32_t pcir = rom + Word(*m, rom + 0x18);
    EXPECT_EQ(Text(*m, pcir, 4), "PCIR");
    EXPECT_EQ(Word(*m, pcir + 4), 0x1002);
    EXPECT_EQ(Word(*m, pcir + 0x12), 0x0120);  // code revision 1.32 is "%d.%d" of bytes 19, 18
    EXPECT_EQ(SumOf(*m, rom, 0x8000), 0);
    const std::string image = Text(*m, rom, 0x8000);
    EXPECT_NE(image.find("11/23/98"), std::string::npos);
    // C8000h is the first byte after the 32 KB image, and no second ROM may seem to begin there.
    EXPECT_NE(Word(*m, 0xC8000), 0xAA55);
}

TEST(Firmware, IrqRoutingAndBios32Directory) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    const std::uint32_t pir = Scan(*m, "$PIR");
    ASSERT_NE(pir, 0u);
    const std::uint16_t size = Word(*m, pir + 6);
    // A 32-byte header and four slot entries of 16 bytes each, 96 in all. The checksum covers the
    // whole of it.
    EXPECT_EQ(size, 32 + 4 * 16);
    EXPECT_EQ(SumOf(*m, pir, size), 0);

    const std::uint32_t dir = Scan(*m, "_32_");
    ASSERT_NE(dir, 0u);
    // The directory gives its length in 16-byte paragraphs, so the byte at offset 9 is multiplied
    // before summing.
    EXPECT_EQ(SumOf(*m, dir, Byte(*m, dir + 9) * 16u), 0);
    EXPECT_EQ(Text(*m, dir + 16, 4), "32OS");
    // Three entries follow from offset 21, ten bytes each: a four-letter name, a 32-bit address
    // and a 16-bit length. The third therefore starts at 21 + 20 = 41, with its address at 45 and
    // its length at 49.
    ASSERT_EQ(Byte(*m, dir + 20), 3);
    EXPECT_EQ(Text(*m, dir + 21, 4), "$SIT");
    EXPECT_EQ(Dword(*m, dir + 25), m->FirmwareLayout().sit);
    // The DDC extension area holds the first display's EDID.
    EXPECT_EQ(Text(*m, dir + 41, 4), "$DDC");
    const std::uint32_t ddc = Dword(*m, dir + 45);
    EXPECT_EQ(Word(*m, dir + 49), 128);
    EXPECT_EQ(Dword(*m, ddc), 0xFFFFFF00u);  // the EDID header 00 FF FF FF
    EXPECT_EQ(SumOf(*m, ddc, 128), 0);

    // The directory answers "$CLM" and "$PCI", and refuses other names.
    const std::pair<std::uint32_t, bool> names[] = {
        {firmware::kServiceClm, true}, {firmware::kServicePci, true}, {0x5F4D5324u, false}};
    for (auto [name, found] : names) {
        SCOPED_TRACE(name);
        BiosRegisters r;
        r.eax = name;
        // The call succeeds even for an unknown service, since the entry point itself exists; the
        // refusal is in AL.
        ASSERT_TRUE(m->CallEntry(Dword(*m, dir + 4), r));
        EXPECT_EQ(r.al(), found ? 0x00 : 0x80);
        if (found) {
            // A found service is given as a base in EBX and an entry offset in EDX. Their sum must
            // itself be callable, or the directory would point to nothing.
            EXPECT_TRUE(m->CallEntry(r.ebx + r.edx, r));
        }
    }
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

TEST(Firmware, CoverStampIsKeptInEveryRecord) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    const std::uint32_t oem = firmware::FindSmbiosStructure(*m, 207);
    ASSERT_NE(oem, 0u);
    // DOS date and time in one dword: year less 1980, month, day, then the hour. With these
    // numbers it is 266F4800h.
    const std::uint32_t stamp = (19u << 25) | (3u << 21) | (15u << 16) | (9u << 11);  // 1999-03-15 09:00
    firmware::SetCoverStamp(*m, stamp, 0x03);
    EXPECT_EQ(Byte(*m, oem + 4), 0x03);
    EXPECT_EQ(Dword(*m, oem + 5), stamp);
    const Cmos& cmos = m->cmos();
    // The CMOS holds the high word at 41h and 42h and the low word at 43h and 44h, low byte first
    // in each. From 266F4800h that puts 26h in 42h, 6Fh in 41h, 48h in 44h and 0 in 43h.
    EXPECT_EQ(cmos.Standard(0x42), stamp >> 24);
    EXPECT_EQ(cmos.Standard(0x41), (stamp >> 16) & 0xFF);
    EXPECT_EQ(cmos.Standard(0x44), (stamp >> 8) & 0xFF);
    EXPECT_EQ(cmos.Standard(0x43), stamp & 0xFF);
    EXPECT_EQ(cmos.Standard(0x45), 0x03);
    EXPECT_TRUE(cmos.StandardChecksumValid());
    std::uint8_t length = 0;
    // Item 19 exists just on a machine with a cover switch, so its absence is no failure; where it
    // exists, it must hold the same stamp.
    if (std::uint32_t item = firmware::FindSitItem(*m, 19, &length)) {
        EXPECT_EQ(Dword(*m, item), stamp);
    }
}

TEST(Firmware, PlugAndPlayHeaderAndEntry) {
    auto m = test::DefaultMachine();
    ASSERT_TRUE(m);
    const std::uint32_t pnp = Scan(*m, "$PnP");
    ASSERT_NE(pnp, 0u);
    EXPECT_EQ(Byte(*m, pnp + 5), 0x21);
    EXPECT_EQ(SumOf(*m, pnp, 0x21), 0);
    // The protected-mode entry is described by the code segment base at 13h and the offset at 11h.
    // The base is F0000h, and the offset must not be 0.
    EXPECT_EQ(Dword(*m, pnp + 0x13), 0xF0000u);
    EXPECT_NE(Word(*m, pnp + 0x11), 0);

    // The caller's stack frame as little-endian words, with the function number first. Byte 6 is
    // the 40h that the handler below looks for, which shows that the frame arrives unshifted.
    const std::uint8_t frame[8] = {0x0B, 0, 0, 0, 0x10, 0x00, 0x40, 0x00};
    // The same frame is called twice: without a handler the answer is 82h, and after one is
    // registered it is that handler's own return value.
    EXPECT_EQ(m->CallPnp(frame, m->RealMode()), 0x82);  // no family serves function 0Bh here
    m->OnPnpFunction(0x0B, [](std::span<const std::uint8_t> f, const BiosAddressing&) {
        return static_cast<std::uint16_t>(f[6] == 0x40 ? 0 : 1);
    });
    EXPECT_EQ(m->CallPnp(frame, m->RealMode()), 0);
}

TEST(Firmware, EveryMachineFileLoadsAndBuilds) {
    for (const char* name : {"default.yaml", "desktop.yaml", "nt.yaml"}) {
        SCOPED_TRACE(name);
        auto m = test::Build(test::LoadMachineFile(name));
        ASSERT_TRUE(m);
        EXPECT_NE(m->FirmwareLayout().smbios_entry, 0u);
        EXPECT_NE(m->FirmwareLayout().sit, 0u);
        const std::string dump = ::testing::TempDir() + "/" + name + ".bin";
        ASSERT_EQ(m->DumpSmbios(dump), "");
        int status = 0;
        // The order of the redirections matters. Error output is first joined to the pipe and then
        // standard output is thrown away; the other way round, both would be lost and the test
        // could not see a complaint.
        const std::string err = RunCapture("dmidecode --from-dump " + dump + " 2>&1 >/dev/null", status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(test::LoadMachineFile("nt.yaml")->personality, Personality::kNt4);
}

}  // namespace
}  // namespace simpc

namespace simpc {
namespace {

// Adds top-level keys to the minimal description, so a test can set one key and compare the result
// with a machine built without it.
std::unique_ptr<Machine> MinimalWith(const std::string& extra) {
    auto loaded = MachineDescription::Parse(test::MinimalYaml() + extra, "m.yaml");
    EXPECT_TRUE(loaded.ok()) << loaded.error;
    return test::Build(loaded.description);
}

TEST(Firmware, TableDamageOfTheFixtureKeys) {
    auto plain = MinimalWith("");
    ASSERT_TRUE(plain);
    const firmware::Layout& base = plain->FirmwareLayout();

    auto bad_sum = MinimalWith("smbios: {damaged_checksum: true}\n");
    ASSERT_TRUE(bad_sum);
    const std::uint32_t entry = bad_sum->FirmwareLayout().smbios_entry;
    EXPECT_NE(SumOf(*bad_sum, entry, 0x1F), 0);
    // Just the outer sum is damaged. The inner one still holds, so a reader that looks for "_DMI_"
    // alone would accept the table.
    EXPECT_EQ(SumOf(*bad_sum, entry + 16, 15), 0);

    auto no_strings = MinimalWith("smbios: {strings_missing: true}\n");
    ASSERT_TRUE(no_strings);
    const std::uint32_t system = firmware::FindSmbiosStructure(*no_strings, 1);
    ASSERT_NE(system, 0u);
    EXPECT_EQ(Byte(*no_strings, system + 5), 2);  // the product's string number stays
    // The string set follows the structure's formatted part, whose length is at offset 1. Two zero
    // bytes there mean an empty set, so string number 2 now refers to nothing.
    EXPECT_EQ(Word(*no_strings, system + Byte(*no_strings, system + 1)), 0);  // an empty set
    EXPECT_EQ(no_strings->FirmwareLayout().smbios_structures, base.smbios_structures);

    auto cut = MinimalWith("smbios: {table_ends_in: 2}\n");
    ASSERT_TRUE(cut);
    const firmware::Layout& c = cut->FirmwareLayout();
    const std::uint32_t board = firmware::FindSmbiosStructure(*plain, 2) - base.smbios_table;
    // The table ends halfway through the data behind the board structure's 4-byte header. If that
    // structure were 8 bytes long, 2 of its 4 data bytes would be kept. The structure count stays
    // at its full value, so a reader that trusts it would run past the end.
    EXPECT_EQ(c.smbios_table_length, board + 4 + (Byte(*plain, base.smbios_table + board + 1) - 4) / 2);
    EXPECT_EQ(c.smbios_structures, base.smbios_structures);
    EXPECT_EQ(Word(*cut, c.smbios_entry + 22), c.smbios_table_length);

    auto without = MinimalWith("sit: {omit: [16, 6]}\n");
    ASSERT_TRUE(without);
    EXPECT_EQ(firmware::FindSitItem(*without, 16), 0u);
    EXPECT_EQ(firmware::FindSitItem(*without, 6), 0u);
    EXPECT_NE(firmware::FindSitItem(*without, 13), 0u);
    auto empty = MinimalWith("sit: {omit: [6, 13, 16, 19, 129]}\n");
    ASSERT_TRUE(empty);
    // With these five types left out nothing else remains: four bytes of signature and two for the
    // ending item.
    EXPECT_EQ(empty->FirmwareLayout().sit_length, 6u);  // the signature and the ending item
}

TEST(Firmware, SixtyFourMemoryDevicesFitEveryTable) {
    std::string yaml = test::MinimalYaml();
    // Everything from the memory_modules key on is cut off and replaced, because a second key of
    // that name must not be added to the text.
    yaml = yaml.substr(0, yaml.find("memory_modules:")) + "memory_modules:\n";
    for (int i = 0; i < 64; ++i) yaml += "  - size: 1MB\n";
    auto loaded = MachineDescription::Parse(yaml, "m.yaml");
    ASSERT_TRUE(loaded.ok()) << loaded.error;
    auto m = test::Build(loaded.description);
    ASSERT_TRUE(m);
    std::uint8_t length = 0;
    const std::uint32_t sockets = firmware::FindSitItem(*m, 129, &length);
    ASSERT_NE(sockets, 0u);
    // The item's length is a single byte, so the sockets are capped at what fits: 28 give 1 + 28 x
    // 9 = 253, while 29 would need 262.
    EXPECT_EQ(Byte(*m, sockets), 28);
    EXPECT_EQ(length, 1 + 28 * 9);
    // The cap belongs to the information table alone; SMBIOS still has a structure for the last of
    // the 64 modules.
    EXPECT_NE(firmware::FindSmbiosStructure(*m, 17, 63), 0u);
    const std::string dump = ::testing::TempDir() + "/sixty-four.bin";
    ASSERT_EQ(m->DumpSmbios(dump), "");
    int status = 0;
    EXPECT_EQ(RunCapture("dmidecode --from-dump " + dump + " 2>&1 >/dev/null", status), "");
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace simpc
