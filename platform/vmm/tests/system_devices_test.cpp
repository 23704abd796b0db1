// The devices the platform serves itself: VWIN32's drive map and the SMART
// requests on Windows 9x, the raw disks and the machine-check driver on
// Windows NT.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol.h"
#include "test_machine.h"

using testing_machine::TestMachine;

namespace {

HANDLE Open(const std::string& name, DWORD access = GENERIC_READ | GENERIC_WRITE, DWORD flags = 0) {
    return CreateFileA(("\\\\.\\" + name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// The text of IDENTIFY words [first, first + count), byte-swapped as ATA keeps it.
std::string IdentifyText(const BYTE* data, int first, int count) {
    std::string text;
    for (int i = first; i < first + count; ++i) {
        text += static_cast<char>(data[2 * i + 1]);
        text += static_cast<char>(data[2 * i]);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

struct SmartAnswer {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    std::vector<BYTE> out;
    const SENDCMDOUTPARAMS& params() const { return *reinterpret_cast<const SENDCMDOUTPARAMS*>(out.data()); }
};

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
    a.out.assign(std::max<DWORD>(out_size, sizeof(SENDCMDOUTPARAMS)), 0);
    a.ok = DeviceIoControl(h, code, &in, sizeof in - 1, a.out.data(), out_size, &a.bytes, nullptr);
    a.error = a.ok ? 0 : GetLastError();
    return a;
}

}  // namespace

TEST(SystemDevices, SmartDriverAnswersVersionIdentifyAndSmartData) {
    TestMachine m;
    HANDLE h = Open("SMARTVSD", 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    GETVERSIONINPARAMS version{};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &version, sizeof version, &bytes, nullptr));
    EXPECT_EQ(bytes, sizeof version);
    EXPECT_EQ(version.bIDEDeviceMap, 0x41);  // an ATA disk on channel 0, an ATAPI drive on channel 1
    EXPECT_EQ(version.fCapabilities, static_cast<DWORD>(CAP_ATA_ID_CMD | CAP_ATAPI_ID_CMD | CAP_SMART_CMD));

    SmartAnswer identify = Send(h, SMART_RCV_DRIVE_DATA, 0, IDE_ATA_IDENTIFY, 0, 16 + 512);
    ASSERT_TRUE(identify.ok) << identify.error;
    EXPECT_EQ(identify.bytes, 16u + 512);
    EXPECT_EQ(identify.params().DriverStatus.bDriverError, SMART_NO_ERROR);
    EXPECT_EQ(IdentifyText(identify.params().bBuffer, 27, 20), "HDD DK23BA-10");

    SmartAnswer attributes = Send(h, SMART_RCV_DRIVE_DATA, 0, SMART_CMD, READ_ATTRIBUTES, 16 + 512);
    ASSERT_TRUE(attributes.ok);
    EXPECT_EQ(attributes.params().bBuffer[2], 1);  // the first attribute's id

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
        EXPECT_EQ(a.params().DriverStatus.bDriverError, c.driver_error);
    }
    CloseHandle(h);
}

TEST(SystemDevices, Vwin32GivesTheInt13UnitOfDriveC) {
    TestMachine m;
    HANDLE h = Open("VWIN32", 0, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    struct Case {
        DWORD drive;
        bool carry;
        BYTE unit;
    } cases[] = {{3, false, 0x80}, {0, false, 0x80}, {1, true, 0}, {4, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.drive);
        DRIVE_MAP_INFO map{};
        map.dmiAllocationLength = sizeof map;
        DIOC_REGISTERS regs{};
        regs.reg_EAX = 0x440D;
        regs.reg_ECX = 0x086F;
        regs.reg_EBX = c.drive;
        regs.reg_EDX = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(&map));
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(h, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs, &bytes, nullptr));
        EXPECT_EQ(bytes, sizeof regs);
        EXPECT_EQ((regs.reg_Flags & 1) != 0, c.carry);
        EXPECT_EQ(map.dmiInt13Unit, c.unit);
    }
    // A map the caller does not have is refused, not followed.
    DIOC_REGISTERS regs{0x3, 0x1000, 0x086F, 0x440D, 0, 0, 0};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, VWIN32_DIOC_DOS_IOCTL, &regs, sizeof regs, &regs, sizeof regs, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    CloseHandle(h);
}

TEST(NtDevices, RawDisksAnswerSmartAndNeedAnAdministrator) {
    {
        TestMachine m{{.personality = "nt4"}};
        EXPECT_EQ(Open("SMARTVSD"), INVALID_HANDLE_VALUE);
        HANDLE h = Open("PhysicalDrive0");
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        // The raw disk is its own drive, whatever the request's number says.
        SmartAnswer identify = Send(h, SMART_RCV_DRIVE_DATA, 3, IDE_ATA_IDENTIFY, 0, 16 + 512);
        ASSERT_TRUE(identify.ok) << identify.error;
        EXPECT_EQ(IdentifyText(identify.params().bBuffer, 27, 20), "HDD DK23BA-10");
        CloseHandle(h);
        HANDLE cd = Open("PhysicalDrive1");
        ASSERT_NE(cd, INVALID_HANDLE_VALUE);
        SmartAnswer packet = Send(cd, SMART_RCV_DRIVE_DATA, 0, IDE_ATAPI_IDENTIFY, 0, 16 + 512);
        ASSERT_TRUE(packet.ok) << packet.error;
        EXPECT_EQ(IdentifyText(packet.params().bBuffer, 27, 20), "CD-224E");
        CloseHandle(cd);
        EXPECT_EQ(Open("PhysicalDrive2"), INVALID_HANDLE_VALUE);
    }
    TestMachine m{{.personality = "nt4", .user_is_admin = false}};
    EXPECT_EQ(Open("PhysicalDrive0"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(NtDevices, MachineCheckDriverCountsCacheErrorsPerInterval) {
    TestMachine m{{.personality = "nt4", .virtual_clock = true, .processors = 2}};
    HANDLE h = Open("HALVOREX");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    auto info = [&](DWORD index, std::vector<BYTE>& out, DWORD out_size = 34) {
        out.assign(std::max<DWORD>(out_size, 34), 0);
        DWORD bytes = 0;
        BOOL ok = DeviceIoControl(h, 0x80002000, &index, sizeof index, out.data(), out_size, &bytes, nullptr);
        return ok ? 0 : GetLastError();
    };
    auto word = [](const std::vector<BYTE>& b, int at) { return static_cast<unsigned>(b[at] | (b[at + 1] << 8)); };
    std::vector<BYTE> block;
    ASSERT_EQ(info(0, block), 0u);
    EXPECT_EQ(block[0], 1);           // supported
    EXPECT_EQ(word(block, 8), 2u);    // monitored, below the threshold
    EXPECT_EQ(word(block, 10), 60u);  // poll interval
    ASSERT_EQ(info(1, block), 0u);  // monitoring starts with the first request
    std::string text;
    std::string change = std::string("cpu1\0machine_check\0" "1\0", 21);
    ASSERT_EQ(m.Tool(static_cast<int>(proto::Code::ChangeDevice), change, text), 0u) << text;
    Sleep(61000);
    ASSERT_EQ(info(1, block), 0u);
    EXPECT_EQ(word(block, 14), 1u);  // one error interval in the window
    EXPECT_EQ(word(block, 18), 1u);
    EXPECT_EQ(word(block, 20), 1u);  // one interval polled
    ASSERT_EQ(info(0, block), 0u);
    EXPECT_EQ(word(block, 14), 0u);  // the other processor saw none
    EXPECT_EQ(info(2, block), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(info(0, block, 33), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    CloseHandle(h);
}

namespace {

// One request to the maker's NT driver, with the blocks as bytes.
struct Answer {
    DWORD error = 0;
    std::vector<BYTE> out;
};

Answer Ask(HANDLE h, DWORD code, std::vector<BYTE> in, DWORD out_size) {
    Answer a;
    a.out.assign(out_size, 0);
    DWORD bytes = 0;
    BOOL ok = DeviceIoControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                              out_size ? a.out.data() : nullptr, out_size, &bytes, nullptr);
    a.error = ok ? 0 : GetLastError();
    a.out.resize(std::min<DWORD>(bytes, out_size));
    return a;
}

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

std::string Text(const std::vector<BYTE>& b, std::size_t from = 0) {
    return from < b.size() ? std::string(b.begin() + from, b.end()) : std::string();
}

}  // namespace

TEST(NtDevices, ClientManagementAnswersTheBiosServicesRequests) {
    TestMachine m{{.personality = "nt4"}};
    HANDLE h = Open("VRNClntMgmt");
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

    // Physical memory: the ROM's last bytes, as the arena shows them.
    Answer rom = Ask(h, 0x80002000, Bytes(0xFFFF0u, 16u), 16);
    ASSERT_EQ(rom.error, 0u);
    EXPECT_EQ(rom.out.size(), 16u);
    EXPECT_EQ(Ask(h, 0x80002000, Bytes(0xFFFF0u, 16u), 15).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    Answer id = Ask(h, 0x80002008, {}, 2);
    EXPECT_EQ(id.error, 0u);
    EXPECT_EQ(id.out.size(), 2u);

    // CMOS: the driver's own write, read back; never past the 128-byte bank.
    EXPECT_EQ(Ask(h, 0x80002050, Bytes(WORD{0x40}, WORD{0}, BYTE{0x5A}), 0).error, 0u);
    Answer cmos = Ask(h, 0x80002028, Bytes(0x40u, 1u), 1);
    EXPECT_EQ(cmos.out, std::vector<BYTE>{0x5A});
    Answer edge = Ask(h, 0x80002028, Bytes(0x7Eu, 4u), 4);
    EXPECT_EQ(edge.error, 5u);
    EXPECT_EQ(edge.out.size(), 2u);
    EXPECT_EQ(Ask(h, 0x80002050, Bytes(WORD{0x80}, WORD{0}, BYTE{1}), 0).error, 5u);
    EXPECT_EQ(Ask(h, 0x80002054, Bytes(WORD{0x21}, WORD{0}, BYTE{0xC3}), 0).error, 0u);
    EXPECT_EQ(Ask(h, 0x8000202C, Bytes(0x21u, 1u), 1).out, std::vector<BYTE>{0xC3});

    Answer edid = Ask(h, 0x80002014, {}, 128);
    ASSERT_EQ(edid.error, 0u);
    ASSERT_EQ(edid.out.size(), 128u);
    EXPECT_EQ(edid.out[1], 0xFF);
    EXPECT_EQ(Ask(h, 0x80002014, {}, 127).error, 8u);

    Answer smbios = Ask(h, 0x80002164, {}, 64);
    ASSERT_EQ(smbios.error, 0u);
    EXPECT_EQ(Text(smbios.out).substr(0, 4), "_SM_");
    EXPECT_EQ(Ask(h, 0x80002024, {BYTE{0x01}}, 8).out.at(0), 1);  // PCI BIOS present
    Answer vendor = Ask(h, 0x80002024, {BYTE{0x09}, BYTE{0}, BYTE{0}, BYTE{0}}, 5);
    ASSERT_EQ(vendor.out.size(), 5u);
    EXPECT_EQ(vendor.out[0], 0);  // done
    EXPECT_NE(vendor.out[1] | (vendor.out[2] << 8), 0xFFFF);  // a host bridge at 0:0.0
    EXPECT_EQ(Ask(h, 0x80002024, {BYTE{0x02}}, 8).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A Plug and Play function the BIOS does not serve answers AX non-zero.
    EXPECT_EQ(Ask(h, 0x80002154, Bytes(WORD{0x7F}, WORD{0}, WORD{0}, WORD{0}), 8).error,
              static_cast<DWORD>(ERROR_NOT_SUPPORTED));

    // The vendor 32-bit service with its data behind the block: the
    // serial number comes back behind the output block.
    std::vector<BYTE> call = Bytes(0xE819u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 32u);
    Answer bios32 = Ask(h, 0x80002058, call, 40 + 32);
    ASSERT_EQ(bios32.error, 0u);
    EXPECT_NE(Text(bios32.out, 40).find("8J29CPX40012"), std::string::npos);
    EXPECT_EQ(Ask(h, 0x80002058, call, 40 + 31).error, 8u);

    // A selector over the caller's own buffer: the BIOS entry writes the
    // serial number through it into this process.
    char buffer[64] = {};
    std::vector<BYTE> selector_request =
        Bytes(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(buffer)), DWORD{sizeof buffer - 1}, WORD{0x12},
              WORD{64}, WORD{0}, WORD{0}, DWORD{0});
    Answer selector = Ask(h, 0x80002158, selector_request, 20);
    ASSERT_EQ(selector.error, 0u);
    WORD sel = static_cast<WORD>(selector.out[14] | (selector.out[15] << 8));
    EXPECT_NE(sel, 0);
    std::vector<BYTE> interrupt = Bytes(0xE819u, 0u, 0u, 0u, 0u, 0u, sel, WORD{0}, 0u, BYTE{0x15}, BYTE{0});
    Answer entry = Ask(h, 0x80002150, interrupt, 34);
    ASSERT_EQ(entry.error, 0u);
    EXPECT_EQ(entry.out[28] & 1, 0);  // carry clear
    EXPECT_NE(std::string(buffer, sizeof buffer).find("8J29CPX40012"), std::string::npos);
    EXPECT_EQ(Ask(h, 0x8000215C, selector.out, 20).error, 0u);
    // Only a selector it gave out can be freed, once.
    EXPECT_EQ(Ask(h, 0x8000215C, selector.out, 20).error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(Ask(h, 0x8000205C, {}, 4).error, static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    CloseHandle(h);
}
