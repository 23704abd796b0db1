// NetBIOS adapter enumeration, reset and status, and UUIDs, from the
// machine's `network` adapters.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "test_machine.h"

using testing_machine::Options;
using testing_machine::TestMachine;

namespace {

// Sends NetBIOS requests and creates UUIDs on machines with different adapters: the default one,
// three of which one is not bound, and none. Submit fills a request block, runs it through
// Netbios, checks that the block carries the returned code too, and passes that code on. The tests
// enumerate first and take adapter numbers for status requests from that list. The UUID checks
// belong here because the node of a UUID comes from the same adapter configuration.
UCHAR Submit(UCHAR command, UCHAR lana, void* buffer, WORD length) {
    NCB ncb{};
    ncb.ncb_command = command;
    ncb.ncb_lana_num = lana;
    ncb.ncb_buffer = static_cast<PUCHAR>(buffer);
    ncb.ncb_length = length;
    // Names in a request block are padded with blanks, not zeros. The "*" asks for the status of
    // the local adapter.
    std::memset(ncb.ncb_callname, ' ', NCBNAMSZ);
    ncb.ncb_callname[0] = '*';
    UCHAR result = Netbios(&ncb);
    EXPECT_EQ(ncb.ncb_retcode, result);
    return result;
}

// The version is the top four bits of Data3: 0x11D2 gives 1, time based, and 0x4ABC gives 4,
// random.
int Version(const UUID& uuid) { return uuid.Data3 >> 12; }

TEST(Netbios, DefaultMachineAdapterIsListedAndTellsItsAddress) {
    TestMachine machine;
    LANA_ENUM lanas{};
    ASSERT_EQ(Submit(NCBENUM, 0, &lanas, sizeof lanas), NRC_GOODRET);
    ASSERT_EQ(lanas.length, 1);
    EXPECT_EQ(Submit(NCBRESET, lanas.lana[0], nullptr, 0), NRC_GOODRET);
    unsigned char buffer[600];
    // The filler shows afterwards which bytes the call wrote; zeros could not be told from an
    // empty field.
    std::memset(buffer, 0xCC, sizeof buffer);
    ASSERT_EQ(Submit(NCBASTAT, lanas.lana[0], buffer, sizeof buffer), NRC_GOODRET);
    ADAPTER_STATUS status;
    std::memcpy(&status, buffer, sizeof status);
    const unsigned char expected[6] = {0x00, 0xA0, 0xC9, 0xE3, 0x1D, 0x4B};
    EXPECT_EQ(std::memcmp(status.adapter_address, expected, 6), 0);
    EXPECT_EQ(status.adapter_type, 0xFE);
    EXPECT_EQ(buffer[sizeof status], 0xCC);  // nothing past the fixed part

    // Time based, the adapter's address as node, never the same twice.
    UUID first{}, second{};
    ASSERT_EQ(UuidCreate(&first), RPC_S_OK);
    ASSERT_EQ(UuidCreate(&second), RPC_S_OK);
    EXPECT_EQ(Version(first), 1);
    // The top two bits must be 10, the variant of standard UUIDs, so this byte lies between 0x80
    // and 0xBF.
    EXPECT_EQ(first.Data4[0] & 0xC0, 0x80);
    // The first two bytes of Data4 hold the variant and clock sequence; the node is the remaining
    // six.
    EXPECT_EQ(std::memcmp(first.Data4 + 2, expected, 6), 0);
    EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
}

TEST(Netbios, BadRequestsAreRefusedAndWriteNothing) {
    TestMachine machine;
    // Each row has one thing wrong. The unlisted adapter 7 gets a buffer of ample size, and the
    // short buffer, one byte under the fixed part, goes to a listed adapter. 0x80 is the flag for
    // asynchronous requests.
    struct Row {
        const char* name;
        UCHAR command, lana;
        WORD length;
        UCHAR expected;
    } rows[] = {
        {"reset of an unlisted adapter", NCBRESET, 1, 0, NRC_BRIDGE},
        {"status of an unlisted adapter", NCBASTAT, 7, 600, NRC_BRIDGE},
        {"status into a short buffer", NCBASTAT, 0, sizeof(ADAPTER_STATUS) - 1, NRC_BUFLEN},
        {"enumeration into no room", NCBENUM, 0, 1, NRC_BUFLEN},
        {"unknown command", 0x7F, 0, 600, NRC_ILLCMD},
        {"asynchronous status", NCBASTAT | 0x80, 0, 600, NRC_ILLCMD},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        unsigned char buffer[600];
        std::memset(buffer, 0xCC, sizeof buffer);
        EXPECT_EQ(Submit(row.command, row.lana, buffer, row.length), row.expected);
        EXPECT_EQ(buffer[0], 0xCC);
    }
    EXPECT_EQ(Submit(NCBASTAT, 0, nullptr, 600), NRC_BUFLEN);
    EXPECT_EQ(Netbios(nullptr), NRC_INVADDRESS);
}

TEST(Netbios, OnlyAdaptersBoundToNetbiosAreListed) {
    TestMachine machine{Options{.overrides = "network:\n"
                                             "  - {address: 02-00-00-00-00-01, netbios: false}\n"
                                             "  - {address: 02-00-00-00-00-02}\n"
                                             "  - {address: 02-00-00-00-00-03}\n"}};
    LANA_ENUM lanas{};
    ASSERT_EQ(Submit(NCBENUM, 0, &lanas, sizeof lanas), NRC_GOODRET);
    ASSERT_EQ(lanas.length, 2);
    for (UCHAR i = 0; i < lanas.length; ++i) {
        SCOPED_TRACE(i);
        ADAPTER_STATUS status{};
        ASSERT_EQ(Submit(NCBASTAT, lanas.lana[i], &status, sizeof status), NRC_GOODRET);
        // The unbound first adapter is left out, so entries 0 and 1 are the addresses ending in 2
        // and 3.
        EXPECT_EQ(status.adapter_address[5], i + 2);
    }
    // The UUID node is the machine's first adapter, bound or not.
    UUID uuid{};
    ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
    EXPECT_EQ(uuid.Data4[7], 1);
}

TEST(Netbios, NoAdapterListsNoneAndUuidsAreRandom) {
    TestMachine machine{Options{.overrides = "network: []\n"}};
    LANA_ENUM lanas{};
    // Starts at 9 so that the zero below must have been written by the call.
    lanas.length = 9;
    ASSERT_EQ(Submit(NCBENUM, 0, &lanas, sizeof lanas), NRC_GOODRET);
    EXPECT_EQ(lanas.length, 0);
    EXPECT_EQ(Submit(NCBRESET, 0, nullptr, 0), NRC_BRIDGE);
    UUID first{}, second{};
    ASSERT_EQ(UuidCreate(&first), RPC_S_OK);
    ASSERT_EQ(UuidCreate(&second), RPC_S_OK);
    // Without an adapter there is no address to use as node, so the version changes from 1 to 4
    // while the variant bits stay the same.
    EXPECT_EQ(Version(first), 4);
    EXPECT_EQ(first.Data4[0] & 0xC0, 0x80);
    EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
}

}  // namespace
