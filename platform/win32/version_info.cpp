// Version resources read from a module's file: the version tree, and the
// walk down its nodes that VerQueryValue makes (see resource_format.h).
#include <string_view>
#include <strings.h>

#include "client.h"
#include "module_table.h"
#include "resource_format.h"
#include "resource_lookup.h"

namespace {

constexpr std::uint32_t kVersionId = 1;  // VS_VERSION_INFO

// The version tree of a file named as LoadLibrary names it.
DWORD ReadVersionTree(LPCSTR file, std::string& tree) {
    std::string linux_path, section;
    if (!win32::FindModuleFile(file, linux_path)) return ERROR_FILE_NOT_FOUND;
    if (DWORD error = win32::ReadResourceSection(linux_path, section)) return error;
    rsrc::Table table;
    rsrc::Entry entry;
    // A module that has no resource section comes back without an error but empty, and is answered
    // as lacking the resource rather than as a broken file.
    if (section.empty()) return ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (!table.Open(reinterpret_cast<const std::uint8_t*>(section.data()), section.size()))
        return ERROR_BAD_EXE_FORMAT;
    if (!win32::FindResourceEntry(table, rsrc::kVersion, kVersionId, win32::ThreadLanguage(), entry))
        return ERROR_RESOURCE_TYPE_NOT_FOUND;
    // The lower bound leaves room for the root's header. The upper one keeps the size within the
    // 16 bits that GetFileVersionInfoA writes it into.
    if (entry.size < sizeof(rsrc::VersionNode) || entry.size > 0xFFFF) return ERROR_BAD_EXE_FORMAT;
    tree.assign(reinterpret_cast<const char*>(table.bytes(entry)), entry.size);
    return 0;
}

// The offsets count from the start of the whole tree, not of the node. The key is a view into the
// tree's bytes, so a Node must not outlive them.
struct Node {
    std::size_t end = 0;  // offset just past the node and its children
    std::string_view key;
    std::size_t value = 0;  // offset of the value
    std::size_t value_bytes = 0;
    std::uint16_t value_length = 0;
    std::size_t children = 0;
};

// The node at `start`, if it lies whole below `limit`.
bool ReadNode(const std::uint8_t* tree, std::size_t limit, std::size_t start, Node& node) {
    rsrc::VersionNode header;
    // The first test keeps the unsigned subtraction in the second from wrapping round.
    if (start > limit || limit - start < sizeof header) return false;
    std::memcpy(&header, tree + start, sizeof header);
    if (header.length < sizeof header || header.length > limit - start) return false;
    node.end = start + header.length;
    std::size_t key = start + sizeof header;
    const void* nul = std::memchr(tree + key, '\0', node.end - key);
    if (nul == nullptr) return false;
    std::size_t key_end = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - tree);
    node.key = std::string_view(reinterpret_cast<const char*>(tree + key), key_end - key);
    // Aligning may step past the end of a node that stops right after its key. The minimum pulls
    // the offset back, so that the value is empty instead of lying outside.
    node.value = std::min(rsrc::Align4(key_end + 1), node.end);
    node.value_length = header.value_length;
    node.value_bytes = header.value_length;
    if (node.value_bytes > node.end - node.value) return false;
    node.children = std::min(rsrc::Align4(node.value + node.value_bytes), node.end);
    return true;
}

// Siblings are tried in order, keys compared without regard to case. ReadNode accepts no length
// below the header's, so `at` grows with every step and the loop ends. VerQueryValueA passes the
// same Node as parent and found, so found may be written only just before returning.
bool FindChild(const std::uint8_t* tree, const Node& parent, std::string_view key, Node& found) {
    for (std::size_t at = parent.children; at < parent.end;) {
        Node child;
        if (!ReadNode(tree, parent.end, at, child)) return false;
        if (child.key.size() == key.size() && ::strncasecmp(child.key.data(), key.data(), key.size()) == 0) {
            found = child;
            return true;
        }
        at = rsrc::Align4(child.end);
    }
    return false;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) *lpdwHandle = 0;
    std::string tree;
    if (!win32::Succeeded(ReadVersionTree(lptstrFilename, tree))) return 0;
    return static_cast<DWORD>(tree.size());
}

BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    if (lpData == nullptr || dwLen < sizeof(rsrc::VersionNode)) {
        ::SetLastError(lpData == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::string tree;
    if (!win32::Succeeded(ReadVersionTree(lptstrFilename, tree))) return FALSE;
    // A short buffer gets the start of the tree, its length cut to the
    // buffer, so that a walk of it stays inside.
    std::size_t size = std::min<std::size_t>(tree.size(), dwLen);
    std::memcpy(lpData, tree.data(), size);
    // ReadVersionTree allows at most 0xFFFF bytes, so the cast loses nothing. A tree of 900 bytes
    // read into a buffer of 500 gets 500 as its root length, which VerQueryValueA then takes as
    // its limit.
    auto length = static_cast<std::uint16_t>(size);
    std::memcpy(lpData, &length, sizeof length);
    return TRUE;
}

// The answer points into the caller's block and lives as long as that does. The call is given no
// block size, so the root's own length bounds the walk.
BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (puLen != nullptr) *puLen = 0;
    const auto* tree = static_cast<const std::uint8_t*>(pBlock);
    std::uint16_t root_length;
    std::memcpy(&root_length, tree, sizeof root_length);
    Node node;
    if (!ReadNode(tree, root_length, 0, node)) {
        ::SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return FALSE;
    }
    std::string_view path = lpSubBlock;
    // For "\A\B" the keys are empty, "A" and "B", each looked up among the children of the node
    // before.
    while (!path.empty()) {
        std::size_t slash = path.find('\\');
        std::string_view key = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // Leading, doubled and trailing backslashes give empty keys. The path "\" thus stays at
        // the root and yields its value.
        if (key.empty()) continue;
        if (!FindChild(tree, node, key, node)) {
            ::SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
            return FALSE;
        }
    }
    *lplpBuffer = const_cast<std::uint8_t*>(tree + node.value);
    if (puLen != nullptr) *puLen = node.value_length;
    return TRUE;
}

}  // extern "C"
