/*
 * Turns a parsed YAML tree into typed values and gathers problems as texts with file, line and key
 * path rather than stopping at the first. The typed getters go through Get, which records the key
 * as known, and write their output only when the value is accepted, so a caller's default survives
 * a missing or bad one. Child, List and Items make readers for nested nodes that share one error
 * context but keep their own known keys. Finish compares a map with those keys, so it has to run
 * after the reads.
 */
#include "reader.h"

#include <cctype>
#include <charconv>

namespace simpc {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Splits "128 MB" into 128 and "mb".
bool SplitUnit(std::string_view text, std::int64_t& number, std::string& unit) {
    // Only leading digits form the number, so a sign is refused and 1.5 GB leaves ".5 gb", which
    // matches no unit below. A number too large for 64 bits fails in from_chars.
    text = Trim(text);
    std::size_t end = 0;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == 0) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, number);
    if (ec != std::errc() || ptr != text.data() + end) return false;
    unit = Lower(Trim(text.substr(end)));
    return true;
}

}  // namespace

// Takes decimal, 0x1F and 1Fh forms with an optional sign in front, so -0x10 is -16. The whole
// text must be consumed, and out is written only on success.
bool ParseNumber(std::string_view text, std::int64_t& out) {
    text = Trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && (text.back() == 'h' || text.back() == 'H')) {
        base = 16;
        text.remove_suffix(1);
    }
    if (text.empty()) return false;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr != text.data() + text.size()) return false;
    // The magnitude is read unsigned; this bound keeps the cast and the sign change below from
    // overflowing.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
    return true;
}

Reader::Reader(YAML::Node node, std::string path, std::shared_ptr<ReadContext> context)
    : node_(std::move(node)), path_(std::move(path)), context_(std::move(context)) {}

// An empty key names the section itself, and an empty path is the top level. The key name under
// devices[0] becomes devices[0].name.
std::string Reader::KeyPath(std::string_view key) const {
    if (path_.empty()) return std::string(key);
    if (key.empty()) return path_;
    return path_ + "." + std::string(key);
}

void Reader::ErrorAt(const YAML::Mark& mark, const std::string& key_path, std::string_view message) {
    std::string text = context_->file + ":";
    // A missing section has no place of its own: name the file's first line.
    text += std::to_string(mark.line >= 0 ? mark.line + 1 : 1);
    text += ": key '" + key_path + "': ";
    text += message;
    context_->errors.push_back(std::move(text));
}

// Points at the key's own line when the map has it, otherwise at the start of this node, as for a
// missing key.
void Reader::Error(std::string_view key, std::string_view message) {
    YAML::Mark mark = node_.IsDefined() ? node_.Mark() : YAML::Mark::null_mark();
    if (node_.IsMap()) {
        for (const auto& entry : node_) {
            if (entry.first.Scalar() == key) {
                mark = entry.first.Mark();
                break;
            }
        }
    }
    ErrorAt(mark, KeyPath(key), message);
}

// Does not record the key as known, so one tested only here is still reported by Finish. A key
// with an empty value counts as present.
bool Reader::Has(std::string_view key) const {
    if (!node_.IsMap()) return false;
    for (const auto& entry : node_) {
        if (entry.first.IsScalar() && entry.first.Scalar() == key) return true;
    }
    return false;
}

// The key is recorded even when it is absent or this node is no map. Among repeated keys the first
// wins, and Finish reports the others.
YAML::Node Reader::Get(std::string_view key) {
    known_.emplace(key);
    if (!node_.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    for (const auto& entry : node_) {
        if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    }
    return YAML::Node(YAML::NodeType::Undefined);
}

bool Reader::Scalar(std::string_view key, YAML::Node& node) {
    node = Get(key);
    // Absent and empty values return false without an error, which is what makes a key optional;
    // Require adds the error for a key that must be there.
    if (!node.IsDefined() || node.IsNull()) return false;
    if (!node.IsScalar()) {
        Error(key, "expected a single value");
        return false;
    }
    return true;
}

bool Reader::Require(std::string_view key) {
    known_.emplace(key);
    if (Has(key)) return true;
    Error(key, "missing");
    return false;
}

bool Reader::String(std::string_view key, std::string& out, std::size_t max_length) {
    YAML::Node node;
    if (!Scalar(key, node)) return false;
    const std::string& text = node.Scalar();
    if (text.size() > max_length) {
        Error(key, "longer than " + std::to_string(max_length) + " characters");
        return false;
    }
    out = text;
    return true;
}

bool Reader::Bool(std::string_view key, bool& out) {
    YAML::Node node;
    if (!Scalar(key, node)) return false;
    // A quoted scalar is a text, whatever it spells ("yes" is not yes).
    if (node.Tag() == "!") {
        Error(key, "expected true or false, not the text '" + node.Scalar() + "'");
        return false;
    }
    std::string text = Lower(node.Scalar());
    if (text == "true" || text == "yes" || text == "on") {
        out = true;
    } else if (text == "false" || text == "no" || text == "off") {
        out = false;
    } else {
        Error(key, "expected true or false, not '" + node.Scalar() + "'");
        return false;
    }
    return true;
}

bool Reader::Int(std::string_view key, std::int64_t& out, std::int64_t min, std::int64_t max) {
    YAML::Node node;
    if (!Scalar(key, node)) return false;
    std::int64_t value = 0;
    if (!ParseNumber(node.Scalar(), value)) {
        Error(key, "expected a number, not '" + node.Scalar() + "'");
        return false;
    }
    if (value < min || value > max) {
        Error(key, node.Scalar() + " is outside " + std::to_string(min) + ".." + std::to_string(max));
        return false;
    }
    out = value;
    return true;
}

// A scale of 0 means that no unit matched, so a table must not contain it. Units are compared in
// lower case, as SplitUnit returns them.
bool Reader::Scaled(std::string_view key, std::uint64_t& out, std::initializer_list<Unit> units,
                    std::string_view example) {
    YAML::Node node;
    if (!Scalar(key, node)) return false;
    std::int64_t number = 0;
    std::string unit;
    std::uint64_t scale = 0;
    if (SplitUnit(node.Scalar(), number, unit)) {
        for (const Unit& u : units) {
            if (unit == u.name) scale = u.scale;
        }
    }
    // Digits alone make the number, so the cast cannot meet a negative. The 2^32 limit keeps the
    // product within 64 bits: with the largest scale used here, 2^30, it reaches 2^62 at most.
    if (scale == 0 || static_cast<std::uint64_t>(number) > (1ull << 32)) {
        Error(key, "expected " + std::string(example) + ", not '" + node.Scalar() + "'");
        return false;
    }
    out = static_cast<std::uint64_t>(number) * scale;
    return true;
}

// The bounds apply to bytes after scaling: 64MB is 64 * 1048576 = 67108864.
bool Reader::Size(std::string_view key, std::uint64_t& out, std::uint64_t min, std::uint64_t max) {
    std::uint64_t value = 0;
    if (!Scaled(key, value,
                {{"", 1}, {"b", 1}, {"k", 1ull << 10}, {"kb", 1ull << 10}, {"m", 1ull << 20}, {"mb", 1ull << 20},
                 {"g", 1ull << 30}, {"gb", 1ull << 30}},
                "a size such as 64MB")) {
        return false;
    }
    if (value < min || value > max) {
        Error(key, Get(key).Scalar() + " is outside " + std::to_string(min) + ".." + std::to_string(max) + " bytes");
        return false;
    }
    out = value;
    return true;
}

// A bare number is seconds, and m is minutes here but 2^20 bytes in Size: 5m gives 300000 ms.
bool Reader::Duration(std::string_view key, std::uint64_t& out_ms) {
    return Scaled(key, out_ms, {{"", 1000}, {"s", 1000}, {"ms", 1}, {"m", 60000}, {"min", 60000}, {"h", 3600000}},
                  "a machine time such as 90s, 5m or 250ms");
}

// Names match exactly, case included, unlike in Bool. The list of names is built along the way for
// the error text.
bool Reader::Choice(std::string_view key, int& out,
                    std::initializer_list<std::pair<std::string_view, int>> choices) {
    YAML::Node node;
    if (!Scalar(key, node)) return false;
    std::string names;
    for (const auto& [name, value] : choices) {
        if (node.Scalar() == name) {
            out = value;
            return true;
        }
        names += names.empty() ? "" : ", ";
        names += name;
    }
    Error(key, "'" + node.Scalar() + "' is not one of " + names);
    return false;
}

// A list and a text read the same digits differently: [10] is decimal 10, while the text '10' is a
// hex pair, 16. Nothing reaches out until every byte and the count have passed. An empty list or
// quoted empty text gives an empty vector and true.
bool Reader::Bytes(std::string_view key, std::vector<std::uint8_t>& out, std::size_t max_length) {
    YAML::Node node = Get(key);
    if (!node.IsDefined() || node.IsNull()) return false;
    std::vector<std::uint8_t> bytes;
    auto add = [&](std::string_view text) {
        std::int64_t value = 0;
        // One or two characters are hex digits; longer words follow ParseNumber, so 100 is decimal
        // 100 and 0x1F is 31.
        bool hex_pair = text.size() <= 2 && !text.empty();
        if (hex_pair) {
            std::uint64_t v = 0;
            auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
            if (ec != std::errc() || ptr != text.data() + text.size()) return false;
            value = static_cast<std::int64_t>(v);
        } else if (!ParseNumber(text, value) || value < 0 || value > 255) {
            return false;
        }
        bytes.push_back(static_cast<std::uint8_t>(value));
        return true;
    };
    if (node.IsSequence()) {
        for (const auto& item : node) {
            std::int64_t value = 0;
            if (!item.IsScalar() || !ParseNumber(item.Scalar(), value) || value < 0 || value > 255) {
                Error(key, "expected byte values 0..255");
                return false;
            }
            bytes.push_back(static_cast<std::uint8_t>(value));
        }
    } else if (node.IsScalar()) {
        std::string_view text = node.Scalar();
        while (!text.empty()) {
            std::size_t space = text.find_first_of(" \t\n");
            std::string_view word = text.substr(0, space);
            if (!word.empty() && !add(word)) {
                Error(key, "expected hex byte pairs such as '00 ff 12'");
                return false;
            }
            // The last word has no separator after it. Without this break, npos + 1 would wrap to
            // 0, remove nothing and loop forever.
            if (space == std::string_view::npos) break;
            text.remove_prefix(space + 1);
        }
    } else {
        Error(key, "expected a list of bytes or a text of hex pairs");
        return false;
    }
    if (bytes.size() > max_length) {
        Error(key, "more than " + std::to_string(max_length) + " bytes");
        return false;
    }
    out = std::move(bytes);
    return true;
}

// Indexes are stored as numbers, so 16 and 0x10 are one entry and the later value stays. The local
// map leaves out untouched until all entries are accepted.
bool Reader::ByteMap(std::string_view key, std::map<std::uint8_t, std::uint8_t>& out) {
    YAML::Node node = Get(key);
    if (!node.IsDefined() || node.IsNull()) return false;
    if (!node.IsMap()) {
        Error(key, "expected a map of index: value");
        return false;
    }
    std::map<std::uint8_t, std::uint8_t> bytes;
    for (const auto& entry : node) {
        std::int64_t index = 0, value = 0;
        if (!entry.first.IsScalar() || !entry.second.IsScalar() || !ParseNumber(entry.first.Scalar(), index) ||
            !ParseNumber(entry.second.Scalar(), value) || index < 0 || index > 255 || value < 0 || value > 255) {
            ErrorAt(entry.first.Mark(), KeyPath(key) + "." + (entry.first.IsScalar() ? entry.first.Scalar() : "?"),
                    "expected a byte index and a byte value");
            return false;
        }
        bytes[static_cast<std::uint8_t>(index)] = static_cast<std::uint8_t>(value);
    }
    out = std::move(bytes);
    return true;
}

// The caller has to run Finish on the child if its unknown keys should be reported; this reader's
// Finish looks at its own level only.
Reader Reader::Child(std::string_view key) {
    YAML::Node node = Get(key);
    return Reader(node, KeyPath(key), context_);
}

// Looking up the child marks the key as known even when its value is refused. The type error is
// filed through this reader, so it points at the key.
void Reader::List(std::string_view key, const std::function<void(Reader&, std::size_t)>& fn) {
    Reader child = Child(key);
    if (!child.Present()) return;
    if (!child.IsList()) {
        Error(key, "expected a list");
        return;
    }
    child.Items(fn);
}

// Each item carries its position in its path, such as disks[2], and the count also moves past
// refused items so that later paths stay right. Empty items and nested lists are refused.
void Reader::Items(const std::function<void(Reader&, std::size_t)>& fn) {
    if (!node_.IsSequence()) return;
    std::size_t index = 0;
    for (const auto& item : node_) {
        Reader reader(item, path_ + "[" + std::to_string(index) + "]", context_);
        if (!item.IsMap() && !item.IsScalar()) {
            reader.ErrorAt(item.Mark(), reader.Path(), "expected a map");
        } else {
            fn(reader, index);
            // Runs after fn has read its keys, otherwise they would count as unknown. Scalar items
            // are left out because Finish demands a map.
            if (item.IsMap()) reader.Finish();
        }
        ++index;
    }
}

void Reader::Finish() {
    if (!Present()) return;
    if (!node_.IsMap()) {
        ErrorAt(node_.Mark(), path_, "expected a map of keys");
        return;
    }
    std::set<std::string, std::less<>> seen;
    for (const auto& entry : node_) {
        const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
        // The repeat test comes first, so an unknown key given twice is reported as unknown at its
        // first place and as given twice at its second.
        if (!seen.insert(key).second) {
            ErrorAt(entry.first.Mark(), KeyPath(key), "given twice");
        } else if (known_.find(key) == known_.end()) {
            ErrorAt(entry.first.Mark(), KeyPath(key), "unknown key");
        }
    }
}

}  // namespace simpc
