// Shared helpers of the registry tests: a store in a fresh folder with a
// clock the test moves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "registry_store.h"

namespace registry::testing {

// Copies exactly the view's length: Bytes("abc") is 3 bytes without a terminator, so data holding
// NULs needs a view built with an explicit length.
inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Low byte first, the layout of REG_DWORD data: 0x1234 becomes 34 12 00 00.
inline std::vector<std::uint8_t> Dword(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "registry-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in pattern itself. On failure path_ stays
        // empty, which tells the destructor to remove nothing.
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A store of either personality whose clock is `now`.
class StoreFixture {
public:
    explicit StoreFixture(Personality p = Personality::nt) : personality(p) { Reopen(); }

    void Reopen() {
        // The old store goes first, so the same file is not held by two stores at once.
        store.reset();
        // The clock reads now through this at each call, so a test moves time by assigning now.
        auto opened = RegistryStore::Open(folder.File("registry.db"), personality, [this] { return now; });
        ASSERT_TRUE(opened) << "open failed with " << opened.error();
        store = std::move(*opened);
    }
    KeyId Root(Hive hive = Hive::local_machine) { return *store->Root(hive); }
    KeyId Create(std::string_view path, Hive hive = Hive::local_machine) {
        auto made = store->CreateKey(Root(hive), path);
        EXPECT_TRUE(made) << path << ": " << made.error();
        return made ? made->key : KeyId{};
    }

    Personality personality;
    TempFolder folder;
    FileTime now = 0x01C0000000000000ull;
    // Declared after folder, so it is destroyed first and the store is gone before its files are
    // removed.
    std::unique_ptr<RegistryStore> store;
};

inline const char* PersonalityName(Personality p) { return p == Personality::nt ? "nt" : "9x"; }

}  // namespace registry::testing
