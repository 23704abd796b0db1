// The ways a test damages one of the machine's stores, each given the
// file's path: cut short mid-page, its header overwritten, a page in the
// middle scribbled over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace store_damage {

inline void Overwrite(const std::string& path, std::uintmax_t at, std::size_t n, char with) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(at));
    std::string bytes(n, with);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Damage {
    const char* what;
    std::function<void(const std::string&)> apply;
};

inline constexpr std::uintmax_t kPage = 4096;

inline const Damage kDamages[] = {
    {"cut short, mid-page",
     [](const std::string& path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2 + 100); }},
    {"header overwritten", [](const std::string& path) { Overwrite(path, 0, 100, 'x'); }},
    {"a page in the middle scribbled",
     [](const std::string& path) { Overwrite(path, std::filesystem::file_size(path) / kPage / 2 * kPage, kPage, '\xA5'); }},
};

}  // namespace store_damage
