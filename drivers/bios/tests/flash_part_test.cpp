// The simulated PC's flash part, driven by its commands as a flash program
// drives it: identification, sector erase on machine time, byte program,
// protected sectors and a failing erase.
#include <gtest/gtest.h>

#include "default_machine.h"
#include "flash_part.h"

namespace simpc {
namespace {

class Flash : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = test::DefaultMachine();
        ASSERT_TRUE(machine_);
        part_ = FindFlashPart(*machine_);
        ASSERT_NE(part_, nullptr);
    }
    void Command(std::uint32_t base, std::uint8_t command) {
        part_->Write(base + 0x555, 0xAA);
        part_->Write(base + 0xAAA, 0x55);
        part_->Write(base + 0x555, command);
    }
    void EraseSector(std::uint32_t sector) {
        Command(sector, 0x80);
        part_->Write(sector + 0x555, 0xAA);
        part_->Write(sector + 0xAAA, 0x55);
        part_->Write(sector, 0x30);
    }
    // Polls bit 7 the way the flash programs do; false when bit 5 says failed.
    bool WaitErased(std::uint32_t sector) {
        for (int i = 0; i < 100; ++i) {
            std::uint8_t status = part_->Read(sector);
            if (status == 0xFF) return true;
            if (status & 0x20) return false;
            machine_->AdvanceTo(machine_->Now() + 100);
        }
        return false;
    }

    std::unique_ptr<Machine> machine_;
    FlashPart* part_ = nullptr;
};

TEST_F(Flash, AnswersItsIdAndItsCellsAreTheRom) {
    EXPECT_EQ(part_->Size(), 256u * 1024);
    std::array<std::uint8_t, 8> date{};
    ASSERT_TRUE(machine_->ReadPhysical(0xFFFFFFF5u, date));
    EXPECT_EQ(std::string(date.begin(), date.end()), "03/15/99");
    EXPECT_EQ(part_->Read(0x3FFF5), '0');

    Command(0x3C000, 0x90);  // as a flash program asks: 3C555h, 3CAAAh, 3C555h
    EXPECT_EQ(part_->Read(0x3C000), FlashPart::kMaker);
    EXPECT_EQ(part_->Read(0x3C001), FlashPart::kId256K);
    part_->Write(0x3C000, 0xF0);
    EXPECT_EQ(part_->Read(0x3FFF5), '0');
}

TEST_F(Flash, EraseTakesMachineTimeAndProgramClearsBits) {
    EraseSector(0x10000);
    EXPECT_EQ(part_->Read(0x10000) & 0x80, 0);  // still erasing: bit 7 inverted
    EXPECT_NE(part_->Read(0x10000) & 0x40, part_->Read(0x10000) & 0x40);  // bit 6 toggles
    ASSERT_TRUE(WaitErased(0x10000));
    EXPECT_GE(machine_->Now(), FlashPart::kEraseMs);
    EXPECT_EQ(part_->Read(0x1FFFF), 0xFF);
    EXPECT_EQ(part_->Erases(0x10000), 1u);
    EXPECT_EQ(part_->Erases(0x00000), 0u);

    Command(0x10000, 0xA0);
    part_->Write(0x10010, 0x5A);
    EXPECT_EQ(part_->Read(0x10010), 0x5A);
    Command(0x10000, 0xA0);
    part_->Write(0x10010, 0xA5);  // bits only clear without an erase
    EXPECT_EQ(part_->Read(0x10010), 0x00);
    EXPECT_EQ(part_->Programs(0x10000), 2u);
}

TEST_F(Flash, ProtectedSectorsStayAndAFailedEraseSaysSo) {
    const std::uint8_t before = part_->Read(0x3C000);
    part_->SetProtected(0x3C000, true);
    Command(0x3C000, 0x90);
    EXPECT_EQ(part_->Read(0x3C002), 1);
    part_->Write(0, 0xF0);
    EraseSector(0x3C000);
    EXPECT_EQ(part_->Read(0x3C000), before);
    EXPECT_EQ(part_->Erases(0x3C000), 0u);

    EXPECT_EQ(machine_->Change("flash", "fail-erase", "true"), "");
    const std::uint8_t first = part_->Read(0x2FFE4);
    ASSERT_NE(first, 0xFF);
    EraseSector(0x20000);
    EXPECT_FALSE(WaitErased(0x20000));
    part_->Write(0, 0xF0);  // a reset after the failure gives the array back, as it was
    EXPECT_EQ(part_->Read(0x2FFE4), first);
    EXPECT_NE(machine_->Change("flash", "protect", "1234"), "");
}

}  // namespace
}  // namespace simpc
