// `machine dialog` and `machine click`: what a person sees of a dialog, and
// the press of a button as BM_CLICK makes it (the dialog gets its WM_COMMAND).
#include "dialog_verbs.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace dialog_verbs {

namespace {

constexpr std::uint32_t kBmClick = 0x00F5;
constexpr std::uint32_t kWmChar = 0x0102;
constexpr std::uint32_t kWmLButtonDown = 0x0201;
constexpr std::uint32_t kWmKeyDown = 0x0100;
constexpr std::uint32_t kVkF2 = 0x71;
constexpr int kTreeRowHeight = 16;  // as the tree view lays out its rows
constexpr int kTreeIndent = 19;
constexpr std::uint32_t kListItemHeight = 13;  // a line of the dialog font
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

// A control as `machine dialog` describes it.
struct ControlLine {
    std::uint32_t handle = 0;
    std::string class_name;
    bool reachable = false;  // shown and enabled: a person could use it
    std::string state;       // as the control published it ("edit multiline readonly", ...)
};

// The end of a quoted text that starts at `at` (after its closing quote).
std::size_t AfterQuoted(const std::string& line, std::size_t at) {
    if (at >= line.size() || line[at] != '"') return line.size();
    for (++at; at < line.size() && line[at] != '"';) at += line[at] == '\\' ? 2 : 1;
    return std::min(at + 1, line.size());
}

// The control line of `id` in a description.
bool FindControl(const std::string& text, int id, ControlLine& control) {
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);  // the window itself
    std::string wanted = " id " + std::to_string(id) + " class ";
    while (std::getline(lines, line)) {
        std::size_t at = line.find(wanted);
        if (at == std::string::npos) continue;
        control.handle = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 16));
        at += wanted.size();
        std::size_t end = AfterQuoted(line, at);
        control.class_name = line.substr(at + 1, end - at - 2);
        // The flags follow the text, whose quotes inside are escaped.
        at = line.find(" text \"", end);
        at = at == std::string::npos ? line.size() : AfterQuoted(line, at + 6);
        control.reachable = line.compare(at, 17, " visible enabled ") == 0;
        // The state follows the rectangle.
        std::size_t rect = line.find(" rect ", at);
        std::size_t state = rect == std::string::npos ? std::string::npos : line.find(' ', rect + 6);
        control.state = state == std::string::npos ? "" : line.substr(state + 1);
        return true;
    }
    return false;
}

bool SameClass(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The control `id` of a dialog as a person can reach it: shown and enabled.
int ReachControl(const char* verb, const std::string& handle, const std::string& id_text, const Request& request,
                 ControlLine& control, int& id) {
    std::uint32_t window = 0;
    if (!ParseHandle(handle, window) || !ParseId(id_text, id)) return 2;
    std::string text;
    if (Describe(window, request, text) != 0) return 1;
    if (!FindControl(text, id, control)) {
        std::fprintf(stderr, "machine %s: window %08X has no control %d\n", verb, window, id);
        return 1;
    }
    if (!control.reachable) {
        std::fprintf(stderr, "machine %s: control %d is hidden or disabled\n", verb, id);
        return 1;
    }
    return 0;
}

// Refuses a control of the wrong kind for the verb, with the reason.
int WrongKind(const char* verb, int id, const ControlLine& control, const char* why) {
    std::fprintf(stderr, "machine %s: control %d (class \"%s\") %s\n", verb, id, control.class_name.c_str(), why);
    return 1;
}

// Sends one message to a control; 0 when it was handled (or still is: a
// message box it opened waits), else 1.
int SendToControl(const char* verb, std::uint32_t control, std::uint32_t message, std::uint32_t wparam,
                  std::uint32_t lparam, const Request& request, bool* still_running = nullptr) {
    proto::ToolMessage send{control, message, wparam, lparam, 1, kClickTimeoutMs};
    std::string reply;
    std::uint32_t status = 0;
    if (request(proto::Code::ToolMessage, &reply, wire::Bytes(reinterpret_cast<const std::uint8_t*>(&send), sizeof send),
                &status) != 0)
        return 1;
    if (still_running != nullptr) *still_running = status == kErrorTimeout;
    if (status != 0 && status != kErrorTimeout) {
        std::fprintf(stderr, "machine %s: refused (error %u)\n", verb, status);
        return 1;
    }
    return 0;
}

// The numbers after `key` in a control's line: "edges 0,40,75" -> {0, 40, 75}.
std::vector<int> NumbersAfter(const std::string& line, const std::string& key) {
    std::vector<int> numbers;
    std::size_t at = line.rfind(" " + key + " ");
    if (at == std::string::npos) return numbers;
    const char* p = line.c_str() + at + key.size() + 2;
    while (*p >= '0' && *p <= '9') {
        char* end = nullptr;
        numbers.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
    }
    return numbers;
}

// The middle of a list's item `index`, from the top: the heights a list of
// variable height publishes, else a line of the dialog font each.
std::uint32_t ItemMiddle(const std::vector<int>& heights, int index) {
    auto height = [&](int i) {
        return static_cast<std::uint32_t>(i < static_cast<int>(heights.size()) ? heights[static_cast<std::size_t>(i)]
                                                                                : kListItemHeight);
    };
    std::uint32_t y = 0;
    for (int i = 0; i < index; ++i) y += height(i);
    return y + height(index) / 2;
}

// A click on the check box of a check list's item: its line as the list
// lays out its items (heights published by a list of variable height).
int ClickCheckBox(const ControlLine& list, int id, const std::string& item_text, const Request& request) {
    int index = 0;
    if (!ParseId(item_text, index) || index < 0) return 2;
    unsigned count = 0;
    if (!SameClass(list.class_name, "ListBox") || std::sscanf(list.state.c_str(), "list %u item", &count) != 1)
        return WrongKind("click", id, list, "is not a list");
    if (static_cast<unsigned>(index) >= count) {
        std::fprintf(stderr, "machine click: list %d has %u item(s): no item %d\n", id, count, index);
        return 1;
    }
    std::uint32_t y = ItemMiddle(NumbersAfter(list.state, "heights"), index);
    if (y > 0x7FFF) {
        std::fprintf(stderr, "machine click: item %d is out of reach\n", index);
        return 1;
    }
    if (SendToControl("click", list.handle, kWmLButtonDown, 1, (y << 16) | 5, request) != 0) return 1;
    std::printf("clicked the check box of item %d of %d\n", index, id);
    return 0;
}

// A tree's rows as it publishes them: texts, levels and which are closed.
struct TreeRows {
    std::vector<std::string> texts;
    std::vector<int> levels;
    std::vector<std::string> open;
    bool editing = false;
};

bool ReadTree(const ControlLine& tree, TreeRows& rows) {
    unsigned count = 0;
    int used = 0;
    if (!SameClass(tree.class_name, "SysTreeView32") ||
        std::sscanf(tree.state.c_str(), "tree %u item(s) %n", &count, &used) != 1 || used <= 0)
        return false;
    const std::string& state = tree.state;
    for (std::size_t at = static_cast<std::size_t>(used); at < state.size() && state[at] == '"';) {
        std::string text;
        for (++at; at < state.size() && state[at] != '"'; ++at) {
            if (state[at] == '\\' && at + 1 < state.size()) ++at;
            text += state[at];
        }
        rows.texts.push_back(text);
        at += at < state.size() && state[at] == '"' ? 1 : 0;
        if (at < state.size() && state[at] == ',') ++at;
    }
    rows.levels = NumbersAfter(state, "levels");
    std::size_t open = state.find(" open ");
    for (std::size_t at = open == std::string::npos ? state.size() : open + 6; at < state.size(); at += 2) {
        rows.open.push_back(state.substr(at, 1));
        if (at + 1 >= state.size() || state[at + 1] != ',') break;
    }
    rows.editing = state.size() >= 8 && state.compare(state.size() - 8, 8, " editing") == 0;
    return rows.texts.size() == count && rows.levels.size() == count && rows.open.size() == count;
}

// The path "community/destination" as its parts.
std::vector<std::string> PathParts(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1)
        parts.push_back(path.substr(from, slash - from));
    parts.push_back(path.substr(from));
    return parts;
}

}  // namespace

int Tree(const std::vector<std::string>& args, const Request& request) {
    ControlLine tree;
    int id = 0;
    int reached = args.size() == 3 || args.size() == 4 ? ReachControl("tree", args[0], args[1], request, tree, id) : 2;
    if (reached == 2) std::fprintf(stderr, "machine tree: HWND ID PATH [TEXT]\n");
    if (reached != 0) return reached;
    TreeRows rows;
    if (!ReadTree(tree, rows)) return WrongKind("tree", id, tree, "is not a tree view");
    std::vector<std::string> parts = PathParts(args[2]);
    // Down the path, a row at a time; a closed item on the way is opened
    // with a click on its button, and the rows are read again.
    int row = -1;
    for (std::size_t depth = 0; depth < parts.size(); ++depth) {
        int found = -1;
        for (int i = row + 1; i < static_cast<int>(rows.texts.size()); ++i) {
            int level = rows.levels[static_cast<std::size_t>(i)];
            if (level < static_cast<int>(depth)) break;
            if (level == static_cast<int>(depth) && rows.texts[static_cast<std::size_t>(i)] == parts[depth]) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            std::fprintf(stderr, "machine tree: tree %d has no item \"%s\"\n", id, args[2].c_str());
            return 1;
        }
        row = found;
        auto y = static_cast<std::uint32_t>(row * kTreeRowHeight + kTreeRowHeight / 2);
        if (y > 0x7FFF) {
            std::fprintf(stderr, "machine tree: item \"%s\" is out of reach\n", args[2].c_str());
            return 1;
        }
        bool last = depth + 1 == parts.size();
        if (!last && rows.open[static_cast<std::size_t>(row)] != "+") continue;
        auto x = static_cast<std::uint32_t>(static_cast<int>(depth) * kTreeIndent + (last ? kTreeIndent + 8 : 8));
        if (SendToControl("tree", tree.handle, kWmLButtonDown, 1, (y << 16) | x, request) != 0) return 1;
        if (last) break;
        if (ReachControl("tree", args[0], args[1], request, tree, id) != 0) return 1;
        rows = TreeRows{};
        if (!ReadTree(tree, rows)) return WrongKind("tree", id, tree, "is not a tree view");
    }
    if (args.size() == 3) {
        std::printf("selected \"%s\" of %d\n", args[2].c_str(), id);
        return 0;
    }
    // F2 edits the selected label, when the tree and its owner let it.
    if (SendToControl("tree", tree.handle, kWmKeyDown, kVkF2, 1, request) != 0) return 1;
    if (ReachControl("tree", args[0], args[1], request, tree, id) != 0) return 1;
    rows = TreeRows{};
    if (!ReadTree(tree, rows) || !rows.editing) {
        std::fprintf(stderr, "machine tree: the label of \"%s\" cannot be edited\n", args[2].c_str());
        return 1;
    }
    // The text replaces the label, then Enter keeps it.
    for (char ch : args[3] + "\r")
        if (SendToControl("tree", tree.handle, kWmChar, static_cast<unsigned char>(ch), 1, request) != 0) return 1;
    std::printf("edited \"%s\" of %d\n", args[2].c_str(), id);
    return 0;
}

int Tab(const std::vector<std::string>& args, const Request& request) {
    std::uint32_t window = 0;
    int index = 0;
    if (args.size() != 2 || !ParseHandle(args[0], window) || !ParseId(args[1], index) || index < 0) {
        std::fprintf(stderr, "machine tab: HWND INDEX\n");
        return 2;
    }
    std::string text;
    if (Describe(window, request, text) != 0) return 1;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find(" class \"SysTabControl32\" ") == std::string::npos) continue;
        std::vector<int> edges = NumbersAfter(line, "edges");
        if (index + 1 >= static_cast<int>(edges.size())) {
            std::fprintf(stderr, "machine tab: no tab %d\n", index);
            return 1;
        }
        if (line.find("\" visible enabled ") == std::string::npos) {
            std::fprintf(stderr, "machine tab: the tabs are hidden or disabled\n");
            return 1;
        }
        auto tabs = static_cast<std::uint32_t>(std::strtoul(line.c_str(), nullptr, 16));
        auto x = static_cast<std::uint32_t>((edges[static_cast<std::size_t>(index)] + edges[static_cast<std::size_t>(index) + 1]) / 2);
        if (SendToControl("tab", tabs, kWmLButtonDown, 1, (9u << 16) | x, request) != 0) return 1;
        std::printf("chose tab %d\n", index);
        return 0;
    }
    std::fprintf(stderr, "machine tab: window %08X has no tabs\n", window);
    return 1;
}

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
    ControlLine button;
    int id = 0;
    int reached = args.size() == 2 || args.size() == 3 ? ReachControl("click", args[0], args[1], request, button, id) : 2;
    if (reached == 2) std::fprintf(stderr, "machine click: HWND ID [ITEM]\n");
    if (reached != 0) return reached;
    if (args.size() == 3) return ClickCheckBox(button, id, args[2], request);
    if (!SameClass(button.class_name, "Button")) return WrongKind("click", id, button, "is not a button");
    if (button.state.rfind("group", 0) == 0) return WrongKind("click", id, button, "is a group box, not a button");
    bool still_running = false;
    if (SendToControl("click", button.handle, kBmClick, 0, 0, request, &still_running) != 0) return 1;
    // A press whose handling waits for more (a message box it opened) is a press all the same.
    std::printf(still_running ? "pressed %d (still being handled)\n" : "pressed %d\n", id);
    return 0;
}

int Type(const std::vector<std::string>& args, const Request& request) {
    ControlLine edit;
    int id = 0;
    int reached = args.size() == 3 ? ReachControl("type", args[0], args[1], request, edit, id) : 2;
    if (reached == 2) std::fprintf(stderr, "machine type: HWND ID TEXT\n");
    if (reached != 0) return reached;
    if (!SameClass(edit.class_name, "Edit")) return WrongKind("type", id, edit, "is not an edit");
    if (edit.state.find(" readonly") != std::string::npos) return WrongKind("type", id, edit, "is read-only");
    // Each character as a key a person types (\b: backspace, \n: Enter).
    for (char ch : args[2]) {
        std::uint32_t key = ch == '\n' ? '\r' : static_cast<unsigned char>(ch);
        if (SendToControl("type", edit.handle, kWmChar, key, 1, request) != 0) return 1;
    }
    std::printf("typed %zu character(s) into %d\n", args[2].size(), id);
    return 0;
}

int Select(const std::vector<std::string>& args, const Request& request) {
    ControlLine list;
    int id = 0, index = 0;
    int reached = args.size() == 3 && ParseId(args[2], index) && index >= 0
                      ? ReachControl("select", args[0], args[1], request, list, id)
                      : 2;
    if (reached == 2) std::fprintf(stderr, "machine select: HWND ID INDEX\n");
    if (reached != 0) return reached;
    if (!SameClass(list.class_name, "ListBox")) return WrongKind("select", id, list, "is not a list box");
    unsigned count = 0;
    if (std::sscanf(list.state.c_str(), "list %u item", &count) == 1 && static_cast<unsigned>(index) >= count) {
        std::fprintf(stderr, "machine select: list %d has %u item(s): no item %d\n", id, count, index);
        return 1;
    }
    // A click on the item's line, as the list draws it (its first item at
    // the top), on its text: clear of a check list's boxes.
    std::uint32_t y = ItemMiddle(NumbersAfter(list.state, "heights"), index);
    if (y > 0x7FFF) {
        std::fprintf(stderr, "machine select: item %d is out of reach\n", index);
        return 1;
    }
    if (SendToControl("select", list.handle, kWmLButtonDown, 1, (y << 16) | 20, request) != 0) return 1;
    std::printf("selected item %d of %d\n", index, id);
    return 0;
}

}  // namespace dialog_verbs
