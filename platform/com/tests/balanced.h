// Every test here holds its COM objects, BSTRs and SAFEARRAYs to account:
// what is alive after the test must be what was alive before it.
#pragma once

#include <comdiag.h>
#include <gtest/gtest.h>

class Balanced : public ::testing::Test {
protected:
    void SetUp() override { CoStandInCounts(&before_); }
    void TearDown() override {
        COM_STANDIN_COUNTS after{};
        CoStandInCounts(&after);
        EXPECT_EQ(after.objects, before_.objects) << "COM objects not released";
        EXPECT_EQ(after.strings, before_.strings) << "BSTRs not freed";
        EXPECT_EQ(after.arrays, before_.arrays) << "SAFEARRAYs not destroyed";
    }

private:
    COM_STANDIN_COUNTS before_{};
};
