/*
 * Lists and clicks notification icons, and lists, picks from or closes an open menu. Each command
 * fetches a text listing through `request`, parses it into structs, then prints it or checks the
 * arguments against it and sends window messages through `post`. The listing is fetched before the
 * arguments are checked and again on each call, as nothing is kept between calls. The commands
 * return 0 when done, 1 when a request, a post or a lookup fails, and 2 for wrong usage.
 */
#include "tray_verbs.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tray_verbs {

namespace {

constexpr std::uint32_t kLeftDown = 0x0201, kLeftUp = 0x0202, kLeftDouble = 0x0203;
constexpr std::uint32_t kRightDown = 0x0204, kRightUp = 0x0205;
// Bits that combine: flags of 0x1001 are a grayed default item.
constexpr std::uint32_t kGrayed = 0x1, kDisabled = 0x2, kPopup = 0x10, kSeparator = 0x800, kDefault = 0x1000;
// The message a tracked menu's thread takes as a person's choice (menus.h).
constexpr std::uint32_t kMenuPick = 0x0395;

// Base 0 takes decimal, hex and octal: "16", "0x10" and "020" all give 16. Text with anything left
// over, like "12a", is refused and `value` stays as it was.
bool Number(const std::string& text, std::uint32_t& value) {
    char* end = nullptr;
    unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0') return false;
    value = static_cast<std::uint32_t>(parsed);
    return true;
}

}  // namespace

std::vector<TrayIcon> ParseTray(const std::string& text) {
    std::vector<TrayIcon> icons;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        TrayIcon icon;
        std::istringstream fields(line);
        std::string word;
        fields >> icon.window >> icon.id >> word >> icon.callback;
        std::size_t tip = line.find(" tip ");
        // Cut from the whole line, as a tip may hold spaces that `>>` would split at. From "65538
        // 3 x 1025 tip Disk full" it takes "Disk full".
        if (tip != std::string::npos) icon.tip = line.substr(tip + 5);
        // A line lacking one of the four leading fields is dropped; one without a tip is kept.
        if (fields) icons.push_back(icon);
    }
    return icons;
}

OpenMenu ParseMenu(const std::string& text) {
    OpenMenu menu;
    std::istringstream in(text);
    std::string word;
    std::uint32_t thread = 0;
    // From "menu 65538 7 1200 40 60" come window 65538, token 7 and position 40,60; the thread,
    // 1200, is read only to step over it. `open` is set only after the whole header parses, so
    // callers test it before the other fields.
    if (!(in >> word >> menu.window >> menu.token >> thread >> menu.x >> menu.y) || word != "menu") return menu;
    menu.open = true;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        MenuItem item;
        std::istringstream fields(line);
        std::string flags;
        if (!(fields >> item.id >> flags)) continue;
        // Flags are in hex without a prefix, while the id before them is decimal.
        item.flags = static_cast<std::uint32_t>(std::strtoul(flags.c_str(), nullptr, 16));
        // Not tested for failure, so an item without text is still kept.
        std::getline(fields >> std::ws, item.text);
        menu.items.push_back(item);
    }
    return menu;
}

int Tray(const std::vector<std::string>& args, const dialog_verbs::Request& request, const Post& post) {
    std::string text;
    std::uint32_t status = 0;
    if (request(proto::Code::ListTray, &text, {}, &status) != 0) return 1;
    std::vector<TrayIcon> icons = ParseTray(text);
    if (args.empty()) {
        if (icons.empty()) std::puts("no notification icons");
        for (const TrayIcon& i : icons)
            std::printf("%u window %08X callback %u tip \"%s\"\n", i.id, i.window, i.callback, i.tip.c_str());
        return 0;
    }
    std::uint32_t id = 0;
    // The size is tested before `args[1]` is read, and `args[2]` is read only when there are
    // three.
    if (args[0] != "click" || args.size() < 2 || args.size() > 3 || !Number(args[1], id) ||
        (args.size() == 3 && args[2] != "right" && args[2] != "double" && args[2] != "left")) {
        std::fputs("usage: machine tray [click ID [left|right|double]]\n", stderr);
        return 2;
    }
    for (const TrayIcon& i : icons) {
        // Icon ids are unique only within a window; when two icons share one, the first listed is
        // clicked.
        if (i.id != id) continue;
        if (i.callback == 0) {
            std::fprintf(stderr, "machine: icon %u has no callback message\n", id);
            return 1;
        }
        std::string how = args.size() == 3 ? args[2] : "left";
        // The second press of a double click arrives as the double-click message in place of
        // another button down.
        std::vector<std::uint32_t> mouse = how == "right"    ? std::vector<std::uint32_t>{kRightDown, kRightUp}
                                           : how == "double" ? std::vector<std::uint32_t>{kLeftDown, kLeftUp,
                                                                                          kLeftDouble, kLeftUp}
                                                             : std::vector<std::uint32_t>{kLeftDown, kLeftUp};
        // The owner gets the icon's id and the mouse message as the two parameters of its own
        // callback message. A failed post stops the sequence, but those already posted stay sent.
        for (std::uint32_t m : mouse)
            if (post(i.window, i.callback, i.id, m) != 0) return 1;
        std::printf("clicked icon %u (%s)\n", id, how.c_str());
        return 0;
    }
    std::fprintf(stderr, "machine: no notification icon %u\n", id);
    return 1;
}

int Menu(const std::vector<std::string>& args, const dialog_verbs::Request& request, const Post& post) {
    std::string text;
    std::uint32_t status = 0;
    if (request(proto::Code::ListMenu, &text, {}, &status) != 0) return 1;
    OpenMenu menu = ParseMenu(text);
    if (args.empty()) {
        if (!menu.open) {
            std::puts("no menu open");
            return 0;
        }
        std::printf("menu of window %08X at %d,%d\n", menu.window, menu.x, menu.y);
        for (const MenuItem& item : menu.items) {
            if (item.flags & kSeparator) {
                std::puts("  ----");
                continue;
            }
            std::printf("  %u \"%s\"%s%s%s\n", item.id, item.text.c_str(),
                        (item.flags & (kGrayed | kDisabled)) ? " grayed" : " enabled",
                        (item.flags & kDefault) ? " default" : "", (item.flags & kPopup) ? " popup" : "");
        }
        return 0;
    }
    std::uint32_t id = 0;
    bool pick = args[0] == "pick" && args.size() == 2 && Number(args[1], id);
    if (!pick && !(args[0] == "close" && args.size() == 1)) {
        std::fputs("usage: machine menu [pick ID | close]\n", stderr);
        return 2;
    }
    if (!menu.open) {
        std::fputs("machine: no menu open\n", stderr);
        return 1;
    }
    if (pick) {
        const MenuItem* found = nullptr;
        // Separators and submenus can't be picked, even by a matching id. If items share an id,
        // the last one counts.
        for (const MenuItem& item : menu.items)
            if (item.id == id && !(item.flags & (kSeparator | kPopup))) found = &item;
        if (found == nullptr) {
            std::fprintf(stderr, "machine: the menu has no item %u\n", id);
            return 1;
        }
        if (found->flags & (kGrayed | kDisabled)) {
            std::fprintf(stderr, "machine: item %u is grayed\n", id);
            return 1;
        }
    }
    // Closing goes the same way as picking: `id` is still 0 then, which posts no item's choice.
    if (post(menu.window, kMenuPick, menu.token, id) != 0) return 1;
    if (pick)
        std::printf("picked item %u\n", id);
    else
        std::puts("menu closed");
    return 0;
}

}  // namespace tray_verbs
