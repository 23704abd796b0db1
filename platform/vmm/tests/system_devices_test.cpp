// The devices the platform serves itself: VWIN32's drive map and the SMART
// requests on Windows 9x, the raw disks and the machine-check driver on
// Windows NT.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol.h"
#include "quilbrax_protocol.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

// Puts an (empty) installed driver file on the machine's C: drive.
void Install(const TestMachine& m, const std::string& path) {
    // The machine's C: drive is the host directory C below its own directory, so the path is given
    // relative to the drive root with forward slashes.
    std::filesystem::path file = m.dir() + "/C/" + path;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test opens the device that depends on it.
    std::ofstream(file).put('\0');
}

// Prefixes the device namespace, so "VWIN32" is opened as \\.\VWIN32. A failure comes back as
// INVALID_HANDLE_VALUE, with GetLastError left for the caller to check.
HANDLE Open(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0) {
    return CreateFileA(("\\\\.\\" + name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// The text of IDENTIFY words [first, first + count), byte-swapped as ATA keeps it.
std::string IdentifyText(const BYTE* data, int first, int count) {
    // ATA puts the first character of a pair in the high byte of the word, so the stored bytes
    // "DH" read as "HD". Words 27 to 46 are bytes 54 to 93, a 40-character field whose space
    // padding is trimmed so that it can be compared with a plain literal.
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += static_cast<char>(data[2 * i + 1]);
        text += static_cast<char>(data[2 * i]);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// What one SMART request gave back. params() views the start of out in place, so out must hold at
// least one SENDCMDOUTPARAMS, which Send ensures, and the reference dies if out is resized.
struct SmartAnswer {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    std::vector<BYTE> out;
    const SENDCMDOUTPARAMS& params() const { return *reinterpret_cast<const SENDCMDOUTPARAMS*>(out.data()); }
};

// Builds the ATA register block for one request and captures the result. out_size is the length
// told to the driver and may be smaller than the buffer really allocated, which lets a test ask
// with too little room.
SmartAnswer Send(HANDLE h, DWORD code, BYTE drive, BYTE command, BYTE feature, DWORD out_size) {
    SENDCMDINPARAMS in{};
    in.cBufferSize = code == SMART_RCV_DRIVE_DATA ? 512 : 0;
    in.bDriveNumber = drive;
    in.irDriveRegs.bCommandReg = command;
    in.irDriveRegs.bFeaturesReg = feature;
    in.irDriveRegs.bCylLowReg = SMART_CYL_LOW;
    in.irDriveRegs.bCylHighReg = SMART_CYL_HI;
    in.irDriveRegs.bSectorCountReg = 1;
    in.irDriveRegs.bSectorNumberReg = 1;
    in.irDriveRegs.bDriveHeadReg = 0xA0;
    SmartAnswer a;
    // Zero filling makes a status the driver did not write read as 0, and the minimum size keeps
    // params() within the buffer for a tiny out_size.
    a.out.assign(std::max<DWORD>(out_size, sizeof(SENDCMDOUTPARAMS)), 0);
    // SENDCMDINPARAMS ends in a one-byte placeholder for data. No data is sent, so the length
    // leaves that byte out.
    a.ok = DeviceIoControl(h, code, &in, sizeof in - 1, a.out.data(), out_size, &a.bytes, nullptr);
    a.error = a.ok ? 0 : GetLastError();
    return a;
}

}  // namespace

// No driver file is installed here, so the name must fail as not found; the next test installs the
// file before opening the same name.
TEST(SystemDevices, SmartDriverRunsOnlyOnceInstalled) {
    TestMachine m;
    EXPECT_EQ(Open("SMARTVSD", 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(SystemDevices, SmartDriverAnswersVersionIdentifyAndSmartData) {
    TestMachine m;
    Install(m, "WINDOWS/SYSTEM/IOSUBSYS/SMARTVSD.VXD");
    HANDLE h = Open("SMARTVSD", 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    GETVERSIONINPARAMS version{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &version, sizeof version, &bytes, nullptr));
    EXPECT_EQ(bytes, sizeof version);
    // 0x41 is 0x01 + 0x40: bits 0 to 3 mark ATA drives and bits 4 to 7 ATAPI drives, so bit 0 is
    // the first channel's master and bit 6 the second channel's.
    EXPECT_EQ(version.bIDEDeviceMap, 0x41);  // an ATA disk on channel 0, an ATAPI drive on channel 1
    EXPECT_EQ(version.fCapabilities, static_cast<DWORD>(CAP_ATA_ID_CMD | CAP_ATAPI_ID_CMD | CAP_SMART_CMD));

    // The 16 bytes ahead of the 512-byte sector are the 4-byte buffer size and the 12-byte driver
    // status.
    SmartAnswer identify = Send(h, SMART_RCV_DRIVE_DATA, 0, IDE_ATA_IDENTIFY, 0, 16 + 512);
    ASSERT_TRUE(identify.ok) << identify.error;
    EXPECT_EQ(identify.bytes, 16u + 512);
    EXPECT_EQ(identify.params().DriverStatus.bDriverError, SMART_NO_ERROR);
    EXPECT_EQ(IdentifyText(identify.params().bBuffer, 27, 20), "HDD DK23BA-10");

    SmartAnswer attributes = Send(h, SMART_RCV_DRIVE_DATA, 0, SMART_CMD, READ_ATTRIBUTES, 16 + 512);
    ASSERT_TRUE(attributes.ok);
    // The attribute table opens with a two-byte revision, so its first entry, which starts with
    // the id, is at offset 2.
    EXPECT_EQ(attributes.params().bBuffer[2], 1);  // the first attribute's id

    // Each refusal is checked twice, as the Win32 error and as the driver status in the output
    // buffer. The last row offers 527 bytes where 528 are needed and expects the status to stay 0.
    struct Case {
        const char* what;
        BYTE drive, command, feature;
        DWORD out_size, error;
        BYTE driver_error;
    } cases[] = {
        {"no such drive", 5, IDE_ATA_IDENTIFY, 0, 16 + 512, ERROR_INVALID_PARAMETER, SMART_INVALID_DRIVE},
        {"a command that writes", 0, 0x30, 0, 16 + 512, ERROR_NOT_SUPPORTED, SMART_INVALID_COMMAND},
        {"a SMART feature not served", 0, SMART_CMD, 0xD6, 16 + 512, ERROR_NOT_SUPPORTED, SMART_INVALID_COMMAND},
        {"no room for the data", 0, IDE_ATA_IDENTIFY, 0, 16 + 511, ERROR_INSUFFICIENT_BUFFER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmartAnswer a = Send(h, SMART_RCV_DRIVE_DATA, c.drive, c.command, c.feature, c.out_size);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, c.error);
        // The status is read although the call failed: the first three rows need the driver to
        // fill the output buffer even when it reports an error.
        EXPECT_EQ(a.params().DriverStatus.bDriverError, c.driver_error);
    }
    CloseHandle(h);
}

TEST(SystemDevices, Vwin32GivesTheInt13UnitOfEachDrive) {
    TestMachine m;
    HANDLE h = Open("VWIN32", 0, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // DOS counts drives from 1 for A:, with 0 for the current drive, so 0 and 3 both lead to C:
    // and unit 80h, the first hard disk. A: is floppy unit 0. The others have no unit and come
    // back with carry set.
    struct Case {
        DWORD drive;
        bool carry;
        BYTE unit;
    } cases[] = {{3, false, 0x80}, {0, false, 0x80}, {1, false, 0}, {2, true, 0},
                 {4, true, 0} /* the CD-ROM has no unit */, {5, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        DRIVE_MAP_INFO map{};
        // The structure carries its own size, which has to be set before the request.
        map.dmiAllocationLength = sizeof map;
        DIOC_REGISTERS regs{};
        regs.reg_EAX = 0x440D;
        regs.reg_ECX = 0x086F;
        regs.reg_EBX = c.drive;
        // The register is 32 bits wide, so the map's address must fit in a DWORD.
        regs.reg_EDX = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&map));
        DWORD bytes = 0;
        // The same block serves as input and output. The call succeeds even in the carry rows,
        // because a DOS failure is reported in the returned flags and not as a Win32 error.
        ASSERT_TRUE(DeviceIoControl(h, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs, &bytes, nullptr));
        EXPECT_EQ(bytes, sizeof regs);
        EXPECT_EQ((regs.reg_Flags & 1) != 0, c.carry);
        // In the carry rows the expected 0 is the value the map was cleared to, so carry has to be
        // tested to tell them from floppy unit 0.
        EXPECT_EQ(map.dmiInt13Unit, c.unit);
    }
    // A map the caller does not have is refused, not followed.
    DIOC_REGISTERS regs{0x3, 0x1000, 0x086F, 0x440D, 0, 0, 0};
    // The initialiser follows the field order EBX, EDX, ECX, EAX: drive 3, with 0x1000 as the
    // map's address. Unlike a drive without a unit, this fails the whole call.
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    CloseHandle(h);
}

TEST(NtDevices, RawDisksAnswerSmartAndNeedAnAdministrator) {
    {
        // The inner scope ends this machine before the one with a non-administrator user is built.
        TestMachine m{{.personality = "nt4"}};
        EXPECT_EQ(Open("SMARTVSD"), INVALID_HANDLE_VALUE);
        // The maker's drivers are not installed on this machine.
        EXPECT_EQ(Open("VRNClntMgmt"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(Open("HALVOREX"), INVALID_HANDLE_VALUE);
        HANDLE h = Open("PhysicalDrive0");
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        // The raw disk is its own drive, whatever the request's number says.
        SmartAnswer identify = Send(h, SMART_RCV_DRIVE_DATA, 3, IDE_ATA_IDENTIFY, 0, 16 + 512);
        // Drive number 3 still reaches this disk, whereas SMARTVSD refuses the number of a drive
        // it does not have.
        ASSERT_TRUE(identify.ok) << identify.error;
        EXPECT_EQ(IdentifyText(identify.params().bBuffer, 27, 20), "HDD DK23BA-10");
        CloseHandle(h);
        // Only hard disks are numbered: the CD-ROM on the secondary channel
        // is no PhysicalDrive1.
        EXPECT_EQ(Open("PhysicalDrive1"), INVALID_HANDLE_VALUE);
    }
    TestMachine m{{.personality = "nt4", .user_is_admin = false}};
    EXPECT_EQ(Open("PhysicalDrive0"), INVALID_HANDLE_VALUE);
    // The error has to be access denied, not file not found: the disk exists, but this user may
    // not open it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(NtDevices, MachineCheckDriverCountsCacheErrorsPerInterval) {
    // Two processors make indexes 0 and 1 valid and 2 the first one out of range.
    TestMachine m{{.personality = "nt4", .virtual_clock = true, .processors = 2}};
    Install(m, "WINNT/system32/drivers/HALVOREX.SYS");
    HANDLE h = Open("HALVOREX");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    // Asks for one processor's block by index and returns the Win32 error, 0 on success. The
    // vector is cleared on each call so no counter survives from an earlier one, and it holds at
    // least 34 bytes even when a shorter length is passed.
    auto info = [&](DWORD index, std::vector<BYTE>& out, DWORD out_size = 34) {
        out.assign(std::max<DWORD>(out_size, 34), 0);
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(h, 0x80002000, &index, sizeof index, out.data(), out_size, &bytes, nullptr);
        return ok ? 0 : GetLastError();
    };
    // Counters are 16-bit, low byte first: bytes 3C 00 at offset 10 give a poll interval of 60.
    auto word = [](const std::vector<BYTE>& b, int at) { return static_cast<unsigned>(b[at] | (b[at + 1] << 8)); };
    std::vector<BYTE> block;
    ASSERT_EQ(info(0, block), 0u);
    EXPECT_EQ(block[0], 1);           // supported
    EXPECT_EQ(word(block, 8), 2u);    // monitored, below the threshold
    EXPECT_EQ(word(block, 10), 60u);  // poll interval
    ASSERT_EQ(info(1, block), 0u);  // monitoring starts with the first request
    std::string text;
    // The explicit length keeps the embedded NULs: 5 for "cpu1", 14 for "machine_check" and 2 for
    // "1", each with its NUL, make 21. The literal is split so that "\0" and "1" are not read as
    // one octal escape.
    std::string change = std::string("cpu1\0machine_check\0" "1\0", 21);
    ASSERT_EQ(m.Tool(static_cast<int>(proto::Code::ChangeDevice), change, text), 0u) << text;
    // 61 seconds passes one 60-second poll but not a second, which is why the counters below are
    // exactly 1. The error is injected after monitoring began and before this wait.
    Sleep(61000);
    ASSERT_EQ(info(1, block), 0u);
    EXPECT_EQ(word(block, 14), 1u);  // one error interval in the window
    EXPECT_EQ(word(block, 18), 1u);
    EXPECT_EQ(word(block, 20), 1u);  // one interval polled
    ASSERT_EQ(info(0, block), 0u);
    EXPECT_EQ(word(block, 14), 0u);  // the other processor saw none
    EXPECT_EQ(info(2, block), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The block takes 34 bytes, so 33 is the largest length that must be refused.
    EXPECT_EQ(info(0, block, 33), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    CloseHandle(h);
}

namespace {

// One request to the maker's NT driver, with the blocks as bytes.
struct Answer {
    // error is 0 on success; out is cut to the bytes reported, so its size is the returned count.
    DWORD error = 0;
    std::vector<BYTE> out;
};

// Sends one request, passing null for an empty input or output. The input is a copy, so a request
// answered in its input buffer cannot be seen through this helper.
Answer Ask(HANDLE h, DWORD code, std::vector<BYTE> in, DWORD out_size) {
    Answer a;
    a.out.assign(out_size, 0);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              out_size ? a.out.data() : nullptr, out_size, &bytes, nullptr);
    a.error = ok ? 0 : GetLastError();
    // Done on failure too, so a partial answer that comes with an error can be examined. The
    // minimum stops a count above out_size from growing the vector.
    a.out.resize(std::min<DWORD>(bytes, out_size));
    return a;
}

// Joins the raw memory of its arguments in order, padding included. The argument's type sets the
// length: 0x21u adds four bytes, BYTE{0x21} just one. Pass plain data without pointers to follow.
template <class... T>
std::vector<BYTE> Bytes(T... values) {
    std::vector<BYTE> b;
    (([&] {
         const BYTE* p = reinterpret_cast<const BYTE*>(&values);
         b.insert(b.end(), p, p + sizeof values);
     }()),
     ...);
    return b;
}

// A start at or past the end gives an empty string, so a short answer fails the test's comparison
// instead of reading outside the vector.
std::string Text(const std::vector<BYTE>& b, std::size_t from = 0) {
    return from < b.size() ? std::string(b.begin() + from, b.end()) : std::string();
}

}  // namespace

TEST(NtDevices, ClientManagementAnswersTheBiosServicesRequests) {
    using namespace quilbrax;
    // One machine serves the whole test and its state carries over: the CMOS byte written early is
    // read again through the ports near the end.
    TestMachine m{{.personality = "nt4"}};
    Install(m, "WINNT/system32/drivers/vrnclntmgmt.sys");
    HANDLE h = Open("VRNClntMgmt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

    // Physical memory: the ROM's last bytes.
    Answer rom = Ask(h, IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY, Bytes(PhysicalMemoryRequest{0xFFFF0, 16}), 16);
    ASSERT_EQ(rom.error, 0u);
    EXPECT_EQ(rom.out.size(), 16u);
    // FFFF0h plus 16 ends exactly at the 1 MB boundary; an output one byte shorter than the
    // requested range is refused.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_READ_PHYSICAL_MEMORY, Bytes(PhysicalMemoryRequest{0xFFFF0, 16}), 15).error,
              QUILBRAX_ERROR_INVALID_PARAMETER);

    Answer id = Ask(h, IOCTL_QUILBRAX_GET_SYSTEM_ID, {}, 2);
    EXPECT_EQ(id.error, 0u);
    EXPECT_EQ(id.out.size(), 2u);

    // CMOS: the driver's own write, read back; never past the 128-byte bank.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_WRITE_CMOS, Bytes(NvramWriteRequest{0x40, 0, 0x5A}), 0).error, 0u);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_READ_CMOS, Bytes(ByteRangeRequest{0x40, 1}), 1).out, std::vector<BYTE>{0x5A});
    // Of the four bytes asked for from 7Eh, just 7Eh and 7Fh lie in the bank. The answer holds
    // those two and still reports not found.
    Answer edge = Ask(h, IOCTL_QUILBRAX_READ_CMOS, Bytes(ByteRangeRequest{0x7E, 4}), 4);
    EXPECT_EQ(edge.error, QUILBRAX_ERROR_NOT_FOUND);
    EXPECT_EQ(edge.out.size(), 2u);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_WRITE_CMOS, Bytes(NvramWriteRequest{0x80, 0, 1}), 0).error,
              QUILBRAX_ERROR_NOT_FOUND);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_WRITE_NVRAM, Bytes(NvramWriteRequest{0x21, 0, 0xC3}), 0).error, 0u);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_READ_NVRAM, Bytes(ByteRangeRequest{0x21, 1}), 1).out, std::vector<BYTE>{0xC3});
    // Four bare bytes in place of a ByteRangeRequest are refused for their size.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_READ_NVRAM, Bytes(0x21u), 1).error, QUILBRAX_ERROR_BAD_SIZE);

    Answer edid = Ask(h, IOCTL_QUILBRAX_READ_EDID, {}, kEdidBlockSize);
    ASSERT_EQ(edid.error, 0u);
    ASSERT_EQ(edid.out.size(), kEdidBlockSize);
    // An EDID block opens with 00 followed by FF bytes, so offset 1 tells it from a zeroed buffer.
    EXPECT_EQ(edid.out[1], 0xFF);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_READ_EDID, {}, kEdidBlockSize - 1).error, QUILBRAX_ERROR_BAD_SIZE);

    Answer smbios = Ask(h, IOCTL_QUILBRAX_GET_SMBIOS_ENTRY, {}, 64);
    ASSERT_EQ(smbios.error, 0u);
    EXPECT_EQ(Text(smbios.out).substr(0, 4), "_SM_");
    Answer sit = Ask(h, IOCTL_QUILBRAX_GET_SIT_ADDRESS, {}, 4);
    // Either result passes, since a machine need not have this table.
    EXPECT_TRUE(sit.error == 0 || sit.error == QUILBRAX_ERROR_NOT_FOUND);

    // This request writes its answer over its input buffer and has no output buffer, so it is sent
    // directly and not through Ask. The EEh fill shows which field the driver leaves alone.
    std::vector<BYTE> processor(12, 0xEE);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QUILBRAX_GET_PROCESSOR_INFO, processor.data(), 12, nullptr, 0, &bytes, nullptr));
    ProcessorInfoAnswer info;
    std::memcpy(&info, processor.data(), sizeof info);
    EXPECT_EQ(info.untouched, 0xEEEEEEEEu);
    // With the mask, a signature of 0683h is returned as 0680h: the low digit is gone and shifting
    // right by 8 leaves family 6.
    EXPECT_EQ(info.signature & 0xF00Fu, 0u);  // the signature AND FF0h
    EXPECT_EQ(info.signature >> 8, 6u);        // a family 6 processor

    // PCI BIOS: presence, a configuration read, the routing table.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_PCI_BIOS, {BYTE{0x01}}, 8).out.at(0), 1);
    // The reply is a status byte followed by the value, low byte first, so the vendor id sits at
    // offsets 1 and 2. FFFFh is what an empty slot reads as.
    Answer vendor = Ask(h, IOCTL_QUILBRAX_PCI_BIOS, {BYTE{0x09}, BYTE{0}, BYTE{0}, BYTE{0}}, 5);
    ASSERT_EQ(vendor.out.size(), 5u);
    EXPECT_EQ(vendor.out[0], 0);
    EXPECT_NE(vendor.out[1] | (vendor.out[2] << 8), 0xFFFF);  // a host bridge at 0:0.0
    // This refusal arrives as the request's error, while the short buffer for 0Eh below is
    // reported in the reply's first byte.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_PCI_BIOS, {BYTE{0x02}}, 8).error, QUILBRAX_ERROR_INVALID_PARAMETER);
    // Five bytes hold the status and the size field but no table, which is how a caller learns the
    // size before asking again.
    Answer small = Ask(h, IOCTL_QUILBRAX_PCI_BIOS, {BYTE{0x0E}}, 5);
    ASSERT_EQ(small.out.size(), 5u);
    EXPECT_EQ(small.out[0], 0x89);  // too small: the size needed follows
    WORD needed = static_cast<WORD>(small.out[3] | (small.out[4] << 8));
    // Routing entries are 16 bytes each, so the size must be a multiple of 16. A needed size of
    // 96, for example, calls for a second buffer of 101 bytes.
    EXPECT_EQ(needed % 16, 0);
    Answer routing = Ask(h, IOCTL_QUILBRAX_PCI_BIOS, {BYTE{0x0E}}, 5 + needed);
    EXPECT_EQ(routing.out[0], 0);
    EXPECT_EQ(routing.out.size(), 5u + needed);

    // A Plug and Play function the BIOS does not serve answers AX non-zero.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_CALL_PM_BIOS, Bytes(PnpBiosCallFrame{{0x7F, 0, 0, 0}}), 8).error,
              QUILBRAX_ERROR_NOT_SUPPORTED);

    // The vendor 32-bit service with its data behind the block: the serial
    // number comes back behind the output block...
    Bios32CallBlock call{};
    call.eax = 0xE819;
    // The output must hold the block plus these 32 bytes; one byte less is refused below.
    call.out_length = 32;
    Answer bios32 = Ask(h, IOCTL_QUILBRAX_CALL_BIOS32, Bytes(call), sizeof call + 32);
    ASSERT_EQ(bios32.error, 0u);
    // The search starts behind the returned block, so a match can come only from the service's
    // data.
    EXPECT_NE(Text(bios32.out, sizeof call).find("8J29CPX40012"), std::string::npos);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_CALL_BIOS32, Bytes(call), sizeof call + 31).error, QUILBRAX_ERROR_BAD_SIZE);
    // ... and with ESI the caller's own buffer.
    char serial[40] = {};
    Bios32CallBlock call_ex{};
    call_ex.eax = 0xE819;
    // The text goes straight to this address, so the output needs room for just the block. serial
    // must stay alive during the call.
    call_ex.esi = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(serial));
    ASSERT_EQ(Ask(h, IOCTL_QUILBRAX_CALL_BIOS32_EX, Bytes(call_ex), sizeof call_ex).error, 0u);
    // Building the string with an explicit length searches the full array, even past a NUL.
    EXPECT_NE(std::string(serial, sizeof serial).find("8J29CPX40012"), std::string::npos);

    // The control byte handed with AH = EAh reads back with E843h.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_CALL_EA, {BYTE{0x5C}}, 0).error, 0u);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_QUERY_E843, {}, 1).out, std::vector<BYTE>{0x5C});
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_CALL_EA, {BYTE{1}, BYTE{2}}, 0).error, QUILBRAX_ERROR_BAD_SIZE);

    // Ports: CMOS index 40h set, its byte read.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_WRITE_PORT, Bytes(PortWriteRequest{0x70, 0, 1, 0, 0x40, 0}), 0).error, 0u);
    // The index written to port 70h holds until this separate request reads port 71h; 5Ah is the
    // byte WRITE_CMOS stored at 40h.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_READ_PORT, Bytes(PortReadRequest{0x71, 0, 1}), 1).out, std::vector<BYTE>{0x5A});

    // A selector over the caller's own buffer: the BIOS entry writes the
    // serial number through it into this process.
    char buffer[64] = {};
    // The limit is the last valid offset, not the size: 63 for a 64-byte buffer.
    SelectorRequest request{static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(buffer)), sizeof buffer - 1, 0x12,
                            kSelector32Bit, 0, 0, 0};
    Answer selector = Ask(h, IOCTL_QUILBRAX_ALLOC_SELECTOR, Bytes(request), sizeof request);
    ASSERT_EQ(selector.error, 0u);
    SelectorRequest allocated;
    // The answer is the request with the selector filled in. This copy is kept because the BIOS
    // call and the release both need it.
    std::memcpy(&allocated, selector.out.data(), sizeof allocated);
    EXPECT_NE(allocated.selector, 0);
    BiosIntCallBlock interrupt{};
    interrupt.eax = 0xE819;
    // DS carries the new selector, so the BIOS entry reaches buffer through it and no address is
    // passed.
    interrupt.ds = allocated.selector;
    interrupt.interrupt = 0x15;
    Answer entry = Ask(h, IOCTL_QUILBRAX_BIOS_INT_CALL, Bytes(interrupt), sizeof interrupt);
    ASSERT_EQ(entry.error, 0u);
    BiosIntCallBlock answered;
    std::memcpy(&answered, entry.out.data(), sizeof answered);
    // The request can succeed while the BIOS function fails, so the carry flag is checked
    // separately from the error.
    EXPECT_EQ(answered.eflags & kCarryFlag, 0u);
    EXPECT_NE(std::string(buffer, sizeof buffer).find("8J29CPX40012"), std::string::npos);
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_FREE_SELECTOR, Bytes(allocated), sizeof allocated).error, 0u);
    // Only a selector it gave out can be freed, once.
    EXPECT_EQ(Ask(h, IOCTL_QUILBRAX_FREE_SELECTOR, Bytes(allocated), sizeof allocated).error,
              QUILBRAX_ERROR_INVALID_PARAMETER);
    // A control code the driver does not know must be refused as not supported, even with a usable
    // output buffer.
    EXPECT_EQ(Ask(h, 0x8000205C, {}, 4).error, QUILBRAX_ERROR_NOT_SUPPORTED);
    CloseHandle(h);
}
