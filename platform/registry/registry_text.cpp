/*
 * Turns a key and everything below it into REGEDIT4 text, reads such text back into a
 * RegistryStore, and lists a single key for people to read. Export walks the tree depth first,
 * writing a key's header and values before its subkeys. Import joins wrapped lines, then a Cursor
 * moves through each value line and yields a typed byte array for the store. Key headers go
 * through FindKeyByPath, which maps a predefined root onto its hive. The import's writes share one
 * transaction, so the first bad line undoes those before it.
 */
#include "registry_text.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

namespace registry {

namespace {

// Import compares the first non-empty line with this text exactly, including case.
constexpr std::string_view kHeader = "REGEDIT4";
// Counts the closing backslash of a wrapped line. A continuation line starts at column 2 and takes
// 3 columns a byte, so HexLine breaks it after 25 bytes at column 77, and the backslash makes 78.
// A long value name can push the first line past this.
constexpr std::size_t kLineWidth = 78;

// The table is indexed by the type number, so its order must follow the REG_ constants from 0 to
// 10. Larger numbers give null, which ShowKey replaces with "type" and the number.
const char* TypeName(std::uint32_t type) {
    static constexpr const char* kNames[] = {
        "REG_NONE",      "REG_SZ",       "REG_EXPAND_SZ",     "REG_BINARY",
        "REG_DWORD",     "REG_DWORD_BIG_ENDIAN", "REG_LINK",  "REG_MULTI_SZ",
        "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST",
    };
    return type < std::size(kNames) ? kNames[type] : nullptr;
}

std::string Hex8(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Reads four bytes unchecked, so callers test the size first. The top byte is cast before the
// shift because a byte of 0x80 or more would otherwise reach the sign bit of an int. Bytes 78 56
// 34 12 give 0x12345678.
std::uint32_t LittleEndian32(const std::vector<std::uint8_t>& d) {
    return d[0] | d[1] << 8 | d[2] << 16 | static_cast<std::uint32_t>(d[3]) << 24;
}

// "..." with \\, \" and control characters escaped.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; as unsigned they are copied unchanged.
        auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Text that reads back as the same REG_SZ bytes: printable, one terminator.
bool IsPlainString(const std::vector<std::uint8_t>& data) {
    // The quoted form always reads back with exactly one terminator, so data lacking one must go
    // out as hex. The loop leaves out the last byte only, so an inner zero fails as a control
    // character: 41 00 passes, 41 00 00 does not.
    if (data.empty() || data.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < data.size(); ++i)
        if (data[i] < 0x20 || data[i] == 0x7f) return false;
    return true;
}

// Strings each with a terminator, as REG_MULTI_SZ holds them.
bool IsTextList(const std::vector<std::uint8_t>& data) {
    // Zeros may stand anywhere here, and only one is required at the end; the extra zero that
    // closes a list is not checked for.
    if (data.empty() || data.back() != 0) return false;
    for (std::uint8_t c : data)
        if (c != 0 && (c < 0x20 || c == 0x7f)) return false;
    return true;
}

// `prefix` then the bytes as "01,02,...", wrapped with a backslash.
std::string HexLine(std::string prefix, const std::vector<std::uint8_t>& data) {
    std::string out = std::move(prefix);
    std::size_t column = out.size();
    for (std::size_t i = 0; i < data.size(); ++i) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%02x", data[i]);
        out += buf;
        column += 2;
        // Breaks come only after a comma, so the last byte never leaves a dangling continuation.
        // LogicalLines strips the two blanks of indent when it joins the lines again.
        if (i + 1 < data.size()) {
            out += ',';
            ++column;
            if (column >= kLineWidth - 3) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    return out;
}

// Picks the short form only when it can hold the bytes exactly. A REG_DWORD that is not 4 bytes
// long falls through to "hex(4):", and an unterminated REG_SZ to "hex(1):", so odd data keeps both
// its type and its length.
std::string ValueLine(const Value& v) {
    // A value really named "@" is written in quotes, which keeps it apart from the default value.
    std::string name = v.name.empty() ? "@" : Quote(v.name);
    if (v.type == REG_SZ && IsPlainString(v.data))
        return name + "=" + Quote(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    if (v.type == REG_DWORD && v.data.size() == 4) return name + "=dword:" + Hex8(LittleEndian32(v.data));
    if (v.type == REG_BINARY) return HexLine(name + "=hex:", v.data);
    char type[16];
    std::snprintf(type, sizeof type, "%x", v.type);
    return HexLine(name + "=hex(" + type + "):", v.data);
}

// Appends to `out` and calls itself for each subkey. After a failure `out` holds a partial tree,
// which the callers discard.
Status ExportTree(RegistryStore& store, KeyId key, std::string* out) {
    std::string path = store.PathOf(key);
    if (path.empty()) return ERROR_KEY_DELETED;
    *out += "[" + path + "]\n";
    for (std::uint32_t i = 0;; ++i) {
        Result<Value> v = store.EnumValue(key, i);
        if (v.error() == ERROR_NO_MORE_ITEMS) break;
        if (!v) return v.error();
        *out += ValueLine(*v) + "\n";
    }
    *out += "\n";
    // Subkeys must follow all values of this key: on import a value line belongs to the last
    // header above it, so a value written after a child's header would land in the child.
    for (std::uint32_t i = 0;; ++i) {
        Result<SubkeyEntry> sub = store.EnumSubkey(key, i);
        if (sub.error() == ERROR_NO_MORE_ITEMS) break;
        if (!sub) return sub.error();
        Result<KeyId> child = store.OpenKey(key, sub->name);
        if (!child) return child.error();
        if (Status s = ExportTree(store, *child, out)) return s;
    }
    return ERROR_SUCCESS;
}

// ---- import ----

struct Cursor {
    // The unread rest of the line. It is a view, so the line must outlive the cursor. Eat takes a
    // match whole or leaves the text untouched, which lets ParseValue try one form after another.
    std::string_view s;
    bool Eat(char c) {
        if (s.empty() || s.front() != c) return false;
        s.remove_prefix(1);
        return true;
    }
    bool Eat(std::string_view word) {
        if (s.substr(0, word.size()) != word) return false;
        s.remove_prefix(word.size());
        return true;
    }
    void SkipBlanks() {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    }
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal number of 1 to `max_digits` digits.
std::optional<std::uint32_t> ParseHex(Cursor& c, std::size_t max_digits) {
    std::uint32_t v = 0;
    std::size_t n = 0;
    while (!c.s.empty() && HexDigit(c.s.front()) >= 0) {
        // A digit too many fails the number instead of ending it. With the limit of 8 at most that
        // callers pass, the shift below cannot lose bits.
        if (++n > max_digits) return std::nullopt;
        v = v << 4 | static_cast<std::uint32_t>(HexDigit(c.s.front()));
        c.s.remove_prefix(1);
    }
    if (n == 0) return std::nullopt;
    return v;
}

// Leaves the cursor just past the closing quote. A missing closing quote or an unknown escape
// gives nullopt, so a path typed as "C:\temp" with a single backslash is refused.
std::optional<std::string> ParseQuoted(Cursor& c) {
    if (!c.Eat('"')) return std::nullopt;
    std::string out;
    while (!c.s.empty()) {
        char ch = c.s.front();
        c.s.remove_prefix(1);
        if (ch == '"') return out;
        if (ch != '\\') {
            out += ch;
            continue;
        }
        if (c.Eat('\\')) out += '\\';
        else if (c.Eat('"')) out += '"';
        else if (c.Eat('x')) {
            std::optional<std::uint32_t> v = ParseHex(c, 2);
            if (!v) return std::nullopt;
            out += static_cast<char>(*v);
        } else
            return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> ParseBytes(Cursor& c) {
    std::vector<std::uint8_t> out;
    c.SkipBlanks();
    // No bytes at all is valid: "hex:" alone is an empty value. Once a byte is read, a comma must
    // be followed by another, so "01," fails.
    if (c.s.empty()) return out;
    for (;;) {
        c.SkipBlanks();
        std::optional<std::uint32_t> b = ParseHex(c, 2);
        if (!b) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(*b));
        c.SkipBlanks();
        if (c.s.empty()) return out;
        if (!c.Eat(',')) return std::nullopt;
    }
}

// One value line: the name, then "=", then the data.
std::optional<std::string> ParseValue(std::string_view line, Value* v) {
    // The result is reversed from the other parsers: nullopt means success, a string is the reason
    // for failure. After a failure `v` may be partly filled.
    Cursor c{line};
    if (c.Eat('@')) {
        v->name.clear();
    } else {
        std::optional<std::string> name = ParseQuoted(c);
        if (!name) return "bad value name";
        v->name = std::move(*name);
    }
    c.SkipBlanks();
    if (!c.Eat('=')) return "'=' expected";
    c.SkipBlanks();
    if (c.s.substr(0, 1) == "\"") {
        std::optional<std::string> text = ParseQuoted(c);
        if (!text) return "bad string";
        c.SkipBlanks();
        if (!c.s.empty()) return "text after the string";
        v->type = REG_SZ;
        // The text carries no terminator, so one is added: "ab" becomes 61 62 00, and "" becomes
        // the single byte 00.
        v->data.assign(text->begin(), text->end());
        v->data.push_back(0);
        return std::nullopt;
    }
    if (c.Eat("dword:")) {
        std::optional<std::uint32_t> n = ParseHex(c, 8);
        c.SkipBlanks();
        if (!n || !c.s.empty()) return "bad dword";
        v->type = REG_DWORD;
        // Stored low byte first whatever the host's byte order: dword:00000001 becomes 01 00 00
        // 00.
        v->data = {static_cast<std::uint8_t>(*n), static_cast<std::uint8_t>(*n >> 8),
                   static_cast<std::uint8_t>(*n >> 16), static_cast<std::uint8_t>(*n >> 24)};
        return std::nullopt;
    }
    if (c.Eat("hex(")) {
        // The type is hexadecimal, matching the "%x" in ValueLine, and any 32-bit number is
        // accepted, known to TypeName or not.
        std::optional<std::uint32_t> type = ParseHex(c, 8);
        if (!type || !c.Eat("):")) return "bad hex type";
        v->type = *type;
    } else if (c.Eat("hex:")) {
        v->type = REG_BINARY;
    } else {
        return "unknown data form";
    }
    std::optional<std::vector<std::uint8_t>> bytes = ParseBytes(c);
    if (!bytes) return "bad hex bytes";
    v->data = std::move(*bytes);
    return std::nullopt;
}

// The text as logical lines (continuations joined), each with its first
// physical line number.
std::vector<std::pair<std::size_t, std::string>> LogicalLines(std::string_view text) {
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::size_t number = 0;
    bool continued = false;
    while (!text.empty()) {
        std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        // The last line may lack a newline. Without the npos case, cut + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
        ++number;
        // Trimmed before the test for a backslash, so that a carriage return or trailing blank
        // does not hide a continuation.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (continued) {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        }
        // A line starting with '[' is never continued, so a key header ending in a backslash
        // cannot swallow the line after it.
        bool more = !line.empty() && line.back() == '\\' && line.front() != '[';
        if (more) line.remove_suffix(1);
        // `continued` is set only after an entry was added, so back() exists. The entry keeps the
        // number of its first line, which is the one import errors report for a wrapped value.
        if (continued) lines.back().second += line;
        else lines.emplace_back(number, std::string(line));
        continued = more;
    }
    return lines;
}

}  // namespace

// Replaces the root name with its view's hive and path, then opens or creates the rest.
// HKEY_CLASSES_ROOT\.txt becomes SOFTWARE\Classes\.txt under the HKEY_LOCAL_MACHINE hive. A root
// name alone gives the view's own key.
Result<KeyId> FindKeyByPath(RegistryStore& store, std::string_view path, std::string_view user, bool create) {
    using R = Result<KeyId>;
    std::size_t cut = path.find('\\');
    std::string_view root_name = path.substr(0, cut);
    // With no backslash, cut + 1 would wrap to 0 and the root name would be taken for a subkey as
    // well.
    std::string_view rest = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    HKEY predefined = 0;
    if (!ParsePredefined(root_name, &predefined)) return R::Failure(ERROR_FILE_NOT_FOUND);
    Result<View> view = PredefinedView(predefined, store.personality(), user);
    if (!view) return R::Failure(view.error());
    Result<KeyId> root = store.Root(view->hive);
    if (!root) return root;
    std::string full = view->path;
    // Joined only when both sides have text. HKEY_LOCAL_MACHINE has an empty view path, and a
    // leading backslash there would be an empty name, which Windows NT refuses.
    if (!full.empty() && !rest.empty()) full += '\\';
    full += rest;
    if (!create) return store.OpenKey(*root, full);
    Result<Created> made = store.CreateKey(*root, full);
    if (!made) return R::Failure(made.error());
    return made->key;
}

Result<std::string> ExportKey(RegistryStore& store, KeyId key) {
    std::string out = std::string(kHeader) + "\n\n";
    if (Status s = ExportTree(store, key, &out)) return Result<std::string>::Failure(s);
    return out;
}

Result<std::string> ExportRegistry(RegistryStore& store) {
    std::string out = std::string(kHeader) + "\n\n";
    // Only the hives are walked. The views, such as HKEY_CURRENT_USER, show keys inside them and
    // would come out twice.
    for (Hive hive : {Hive::local_machine, Hive::users, Hive::dyn_data}) {
        Result<KeyId> root = store.Root(hive);
        if (!root) continue;  // HKEY_DYN_DATA on NT
        if (Status s = ExportTree(store, *root, &out)) return Result<std::string>::Failure(s);
    }
    return out;
}

Status ImportRegistry(RegistryStore& store, std::string_view text, std::string_view user, std::string* error) {
    // Store errors end up here too: their code goes into the message, and the caller gets
    // ERROR_INVALID_DATA. `error` may be null, and a failure from Transaction itself leaves it
    // unset.
    auto fail = [&](std::size_t line, const std::string& why) {
        if (error) *error = "line " + std::to_string(line) + ": " + why;
        return ERROR_INVALID_DATA;
    };
    auto lines = LogicalLines(text);
    std::size_t i = 0;
    while (i < lines.size() && lines[i].second.empty()) ++i;
    if (i == lines.size() || lines[i].second != kHeader) return fail(i < lines.size() ? lines[i].first : 1, "not REGEDIT4 text");
    ++i;
    // The body advances the outer `i`, so it can run only once; a second run would start where the
    // first one stopped.
    return store.Transaction([&]() -> Status {
        std::optional<KeyId> key;
        for (; i < lines.size(); ++i) {
            const auto& [number, line] = lines[i];
            if (line.empty() || line.front() == ';') continue;
            if (line.front() == '[') {
                // Also rejects a lone "[", so the line has at least two characters and size() - 2
                // below cannot wrap.
                if (line.back() != ']') return fail(number, "']' expected");
                std::string_view path = std::string_view(line).substr(1, line.size() - 2);
                // Backslashes count the levels below the root name: HKLM\A\B counts 2. Both limits
                // are tested before the store creates anything for this header, and each level
                // costs ExportTree one nested call.
                if (std::count(path.begin(), path.end(), '\\') > static_cast<std::ptrdiff_t>(kMaxImportKeyDepth))
                    return fail(number, "key deeper than " + std::to_string(kMaxImportKeyDepth) + " levels");
                if (path.size() > kMaxImportKeyPath)
                    return fail(number, "key path longer than " + std::to_string(kMaxImportKeyPath) + " bytes");
                // The key is created even when no values follow, which is how an empty key
                // survives export and import.
                Result<KeyId> k = FindKeyByPath(store, path, user, true);
                if (!k) return fail(number, "cannot create key (error " + std::to_string(k.error()) + ")");
                key = *k;
                continue;
            }
            if (!key) return fail(number, "value outside a key");
            Value v;
            if (std::optional<std::string> why = ParseValue(line, &v)) return fail(number, *why);
            // Measures the decoded bytes, including the terminator added to a quoted string, not
            // the length of the text.
            if (v.data.size() > kMaxImportValueData)
                return fail(number, "value of " + std::to_string(v.data.size()) + " bytes, more than the " +
                                        std::to_string(kMaxImportValueData) + " a program can read");
            if (Status s = store.SetValue(*key, v.name, v.type, v.data))
                return fail(number, "cannot set value (error " + std::to_string(s) + ")");
        }
        return ERROR_SUCCESS;
    });
}

// Output for reading, not for import: it covers one key, names its subkeys without descending, and
// decodes a value only if its bytes fit its type.
Result<std::string> ShowKey(RegistryStore& store, KeyId key) {
    using R = Result<std::string>;
    Result<KeyInfo> info = store.QueryInfo(key);
    if (!info) return R::Failure(info.error());
    char time[32];
    std::snprintf(time, sizeof time, "%016llx", static_cast<unsigned long long>(info->last_write));
    std::string out = store.PathOf(key) + "\n";
    out += "  class: " + Quote(info->class_name) + "\n";
    out += "  last write: " + std::string(time) + "\n";
    out += "  subkeys: " + std::to_string(info->subkeys) + "\n";
    for (std::uint32_t i = 0;; ++i) {
        Result<SubkeyEntry> sub = store.EnumSubkey(key, i);
        if (sub.error() == ERROR_NO_MORE_ITEMS) break;
        if (!sub) return R::Failure(sub.error());
        out += "    " + sub->name + "\n";
    }
    out += "  values: " + std::to_string(info->values) + "\n";
    for (std::uint32_t i = 0;; ++i) {
        Result<Value> v = store.EnumValue(key, i);
        if (v.error() == ERROR_NO_MORE_ITEMS) break;
        if (!v) return R::Failure(v.error());
        std::string line = "    " + (v->name.empty() ? std::string("@") : Quote(v->name)) + "  ";
        const char* type = TypeName(v->type);
        line += type ? type : "type " + std::to_string(v->type);
        line += "  ";
        const auto& d = v->data;
        auto text = [&](std::size_t from, std::size_t to) {
            return Quote(std::string_view(reinterpret_cast<const char*>(d.data()) + from, to - from));
        };
        // Data that does not fit its declared type, such as a REG_SZ without a terminator, drops
        // to the hex dump at the end, so nothing is shown as text that it is not.
        if ((v->type == REG_SZ || v->type == REG_EXPAND_SZ) && IsPlainString(d)) {
            line += text(0, d.size() - 1);
        } else if ((v->type == REG_DWORD || v->type == REG_DWORD_BIG_ENDIAN) && d.size() == 4) {
            // Big-endian bytes are reversed and then read as little-endian: 00 00 00 01 becomes 01
            // 00 00 00 and prints as 0x00000001 (1).
            std::uint32_t n = v->type == REG_DWORD ? LittleEndian32(d)
                                                   : LittleEndian32({d[3], d[2], d[1], d[0]});
            line += "0x" + Hex8(n) + " (" + std::to_string(n) + ")";
        } else if (v->type == REG_MULTI_SZ && IsTextList(d)) {
            // `from` marks where the current string starts. For 61 00 62 00 00 the zeros at 1 and
            // 3 print "a" and "b"; at the last zero `j` equals `from`, so the closing empty string
            // is not printed.
            for (std::size_t j = 0, from = 0; j < d.size(); ++j) {
                if (d[j] != 0) continue;
                if (j > from) line += text(from, j) + " ";
                from = j + 1;
            }
        } else {
            // Exactly fits a blank, two hex digits and the terminator.
            char buf[4];
            for (std::size_t j = 0; j < d.size(); ++j) {
                std::snprintf(buf, sizeof buf, j ? " %02x" : "%02x", d[j]);
                line += buf;
            }
            if (d.empty()) line += "(empty)";
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace registry
