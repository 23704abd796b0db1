// `machine dialog` and `machine click`: what a person sees of a dialog, and
// the press of a button as BM_CLICK makes it (the dialog gets its WM_COMMAND).
#include "dialog_verbs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace dialog_verbs {

namespace {

constexpr std::uint32_t kBmClick = 0x00F5;
constexpr std::uint32_t kErrorTimeout = 1460;
constexpr std::uint32_t kClickTimeoutMs = 5000;

// A window handle as the tool prints them: hex, with or without 0x.
bool ParseHandle(const std::string& text, std::uint32_t& value) {
    char* end = nullptr;
    errno = 0;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || errno != 0 || parsed == 0 || parsed > 0xFFFFFFFFull) return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

bool ParseId(const std::string& text, int& value) {
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || parsed < -2147483647L - 1 || parsed > 0xFFFF) return false;
    value = static_cast<int>(parsed);
    return true;
}

int Describe(std::uint32_t window, const Request& request, std::string& text) {
    proto::DescribeWindow describe{window};
    std::uint32_t status = 0;
    if (request(proto::Code::DescribeWindow, &text,
                wire::Bytes(reinterpret_cast<const std::uint8_t*>(&describe), sizeof describe), &status) != 0)
        return 1;
    if (status != 0) {
        std::fprintf(stderr, "machine: no window %08X (error %u)\n", window, status);
        return 1;
    }
    return 0;
}

// The control line of `id` in a description: its handle and whether a person could press it.
bool FindControl(const std::string& text, int id, std::uint32_t& handle, bool& pressable) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the window itself
    std::string wanted = " id " + std::to_string(id) + " class ";
    while (std::getline(lines, line)) {
        if (line.find(wanted) == std::string::npos) continue;
        handle = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 16));
        std::size_t text_end = line.rfind("\" ");
        std::string flags = text_end == std::string::npos ? line : line.substr(text_end);
        pressable = flags.find(" visible enabled ") != std::string::npos;
        return true;
    }
    return false;
}

}  // namespace

int Dialog(const std::vector<std::string>& args, const Request& request) {
    std::uint32_t window = 0;
    if (args.size() != 1 || !ParseHandle(args[0], window)) {
        std::fprintf(stderr, "machine dialog: HWND (as `machine windows` shows it)\n");
        return 2;
    }
    std::string text;
    if (Describe(window, request, text) != 0) return 1;
    std::fputs(text.c_str(), stdout);
    return 0;
}

int Click(const std::vector<std::string>& args, const Request& request) {
    std::uint32_t window = 0;
    int id = 0;
    if (args.size() != 2 || !ParseHandle(args[0], window) || !ParseId(args[1], id)) {
        std::fprintf(stderr, "machine click: HWND ID\n");
        return 2;
    }
    std::string text;
    if (Describe(window, request, text) != 0) return 1;
    std::uint32_t button = 0;
    bool pressable = false;
    if (!FindControl(text, id, button, pressable)) {
        std::fprintf(stderr, "machine click: window %08X has no control %d\n", window, id);
        return 1;
    }
    // As for a person: a hidden or disabled button cannot be pressed.
    if (!pressable) {
        std::fprintf(stderr, "machine click: control %d is hidden or disabled\n", id);
        return 1;
    }
    proto::ToolMessage click{button, kBmClick, 0, 0, 1, kClickTimeoutMs};
    std::string reply;
    std::uint32_t status = 0;
    if (request(proto::Code::ToolMessage, &reply, wire::Bytes(reinterpret_cast<const std::uint8_t*>(&click), sizeof click),
                &status) != 0)
        return 1;
    // A press whose handling waits for more (a message box it opened) is a press all the same.
    if (status == kErrorTimeout) {
        std::printf("pressed %d (still being handled)\n", id);
        return 0;
    }
    if (status != 0) {
        std::fprintf(stderr, "machine click: the press was refused (error %u)\n", status);
        return 1;
    }
    std::printf("pressed %d\n", id);
    return 0;
}

}  // namespace dialog_verbs
