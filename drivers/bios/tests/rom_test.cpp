// The system ROM requests of QUILBRAX.VXD: on the default portable (the
// ROM-image service through INT 15h) and on a desktop (the 32-bit
// service, with the BIOS setting records).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "protocol.h"
#include "quilbrax_fixture.h"
#include "rom_protocol.h"

using namespace quilbrax_test;

namespace {

constexpr std::uint32_t kRomSize = 256 * 1024;

// A field of a packed block, by value (never a reference to it).
template <class T>
T Value(T v) {
    return v;
}

// The default machine's BIOS section with the flash part write-protected.
constexpr char kProtectedBios[] = R"(bios:
  vendor: Varnel
  version: 686T2 v1.10
  date: "03/15/99"
  family: 686T2
  system_id: 0x0850
  id_byte1: 0x06
  id_byte2: 0x4A
  family_bytes: [0x54, 0x06, 0x02]
  rom_size_kb: 256
  board_revision: 0x43
  model_code: 0x1C
  onboard_memory_mb: 0
  max_memory_mb: 256
  rom_write_protected: true
)";

class Rom : public Quilbrax {
protected:
    std::uint32_t Size() {
        RomSizeRequest size{0xEE, 0};
        EXPECT_EQ(Request(IOCTL_ROM_SIZE, size), 0u);
        return size.value;
    }
    // The whole ROM as the driver reads it (a request carries at most 60 KB).
    std::vector<std::uint8_t> ReadRom() {
        std::vector<std::uint8_t> rom(Size(), 0xCC);
        for (std::uint32_t at = 0; at < rom.size(); at += 0x8000) {
            RomReadRequest q{0xEE, 0x8000, Address(rom.data() + at), at};
            EXPECT_EQ(Request(IOCTL_ROM_READ, q), 0u);
        }
        return rom;
    }
    // Every 64 KB block's last byte made its checksum, as the ROM's are.
    static std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> image) {
        for (std::size_t block = 0; block + 0x10000 <= image.size(); block += 0x10000) {
            std::uint8_t sum = 0;
            for (std::size_t i = 0; i < 0xFFFF; ++i) sum = static_cast<std::uint8_t>(sum + image[block + i]);
            image[block + 0xFFFF] = static_cast<std::uint8_t>(0x100 - sum);
        }
        return image;
    }
    // This machine's image as its maker ships it: the ROM, and on a
    // portable the identity bytes again in the image's last bytes.
    std::vector<std::uint8_t> Image() {
        std::vector<std::uint8_t> image = ReadRom();
        const std::size_t n = image.size();
        if (Portable()) {
            image[n - 3] = image[n - 0x1C];
            image[n - 5] = image[n - 0x1A];
            image[n - 4] = image[n - 0x19];
        }
        return Sealed(image);
    }
    // The same image of another model of the family: every identity copy changed.
    std::vector<std::uint8_t> OtherModel(std::vector<std::uint8_t> image) {
        const std::size_t n = image.size();
        std::set<std::size_t> places{n - 0x1C, n - 3, n - 0x1001C, 0x2FFE4};
        for (std::size_t at : places)
            if (at < n) image[at] ^= 0x01;
        return Sealed(image);
    }
    virtual bool Portable() const { return true; }

public:
    template <class Block>
    DWORD Request(DWORD code, Block& block, DWORD* bytes = nullptr) {
        return Call(code, nullptr, 0, &block, sizeof block, bytes);
    }

    static std::uint32_t Address(const void* p) {
        return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
    }
};

}  // namespace

TEST_F(Rom, VersionSizeAndBlockSizes) {
    RomVersionRequest version{0xEE, 0, 0};
    DWORD bytes = 0;
    ASSERT_EQ(Request(IOCTL_ROM_VERSION, version, &bytes), 0u);
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(version.status, ROM_DONE);
    EXPECT_EQ(version.major, 3);
    EXPECT_EQ(version.minor, 2);
    std::uint8_t four[4] = {0xEE, 0, 0, 0};
    EXPECT_EQ(Request(IOCTL_ROM_VERSION, four), 87u);
    EXPECT_EQ(four[0], ROM_BAD_PARAMETER);

    RomSizeRequest size{0xEE, 0};
    ASSERT_EQ(Request(IOCTL_ROM_SIZE, size), 0u);
    EXPECT_EQ(Value(size.value), kRomSize);

    // A code inside the range that names no function.
    std::uint8_t status = 0xEE;
    EXPECT_EQ(Call(IOCTL_ROM_VERSION + 2, nullptr, 0, &status, 1), 50u);
    EXPECT_EQ(status, ROM_NOT_SERVED);
    // The portable has no record list.
    RomBufferRequest list{0xEE, 0, 0};
    EXPECT_EQ(Request(IOCTL_ROM_RECORD_LIST_SIZE, list), 55u);
}

TEST_F(Rom, WriteChecksTheWholeImageBeforeAnythingIsWritten) {
    const std::vector<std::uint8_t> before = ReadRom();
    std::vector<std::uint8_t> image = Image();
    std::vector<std::uint8_t> flipped = image;
    flipped[0x12345] ^= 0x10;
    struct Row {
        const char* name;
        std::vector<std::uint8_t> image;
        std::uint32_t length;
        std::uint8_t status;
        DWORD error;
    };
    const Row rows[] = {
        {"one byte short", image, kRomSize - 1, ROM_BAD_PARAMETER, 87},
        {"twice the size", Sealed([&] { auto i = image; i.resize(2 * kRomSize, 0xFF); return i; }()), 2 * kRomSize,
         ROM_BAD_PARAMETER, 87},
        {"one flipped byte", flipped, kRomSize, ROM_IMAGE_MISMATCH, 31},
        {"another model's", OtherModel(image), kRomSize, ROM_IMAGE_MISMATCH, 31},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> copy = row.image;
        RomWriteRequest write{0xEE, Address(copy.data()), row.length, 0, 0};
        DWORD bytes = 0;
        EXPECT_EQ(Request(IOCTL_ROM_WRITE, write, &bytes), row.error);
        EXPECT_EQ(write.status, row.status);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(ReadRom(), before);
    }

    // An image that differs in one byte of the lowest block: every block
    // goes to the firmware, which erases the part before it programs, so
    // the ROM afterwards is the image all through.
    image[0x100] ^= 0x5A;
    image = Sealed(image);
    RomWriteRequest write{0xEE, Address(image.data()), kRomSize, 0, 0};
    DWORD bytes = 0;
    ASSERT_EQ(Request(IOCTL_ROM_WRITE, write, &bytes), 0u);
    EXPECT_EQ(write.status, ROM_DONE);
    EXPECT_EQ(bytes, 15u);
    EXPECT_EQ(ReadRom(), image);

    // An image the caller cannot give, and a second buffer larger than its room.
    RomWriteRequest bad{0xEE, 0x1000, kRomSize, 0, 0};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE, bad), 487u);
    EXPECT_EQ(bad.status, ROM_CANNOT_LOCK);
    std::uint8_t second[64] = {};
    RomWriteRequest wide{0xEE, Address(image.data()), kRomSize, Address(second), 25};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE, wide), 87u);
    EXPECT_EQ(wide.status, ROM_BAD_PARAMETER);
}

TEST_F(Rom, ReadsTheRomWithinItsSize) {
    std::uint8_t top[16] = {};
    RomReadRequest read{0xEE, sizeof top, Address(top), kRomSize - 16};
    DWORD bytes = 0;
    ASSERT_EQ(Request(IOCTL_ROM_READ, read, &bytes), 0u);
    EXPECT_EQ(bytes, 13u);
    EXPECT_EQ(Value(read.length), 16u);
    auto reset = Physical(0xFFFF0, 16);
    EXPECT_EQ(std::memcmp(top, reset.data(), 16), 0);

    struct Row {
        const char* name;
        std::uint32_t offset, length;
    };
    // Below the shadow's 128 KB too, every byte is the part's own: erased
    // below it, the shadow's bytes in its top 128 KB.
    std::vector<std::uint8_t> image(kRomSize, 0xFF);
    for (std::uint32_t at = 0xE0000; at < 0x100000; at += 0x8000) {
        auto part = Physical(at, 0x8000);
        std::copy(part.begin(), part.end(), image.begin() + (kRomSize - 0x20000) + (at - 0xE0000));
    }
    for (const Row& row : {Row{"the first bytes", 0, 16}, Row{"the lowest block's checksum byte", 0xFFF0, 32},
                           Row{"across the shadow's start", kRomSize - 0x20000 - 16, 32},
                           Row{"the last byte", kRomSize - 1, 1}}) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> bytes(row.length + 1, 0xCC);
        RomReadRequest q{0xEE, row.length, Address(bytes.data()), row.offset};
        ASSERT_EQ(Request(IOCTL_ROM_READ, q), 0u);
        EXPECT_EQ(q.status, ROM_DONE);
        EXPECT_EQ(Value(q.length), row.length);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end() - 1, image.begin() + row.offset));
        EXPECT_EQ(bytes.back(), 0xCC);
    }

    for (const Row& row : {Row{"past the end", kRomSize - 8, 16}, Row{"at the end", kRomSize, 1},
                           Row{"far past the end", 2 * kRomSize, 16}, Row{"offset wraps", 0xFFFFFFF0u, 0x20},
                           Row{"nothing asked", 0, 0}}) {
        SCOPED_TRACE(row.name);
        std::memset(top, 0xCC, sizeof top);
        RomReadRequest q{0xEE, row.length, Address(top), row.offset};
        EXPECT_EQ(Request(IOCTL_ROM_READ, q), 87u);
        EXPECT_EQ(q.status, ROM_BAD_PARAMETER);
        EXPECT_EQ(top[0], 0xCC);
    }

    // Protection and the firmware's control call.
    RomSizeRequest protection{0xEE, 7};
    ASSERT_EQ(Request(IOCTL_ROM_PROTECTION, protection), 0u);
    EXPECT_EQ(Value(protection.value), 0u);
    char text[] = "PASSWORD";
    RomControlRequest control{0xEE, 0, sizeof text, Address(text)};
    EXPECT_EQ(Request(IOCTL_ROM_CONTROL, control), 0u);
    EXPECT_EQ(control.status, ROM_DONE);
}

TEST_F(Rom, ExtendedAreaReadsBackWhatWasWritten) {
    RomBufferRequest query{0xEE, 0, 0};
    ASSERT_EQ(Request(IOCTL_ROM_ERB_LENGTH, query), 0u);
    const std::uint32_t length = query.length;
    ASSERT_GT(length, 0u);

    std::vector<std::uint8_t> data(length), back(length + 8, 0xCC);
    for (std::uint32_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    RomBufferRequest write{0xEE, Address(data.data()), length};
    ASSERT_EQ(Request(IOCTL_ROM_WRITE_ERB, write), 0u);
    RomBufferRequest read{0xEE, Address(back.data()), length};
    ASSERT_EQ(Request(IOCTL_ROM_READ_ERB, read), 0u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[length], 0xCC);  // nothing past the length asked for

    RomBufferRequest longer{0xEE, Address(back.data()), length + 1};
    EXPECT_EQ(Request(IOCTL_ROM_READ_ERB, longer), 87u);
    EXPECT_EQ(longer.status, ROM_BAD_PARAMETER);
    RomBufferRequest empty{0xEE, 0, length};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE_ERB, empty), 87u);
}

class ProtectedRom : public Rom {
    testing_machine::Options MachineOptions() const override {
        testing_machine::Options o;
        o.overrides = kProtectedBios;
        return o;
    }
};

TEST_F(ProtectedRom, WriteIsRefusedAsProtected) {
    // The portable's protection state reports the part's write protection.
    RomSizeRequest protection{0xEE, 0};
    ASSERT_EQ(Request(IOCTL_ROM_PROTECTION, protection), 0u);
    EXPECT_EQ(Value(protection.value), 1u);
    std::vector<std::uint8_t> image = Image();
    image[0x100] ^= 1;
    image = Sealed(image);
    RomWriteRequest write{0xEE, Address(image.data()), kRomSize, 0, 0};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE, write), 31u);
    EXPECT_EQ(write.status, ROM_PROTECTED);
}

class DesktopRom : public Rom {
    testing_machine::Options MachineOptions() const override {
        testing_machine::Options o;
        o.overrides = "chassis:\n  type: mini_tower\n  lock: false\n  maker: Varnel\n";
        return o;
    }
    bool Portable() const override { return false; }
};

TEST_F(DesktopRom, RecordsThroughTheRecordService) {
    RomBufferRequest size{0xEE, 0, 0};
    ASSERT_EQ(Request(IOCTL_ROM_RECORD_LIST_SIZE, size), 0u);
    const std::uint32_t count = (size.length - 4) / 8;
    ASSERT_EQ(Value(size.length), 4 + 8 * count);
    ASSERT_GE(count, 2u);  // the names block and the setup items

    std::vector<std::uint8_t> list(size.length + 4, 0xCC);
    RomBufferRequest copy{0xEE, Address(list.data()), size.length - 1};
    EXPECT_EQ(Request(IOCTL_ROM_RECORD_LIST, copy), 87u);
    EXPECT_EQ(copy.status, ROM_BAD_PARAMETER);
    copy = {0xEE, Address(list.data()), static_cast<std::uint32_t>(list.size())};
    ASSERT_EQ(Request(IOCTL_ROM_RECORD_LIST, copy), 0u);
    EXPECT_EQ(Value(copy.length), Value(size.length));
    EXPECT_EQ(list[size.length], 0xCC);
    std::uint32_t listed;
    std::memcpy(&listed, list.data(), 4);
    EXPECT_EQ(listed, count);

    // The second record: its information, then its data.
    RomRecordListEntry entry;
    std::memcpy(&entry, list.data() + 4 + 8, 8);
    RomRecordInfo info{};
    RomRecordRequest q{0xEE, entry.id, Address(&info), sizeof info};
    ASSERT_EQ(Request(IOCTL_ROM_RECORD_INFO, q), 0u);
    EXPECT_EQ(Value(info.size), Value(entry.size));

    std::vector<std::uint8_t> data(entry.size + 4, 0xCC);
    q = {0xEE, entry.id, Address(data.data()), entry.size - 1};
    EXPECT_EQ(Request(IOCTL_ROM_READ_RECORD, q), 87u);
    q = {0xEE, entry.id, Address(data.data()), entry.size};
    ASSERT_EQ(Request(IOCTL_ROM_READ_RECORD, q), 0u);
    EXPECT_EQ(Value(q.length), Value(entry.size));
    EXPECT_EQ(data[entry.size], 0xCC);

    // Written with its current value changed, it reads back so.
    std::vector<std::uint8_t> changed(data.begin(), data.begin() + entry.size);
    changed[2] ^= 1;
    q = {0xEE, entry.id, Address(changed.data()), entry.size};
    ASSERT_EQ(Request(IOCTL_ROM_WRITE_RECORD, q), 0u);
    q = {0xEE, entry.id, Address(data.data()), entry.size};
    ASSERT_EQ(Request(IOCTL_ROM_READ_RECORD, q), 0u);
    EXPECT_EQ(data[2], changed[2]);
    q = {0xEE, entry.id, Address(changed.data()), entry.size + 1};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE_RECORD, q), 87u);

    // An id not in the list needs room for FFFFh bytes.
    q = {0xEE, 0x7777, Address(data.data()), static_cast<std::uint32_t>(data.size())};
    EXPECT_EQ(Request(IOCTL_ROM_READ_RECORD, q), 87u);
    EXPECT_EQ(q.status, ROM_BAD_PARAMETER);
}

TEST_F(DesktopRom, WriteThroughTheThirtyTwoBitService) {
    const std::vector<std::uint8_t> before = ReadRom();
    // The identity copy below the boot block is this ROM's: another model's is refused.
    std::vector<std::uint8_t> image = Image();
    std::vector<std::uint8_t> other = OtherModel(image);
    RomWriteRequest write{0xEE, Address(other.data()), kRomSize, 0, 0};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE, write), 31u);
    EXPECT_EQ(write.status, ROM_IMAGE_MISMATCH);
    EXPECT_EQ(ReadRom(), before);
    // Changes in the lowest and in the top chunk: every 4 KB chunk goes to
    // the firmware, and the ROM reads back as the image.
    image[0x100] = 0x5A;
    image[kRomSize - 0x20] ^= 0xFF;
    image = Sealed(image);
    write = {0xEE, Address(image.data()), kRomSize, 0, 0};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE, write), 0u);
    EXPECT_EQ(write.status, ROM_DONE);
    EXPECT_EQ(ReadRom(), image);

    // On a desktop the write protection is bit 5 of CMOS 13h.
    OutByte(0x70, 0x13);
    const std::uint8_t setting = InByte(0x71);
    OutByte(0x70, 0x13);
    OutByte(0x71, setting | 0x20);
    RomSizeRequest protection{0xEE, 0};
    ASSERT_EQ(Request(IOCTL_ROM_PROTECTION, protection), 0u);
    EXPECT_EQ(Value(protection.value), 1u);
    write = {0xEE, Address(image.data()), kRomSize, 0, 0};
    EXPECT_EQ(Request(IOCTL_ROM_WRITE, write), 31u);
    EXPECT_EQ(write.status, ROM_PROTECTED);
}

// Desktops whose firmware has no ROM-image service: the driver programs the
// 256 KB part (system id 0850h) or the 512 KB one (0440h) itself.
std::string DirectBios(const char* system_id, int rom_kb) {
    std::string bios = kProtectedBios;
    bios.replace(bios.find("0x0850"), 6, system_id);
    bios.replace(bios.find("rom_size_kb: 256"), 16, "rom_size_kb: " + std::to_string(rom_kb));
    bios.replace(bios.find("rom_write_protected: true"), 25, "rom_write_protected: false\n  rom_image_service: false");
    return bios + "chassis:\n  type: mini_tower\n  lock: false\n  maker: Varnel\n";
}

class FlashRom : public Rom {
protected:
    testing_machine::Options MachineOptions() const override {
        testing_machine::Options o;
        o.virtual_clock = true;
        o.overrides = DirectBios("0x0850", 256);
        return o;
    }
    bool Portable() const override { return false; }
    // The request's status after writing `image` (sealed first unless `as_is`).
    std::uint8_t Write(std::vector<std::uint8_t>& image, DWORD expected_error, bool as_is = false) {
        if (!as_is) image = Sealed(image);
        RomWriteRequest write{0xEE, Address(image.data()), static_cast<std::uint32_t>(image.size()), 0, 0};
        EXPECT_EQ(Request(IOCTL_ROM_WRITE, write), expected_error);
        return write.status;
    }
    void Change(const char* key, const char* value) {
        ASSERT_EQ(machine_->ChangeDevice("flash", key, value), "");
    }
};

TEST_F(FlashRom, RewritesChangedBlocksOnlyAndNeverTheBootBlock) {
    RomSizeRequest size{0xEE, 0};
    ASSERT_EQ(Request(IOCTL_ROM_SIZE, size), 0u);
    ASSERT_EQ(Value(size.value), kRomSize);
    const std::vector<std::uint8_t> before = ReadRom();
    ASSERT_EQ(before[0x3FFF5], '0');  // the date at the top, read through the part

    // With every erase failing, an image that differs only in the boot block
    // still succeeds: nothing is erased, and the boot block stays.
    Change("fail-erase", "true");
    std::vector<std::uint8_t> image = before;
    image[0x39000] ^= 0xFF;
    EXPECT_EQ(Write(image, 0), ROM_DONE);
    EXPECT_EQ(ReadRom(), before);

    // A changed block is erased and programmed; a failing erase answers F0h
    // and leaves the part readable as it was.
    image[0x10010] = 0x5A;
    EXPECT_EQ(Write(image, 31), ROM_DEVICE_ERROR);
    EXPECT_EQ(ReadRom(), before);
    Change("fail-erase", "false");
    EXPECT_EQ(Write(image, 0), ROM_DONE);
    std::vector<std::uint8_t> after = ReadRom();
    EXPECT_EQ(after[0x10010], 0x5A);
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x38000, image.begin()));
    EXPECT_TRUE(std::equal(after.begin() + 0x38000, after.end(), before.begin() + 0x38000));

    // A protected sector takes neither erase nor program.
    Change("protect", "20000");
    image[0x20020] = 0x11;
    EXPECT_EQ(Write(image, 31), ROM_DEVICE_ERROR);
    EXPECT_EQ(ReadRom()[0x20020], before[0x20020]);
}

TEST_F(FlashRom, RefusesAWrongImageBeforeAnyErase) {
    const std::vector<std::uint8_t> before = ReadRom();
    std::vector<std::uint8_t> changed = Sealed(before);
    changed[0x100] = 0x00;  // a change that a write would erase block 0 for
    changed = Sealed(changed);
    std::vector<std::uint8_t> flipped = changed;
    flipped[0x2345] ^= 0x01;
    std::vector<std::uint8_t> shorter = changed;
    shorter.resize(kRomSize - 0x10000);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> image;
        std::uint8_t status;
        DWORD error;
    };
    const Row rows[] = {
        {"one block short", shorter, ROM_BAD_PARAMETER, 87},
        {"one flipped byte", flipped, ROM_IMAGE_MISMATCH, 31},
        {"another model's", OtherModel(changed), ROM_IMAGE_MISMATCH, 31},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> image = row.image;
        EXPECT_EQ(Write(image, row.error, true), row.status);
        EXPECT_EQ(ReadRom(), before);
    }
}

// A ROM write on a thread of its own.
struct WriteJob {
    Rom* test;
    std::vector<std::uint8_t> image;
    std::uint8_t status = 0xEE;
    static DWORD WINAPI Run(LPVOID p) {
        auto* j = static_cast<WriteJob*>(p);
        RomWriteRequest write{0xEE, Rom::Address(j->image.data()), static_cast<std::uint32_t>(j->image.size()), 0, 0};
        j->test->Request(IOCTL_ROM_WRITE, write);
        j->status = write.status;
        return 0;
    }
};

TEST_F(FlashRom, ASecondRequestDuringAWriteIsAnsweredBusyAtOnce) {
    // The write waits for the erase in machine time, which stands still
    // while this thread keeps asking: its requests meet the running write.
    WriteJob job{this, ReadRom()};
    job.image[0x100] ^= 0xFF;
    job.image = Sealed(job.image);
    HANDLE writer = CreateThread(nullptr, 0, &WriteJob::Run, &job, 0, nullptr);
    ASSERT_NE(writer, nullptr);
    RomVersionRequest version{};
    DWORD error = 0, bytes = 0xDEAD;
    for (int i = 0; i < 100000 && version.status != ROM_BUSY; ++i) {
        version = {0xEE, 0, 0};
        error = Request(IOCTL_ROM_VERSION, version, &bytes);
    }
    EXPECT_EQ(version.status, ROM_BUSY);
    EXPECT_EQ(error, 170u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(version.major, 0);  // nothing else of the block touched
    ASSERT_EQ(WaitForSingleObject(writer, INFINITE), WAIT_OBJECT_0);
    CloseHandle(writer);
    EXPECT_EQ(job.status, ROM_DONE);  // the running write went on undisturbed
    EXPECT_EQ(ReadRom()[0x100], job.image[0x100]);
}

class BigFlashRom : public FlashRom {
    testing_machine::Options MachineOptions() const override {
        testing_machine::Options o;
        o.virtual_clock = true;
        o.overrides = DirectBios("0x0440", 512);
        return o;
    }
};

TEST_F(BigFlashRom, AProtectedSectorStopsTheWriteBeforeAnyErase) {
    RomSizeRequest size{0xEE, 0};
    ASSERT_EQ(Request(IOCTL_ROM_SIZE, size), 0u);
    ASSERT_EQ(Value(size.value), 2 * kRomSize);
    const std::vector<std::uint8_t> before = ReadRom();
    std::vector<std::uint8_t> image = before;
    image[0x100] = 0x00;  // block 0, which would be erased first
    Change("protect", "60000");
    EXPECT_EQ(Write(image, 31), ROM_DEVICE_ERROR);
    EXPECT_EQ(ReadRom(), before);
}
