// Reading a module's resource section from its ELF file, every offset and
// size checked against the file.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "module_table.h"
#include "resource_format.h"

namespace win32 {

namespace {

// Both limits bound what a header can make ReadSection allocate: 4096 section headers of 40 bytes
// are 160 KiB, and the names take at most 1 MiB.
constexpr std::uint32_t kMaxSections = 4096;
constexpr std::uint32_t kMaxNames = 1u << 20;

// Fills all `size` bytes or fails: a short read is continued, while an error or the end of the
// file gives false, possibly with `out` partly written.
bool ReadAt(int fd, std::uint64_t file_size, std::uint64_t offset, void* out, std::size_t size) {
    // Compared by subtraction, as offset + size could wrap. With a file of 100 bytes, offset 90
    // and size 20, 20 > 10 fails.
    if (offset > file_size || size > file_size - offset) return false;
    auto* bytes = static_cast<char*>(out);
    while (size > 0) {
        ssize_t n = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        bytes += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Answers 0 also when the file has no such section; `section` then stays as the caller passed it,
// empty.
DWORD ReadSection(int fd, std::uint64_t file_size, std::string& section) {
    Elf32_Ehdr header;
    if (!ReadAt(fd, file_size, 0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2LSB)
        return ERROR_BAD_EXE_FORMAT;
    // Tested before the name index, which no value could pass with zero sections.
    if (header.e_shnum == 0) return 0;
    if (header.e_shentsize != sizeof(Elf32_Shdr) || header.e_shnum > kMaxSections ||
        header.e_shstrndx >= header.e_shnum)
        return ERROR_BAD_EXE_FORMAT;
    std::vector<Elf32_Shdr> sections(header.e_shnum);
    if (!ReadAt(fd, file_size, header.e_shoff, sections.data(), sections.size() * sizeof(Elf32_Shdr)))
        return ERROR_BAD_EXE_FORMAT;
    const Elf32_Shdr& strings = sections[header.e_shstrndx];
    // A SHT_NOBITS section takes no room in the file, so its offset leads to no bytes of its own.
    if (strings.sh_type == SHT_NOBITS || strings.sh_size > kMaxNames) return ERROR_BAD_EXE_FORMAT;
    std::string names(strings.sh_size, '\0');
    if (!ReadAt(fd, file_size, strings.sh_offset, names.data(), names.size())) return ERROR_BAD_EXE_FORMAT;
    names.push_back('\0');  // the last name ends inside the text
    for (const Elf32_Shdr& s : sections) {
        if (s.sh_name >= names.size() || std::strcmp(names.c_str() + s.sh_name, rsrc::kSectionName) != 0) continue;
        if (s.sh_type == SHT_NOBITS || s.sh_size > rsrc::kMaxSectionSize) return ERROR_BAD_EXE_FORMAT;
        section.assign(s.sh_size, '\0');
        if (!ReadAt(fd, file_size, s.sh_offset, section.data(), section.size())) {
            // A failed read leaves no partial bytes to the caller.
            section.clear();
            return ERROR_BAD_EXE_FORMAT;
        }
        return 0;
    }
    return 0;
}

}  // namespace

// The size comes from the open descriptor, so the bounds belong to the very file being read.
DWORD ReadResourceSection(const std::string& linux_path, std::string& section) {
    section.clear();
    int fd = ::open(linux_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ERROR_FILE_NOT_FOUND;
    struct stat st{};
    DWORD error = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
                      ? ReadSection(fd, static_cast<std::uint64_t>(st.st_size), section)
                      : ERROR_FILE_NOT_FOUND;
    ::close(fd);
    return error;
}

}  // namespace win32
