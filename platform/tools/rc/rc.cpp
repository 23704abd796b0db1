// The resource compiler: reads a resource script and writes a C++ source
// that puts the compiled resources into the module's ".rsrc" section
// (layout in resource_format.h).
//
//   resource_compiler SCRIPT.rc OUTPUT.cpp [DEPFILE]
//
// The script:
//   #include "x.h"       spliced in (for #define lines; other directives
//   #define NAME 123     are ignored, conditionals are not evaluated);
//                        #include <x.h> is skipped: the platform's names are built in
//   LANGUAGE lang, sub   the language of the resources that follow (at the
//                        start: English (U.S.), 0x0409)
//   STRINGTABLE [LANGUAGE lang, sub]
//   BEGIN  id, "text"  ...  END
//   id VERSIONINFO
//     FILEVERSION a,b,c,d  PRODUCTVERSION a,b,c,d  FILEFLAGSMASK n  FILEFLAGS n
//     FILEOS n  FILETYPE n  FILESUBTYPE n
//   BEGIN
//     BLOCK "StringFileInfo" BEGIN BLOCK "040904B0" BEGIN VALUE "Key", "text" ... END END
//     BLOCK "VarFileInfo" BEGIN VALUE "Translation", 0x409, 1200 END
//   END
//   id DIALOG x, y, cx, cy  |  id DIALOGEX x, y, cx, cy [, help]
//     STYLE s  EXSTYLE s  CAPTION "text"  FONT size, "face" [, weight, italic, charset]
//     CLASS "name"  LANGUAGE lang, sub
//   BEGIN
//     LTEXT|RTEXT|CTEXT "text", id, x, y, cx, cy [, style [, exstyle]]
//     PUSHBUTTON|DEFPUSHBUTTON|CHECKBOX|AUTOCHECKBOX|RADIOBUTTON|AUTORADIOBUTTON|
//     GROUPBOX "text", id, x, y, cx, cy [, style [, exstyle]]
//     EDITTEXT|LISTBOX id, x, y, cx, cy [, style [, exstyle]]
//     ICON icon, id, x, y [, cx, cy [, style [, exstyle]]]
//     CONTROL "text"|image, id, class, style, x, y, cx, cy [, exstyle]
//   END
//   id BITMAP "file.bmp"    id ICON "file.ico"   (beside the script)
// Scripts are UTF-8: a string table's texts are kept as UTF-8, which the
// platform's LoadStringA turns into the machine's ANSI code page; a text
// that is not UTF-8 is refused.
// Numbers are decimal or 0x hex, with an optional L or U suffix; in a
// VALUE a number is a 16-bit word, or a 32-bit one with the L suffix.
// Expressions join numbers and names with "|" or "+", a leading "-" negates;
// in a style "NOT name" takes the bits away from the statement's default.
//   id MENU [LANGUAGE lang, sub]
//   BEGIN  POPUP "text" [, options] BEGIN  MENUITEM "text", id [, GRAYED|INACTIVE|CHECKED]
//          MENUITEM SEPARATOR  END  END
// BEGIN/END or braces. MENUEX is reserved: a script that uses it is refused.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "resource_format.h"

namespace {

struct Failure {
    std::string message;
};

struct Token {
    enum Kind { kEnd, kName, kNumber, kString, kPunct } kind = kEnd;
    std::string text;
    std::uint32_t number = 0;
    bool long_number = false;
    std::string where;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure{path + ": cannot read"};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string FolderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

class Lexer {
public:
    explicit Lexer(std::map<std::string, std::uint32_t>& defines, std::vector<std::string>& inputs)
        : defines_(defines), inputs_(inputs) {}

    void Read(const std::string& path, int depth = 0) {
        if (depth > 16) throw Failure{path + ": includes nest too deep"};
        inputs_.push_back(path);
        std::string text = ReadFile(path);
        std::size_t at = 0;
        int line = 1;
        auto where = [&] { return path + ":" + std::to_string(line); };
        while (at < text.size()) {
            char ch = text[at];
            if (ch == '\n') {
                ++line;
                ++at;
            } else if (std::isspace(static_cast<unsigned char>(ch))) {
                ++at;
            } else if (text.compare(at, 2, "//") == 0) {
                at = text.find('\n', at);
                if (at == std::string::npos) at = text.size();
            } else if (text.compare(at, 2, "/*") == 0) {
                std::size_t end = text.find("*/", at + 2);
                if (end == std::string::npos) throw Failure{where() + ": comment not closed"};
                line += static_cast<int>(std::count(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(end), '\n'));
                at = end + 2;
            } else if (ch == '#') {
                std::size_t end = text.find('\n', at);
                std::string directive = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
                Directive(directive, path, where(), depth);
                at = end == std::string::npos ? text.size() : end;
            } else if (ch == '"') {
                Token t{Token::kString, String(text, at, where()), 0, false, where()};
                tokens_.push_back(t);
            } else if (std::isdigit(static_cast<unsigned char>(ch))) {
                std::size_t end = at;
                while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
                tokens_.push_back(Number(text.substr(at, end - at), where()));
                at = end;
            } else if (std::isalpha(static_cast<unsigned char>(ch)) || ch == '_') {
                std::size_t end = at;
                while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                    ++end;
                tokens_.push_back({Token::kName, text.substr(at, end - at), 0, false, where()});
                at = end;
            } else if (std::strchr(",|+-{}()", ch) != nullptr) {
                tokens_.push_back({Token::kPunct, std::string(1, ch), 0, false, where()});
                ++at;
            } else {
                throw Failure{where() + ": unexpected character '" + std::string(1, ch) + "'"};
            }
        }
    }

    std::vector<Token>& tokens() { return tokens_; }

private:
    void Directive(const std::string& directive, const std::string& path, const std::string& where, int depth) {
        std::istringstream in(directive);
        std::string word;
        in >> word;
        if (word == "include") {
            std::string name;
            std::getline(in >> std::ws, name);
            while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
            if (name.size() < 2 || !((name.front() == '"' && name.back() == '"') || (name.front() == '<' && name.back() == '>')))
                throw Failure{where + ": #include needs \"file\""};
            // The platform's own headers: their names are built in.
            if (name.front() == '<') return;
            Read(FolderOf(path) + "/" + name.substr(1, name.size() - 2), depth + 1);
        } else if (word == "define") {
            std::string name, value;
            in >> name >> value;
            if (name.empty() || value.empty()) return;  // a guard or a flag: no value
            Token t = Number(value, where, true);
            if (t.kind == Token::kNumber) defines_[name] = t.number;
        }
    }

    static Token Number(const std::string& text, const std::string& where, bool quiet = false) {
        std::string digits = text;
        bool is_long = false;
        while (!digits.empty() && (digits.back() == 'L' || digits.back() == 'l' || digits.back() == 'U' || digits.back() == 'u')) {
            is_long = is_long || digits.back() == 'L' || digits.back() == 'l';
            digits.pop_back();
        }
        char* end = nullptr;
        unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
        if (digits.empty() || *end != '\0' || value > 0xFFFFFFFFull) {
            if (quiet) return {};
            throw Failure{where + ": not a number: " + text};
        }
        return {Token::kNumber, text, static_cast<std::uint32_t>(value), is_long, where};
    }

    static std::string String(const std::string& text, std::size_t& at, const std::string& where) {
        std::string out;
        ++at;
        while (true) {
            if (at >= text.size() || text[at] == '\n') throw Failure{where + ": string not closed"};
            char ch = text[at++];
            if (ch == '"') {
                if (at < text.size() && text[at] == '"') {  // "" is a quote
                    out += '"';
                    ++at;
                    continue;
                }
                return out;
            }
            if (ch != '\\') {
                out += ch;
                continue;
            }
            if (at >= text.size()) throw Failure{where + ": string not closed"};
            char e = text[at++];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'a': out += '\a'; break;
                case '\\': out += '\\'; break;
                case '"': out += '"'; break;
                case 'x': {
                    int value = 0, n = 0;
                    while (n < 2 && at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]))) {
                        value = value * 16 + std::stoi(std::string(1, text[at++]), nullptr, 16);
                        ++n;
                    }
                    if (n == 0) throw Failure{where + ": \\x needs hex digits"};
                    out += static_cast<char>(value);
                    break;
                }
                default:
                    if (e >= '0' && e <= '7') {
                        int value = e - '0', n = 1;
                        while (n < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7') {
                            value = value * 8 + (text[at++] - '0');
                            ++n;
                        }
                        out += static_cast<char>(value);
                    } else {
                        throw Failure{where + ": unknown escape \\" + std::string(1, e)};
                    }
            }
        }
    }

    std::map<std::string, std::uint32_t>& defines_;
    std::vector<std::string>& inputs_;
    std::vector<Token> tokens_;
};

struct Resource {
    std::uint16_t type;
    std::uint16_t language;
    std::uint32_t id;
    std::string data;
};

// A version tree node under construction.
struct VersionNode {
    std::string key;
    bool text = false;
    std::string value;
    std::vector<VersionNode> children;
};

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        auto c = static_cast<unsigned char>(text[at]);
        int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || text.size() - at <= static_cast<std::size_t>(more)) return false;
        std::uint32_t code = more == 0 ? c : c & (0x3F >> more);
        for (int i = 1; i <= more; ++i) {
            auto next = static_cast<unsigned char>(text[at + static_cast<std::size_t>(i)]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        static const std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        at += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

void Put16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }
void Put32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void Pad4(std::string& out, std::size_t base) {
    while ((out.size() - base) % 4 != 0) out += '\0';
}

// Appends a node at a 4-byte boundary of `out` counted from `base`.
void Emit(const VersionNode& node, std::string& out, std::size_t base) {
    Pad4(out, base);
    std::size_t start = out.size();
    Put16(out, 0);
    std::size_t value_length = node.text ? node.value.size() + 1 : node.value.size();
    if (value_length > 0xFFFF) throw Failure{"version value \"" + node.key + "\" too long"};
    Put16(out, static_cast<std::uint16_t>(value_length));
    Put16(out, node.text ? rsrc::kTextValue : rsrc::kBinaryValue);
    out += node.key;
    out += '\0';
    Pad4(out, base);
    out += node.value;
    if (node.text) out += '\0';
    for (const VersionNode& child : node.children) Emit(child, out, base);
    std::size_t length = out.size() - start;
    if (length > 0xFFFF) throw Failure{"version block \"" + node.key + "\" too long"};
    auto l16 = static_cast<std::uint16_t>(length);
    std::memcpy(out.data() + start, &l16, 2);
}

constexpr std::uint32_t kWsPopup = 0x80000000, kWsChild = 0x40000000, kWsVisible = 0x10000000,
                        kWsCaption = 0x00C00000, kWsBorder = 0x00800000, kWsVScroll = 0x00200000,
                        kWsSysMenu = 0x00080000, kWsGroup = 0x00020000, kWsTabStop = 0x00010000, kDsSetFont = 0x40;

// Words of the 16-bit resource compilers that change nothing here.
const std::set<std::string> kMemoryOptions = {"DISCARDABLE", "MOVEABLE", "FIXED", "PURE", "IMPURE", "PRELOAD",
                                              "LOADONCALL", "SHARED", "NONSHARED"};

class Parser {
public:
    Parser(std::vector<Token>& tokens, std::map<std::string, std::uint32_t>& defines, std::vector<std::string>& inputs)
        : tokens_(tokens), defines_(defines), inputs_(inputs) {}

    std::vector<Resource> Parse() {
        while (Peek().kind != Token::kEnd) Statement();
        return std::move(resources_);
    }

private:
    const Token& Peek(std::size_t ahead = 0) {
        static const Token end{};
        return at_ + ahead < tokens_.size() ? tokens_[at_ + ahead] : end;
    }
    Token Next() {
        Token t = Peek();
        if (t.kind == Token::kEnd) throw Failure{Where() + ": unexpected end of script"};
        ++at_;
        return t;
    }
    std::string Where() { return at_ < tokens_.size() ? tokens_[at_].where : tokens_.empty() ? "script" : tokens_.back().where; }
    bool IsWord(const Token& t, const char* word) { return t.kind == Token::kName && t.text == word; }
    bool IsPunct(const Token& t, const char* p) { return t.kind == Token::kPunct && t.text == p; }
    bool AcceptComma() {
        if (!IsPunct(Peek(), ",")) return false;
        ++at_;
        return true;
    }
    bool IsBegin(const Token& t) { return IsWord(t, "BEGIN") || IsPunct(t, "{"); }
    bool IsEnd(const Token& t) { return IsWord(t, "END") || IsPunct(t, "}"); }
    void ExpectBegin() {
        if (!IsBegin(Next())) throw Failure{tokens_[at_ - 1].where + ": BEGIN expected"};
    }

    std::uint32_t Term(bool* is_long = nullptr) {
        Token t = Next();
        if (t.kind == Token::kNumber) {
            if (is_long != nullptr) *is_long = t.long_number;
            return t.number;
        }
        if (t.kind == Token::kName) {
            auto it = defines_.find(t.text);
            if (it != defines_.end()) return it->second;
            throw Failure{t.where + ": unknown name " + t.text};
        }
        if (IsPunct(t, "-")) return 0u - Term(is_long);
        if (IsPunct(t, "(")) {
            std::uint32_t v = Expression(is_long);
            if (!IsPunct(Next(), ")")) throw Failure{t.where + ": ')' expected"};
            return v;
        }
        throw Failure{t.where + ": number expected"};
    }
    std::uint32_t Expression(bool* is_long = nullptr) {
        std::uint32_t v = Term(is_long);
        while (IsPunct(Peek(), "|") || IsPunct(Peek(), "+")) {
            bool plus = Next().text == "+";
            std::uint32_t w = Term();
            v = plus ? v + w : v | w;
        }
        return v;
    }
    std::uint16_t Language() {
        std::uint32_t primary = Expression();
        if (!AcceptComma()) throw Failure{Where() + ": LANGUAGE needs a language and a sublanguage"};
        std::uint32_t sub = Expression();
        if (primary > 0x3FF || sub > 0x3F) throw Failure{Where() + ": language out of range"};
        return static_cast<std::uint16_t>((sub << 10) | primary);
    }

    void Add(Resource r, const std::string& where) {
        for (const Resource& other : resources_)
            if (other.type == r.type && other.id == r.id && other.language == r.language)
                throw Failure{where + ": resource " + std::to_string(r.id) + " given twice in one language"};
        resources_.push_back(std::move(r));
    }

    void Statement() {
        const Token& t = Peek();
        if (IsWord(t, "LANGUAGE")) {
            ++at_;
            language_ = Language();
            return;
        }
        if (IsWord(t, "STRINGTABLE")) {
            ++at_;
            StringTable();
            return;
        }
        std::string where = t.where;
        std::uint32_t id = Term();
        Token kind = Next();
        if (IsWord(kind, "VERSIONINFO")) return VersionInfo(id, where);
        if (IsWord(kind, "DIALOG") || IsWord(kind, "DIALOGEX")) return DialogResource(id, kind.text == "DIALOGEX", where);
        if (IsWord(kind, "BITMAP")) return ImageFile(rsrc::kBitmap, id, where);
        if (IsWord(kind, "ICON")) return ImageFile(rsrc::kIcon, id, where);
        if (IsWord(kind, "MENU")) return MenuResource(id, where);
        if (IsWord(kind, "MENUEX")) throw Failure{kind.where + ": MENUEX resources are not compiled yet"};
        throw Failure{kind.where + ": unknown resource type " + kind.text};
    }

    // ---- dialogs ----

    // A style: the statement's default with the given names added, or taken
    // away after NOT.
    std::uint32_t Style(std::uint32_t value) {
        while (true) {
            if (IsWord(Peek(), "NOT")) {
                ++at_;
                value &= ~Term();
            } else {
                value |= Term();
            }
            if (!IsPunct(Peek(), "|") && !IsPunct(Peek(), "+")) return value;
            ++at_;
        }
    }
    std::int16_t Unit() {
        std::string where = Where();
        auto v = static_cast<std::int32_t>(Expression());
        if (v < -32768 || v > 32767) throw Failure{where + ": dialog unit out of range"};
        return static_cast<std::int16_t>(v);
    }
    void Comma() {
        if (!AcceptComma()) throw Failure{Where() + ": ',' expected"};
    }
    std::string Text() {
        if (Peek().kind != Token::kString) throw Failure{Where() + ": string expected"};
        std::string text;
        while (Peek().kind == Token::kString) text += Next().text;
        return text;
    }
    void Place(rsrc::ControlHeader& h) {
        h.x = Unit();
        Comma();
        h.y = Unit();
        Comma();
        h.cx = Unit();
        Comma();
        h.cy = Unit();
    }
    // [, style [, exstyle]] after a control's place, and a DIALOGEX help id.
    void Tail(rsrc::ControlHeader& h) {
        if (AcceptComma()) h.style = Style(h.style);
        if (AcceptComma()) h.ex_style = Expression();
        if (AcceptComma()) Expression();
    }

    struct ControlKind {
        const char* word;
        const char* class_name;
        std::uint32_t style;
        bool has_text;
    };

    rsrc::DialogControl Control() {
        static const ControlKind kinds[] = {
            {"LTEXT", "Static", 0x0000 | kWsGroup, true},
            {"RTEXT", "Static", 0x0002 | kWsGroup, true},
            {"CTEXT", "Static", 0x0001 | kWsGroup, true},
            {"PUSHBUTTON", "Button", 0x0000 | kWsTabStop, true},
            {"DEFPUSHBUTTON", "Button", 0x0001 | kWsTabStop, true},
            {"CHECKBOX", "Button", 0x0002 | kWsTabStop, true},
            {"AUTOCHECKBOX", "Button", 0x0003 | kWsTabStop, true},
            {"RADIOBUTTON", "Button", 0x0004, true},
            {"AUTORADIOBUTTON", "Button", 0x0009, true},
            {"GROUPBOX", "Button", 0x0007, true},
            {"EDITTEXT", "Edit", kWsBorder | kWsTabStop, false},
            {"LISTBOX", "ListBox", 0x0001 | kWsBorder | kWsVScroll, false},
        };
        Token word = Next();
        rsrc::DialogControl c{};
        c.header.style = kWsChild | kWsVisible;
        if (IsWord(word, "CONTROL")) {
            ControlText(c);
            Comma();
            c.header.id = Expression();
            Comma();
            Token kind = Next();
            if (kind.kind == Token::kString || kind.kind == Token::kName) c.class_name = kind.text;
            else throw Failure{kind.where + ": control class expected"};
            Comma();
            c.header.style = Style(c.header.style);
            Comma();
            Place(c.header);
            if (AcceptComma()) c.header.ex_style = Expression();
            if (AcceptComma()) Expression();
            return c;
        }
        if (IsWord(word, "ICON")) {
            ControlText(c);
            Comma();
            c.header.id = Expression();
            Comma();
            c.header.style |= 0x0003;  // SS_ICON
            c.class_name = "Static";
            c.header.x = Unit();
            Comma();
            c.header.y = Unit();
            if (AcceptComma()) {
                c.header.cx = Unit();
                Comma();
                c.header.cy = Unit();
                Tail(c.header);
            }
            return c;
        }
        for (const ControlKind& kind : kinds) {
            if (!IsWord(word, kind.word)) continue;
            c.class_name = kind.class_name;
            c.header.style |= kind.style;
            if (kind.has_text) {
                c.text = Text();
                Comma();
            }
            c.header.id = Expression();
            Comma();
            Place(c.header);
            Tail(c.header);
            return c;
        }
        throw Failure{word.where + ": unknown control " + word.text};
    }
    // A control's text, or the number (or name) of the image it shows.
    void ControlText(rsrc::DialogControl& c) {
        if (Peek().kind == Token::kString) c.text = Text();
        else c.header.image = Expression();
    }

    void DialogResource(std::uint32_t id, bool extended, const std::string& where) {
        while (Peek().kind == Token::kName && kMemoryOptions.count(Peek().text) != 0) ++at_;
        rsrc::Dialog d{};
        d.header.extended = extended ? 1 : 0;
        d.header.x = Unit();
        Comma();
        d.header.y = Unit();
        Comma();
        d.header.cx = Unit();
        Comma();
        d.header.cy = Unit();
        if (extended && AcceptComma()) Expression();
        std::uint16_t language = language_;
        bool styled = false;
        std::uint32_t style = kWsPopup | kWsBorder | kWsSysMenu;
        while (!IsBegin(Peek())) {
            Token option = Next();
            if (IsWord(option, "STYLE")) {
                style = Style(0);
                styled = true;
            } else if (IsWord(option, "EXSTYLE")) {
                d.header.ex_style = Expression();
            } else if (IsWord(option, "CAPTION")) {
                d.caption = Text();
                if (!styled) style |= kWsCaption;
            } else if (IsWord(option, "FONT")) {
                std::uint32_t size = Expression();
                if (size == 0 || size > 0xFFFF) throw Failure{option.where + ": font size out of range"};
                d.header.point_size = static_cast<std::uint16_t>(size);
                Comma();
                d.font = Text();
                if (AcceptComma()) d.header.weight = static_cast<std::uint16_t>(Expression());
                if (AcceptComma()) d.header.italic = Expression() != 0 ? 1 : 0;
                if (AcceptComma()) Expression();
            } else if (IsWord(option, "CLASS")) {
                d.class_name = Text();
            } else if (IsWord(option, "LANGUAGE")) {
                language = Language();
            } else if (IsWord(option, "CHARACTERISTICS") || IsWord(option, "VERSION")) {
                Expression();
            } else if (IsWord(option, "MENU")) {
                throw Failure{option.where + ": menus are not compiled yet"};
            } else {
                throw Failure{option.where + ": unknown DIALOG option " + option.text};
            }
        }
        // A font is the template's own font (DS_SETFONT).
        d.header.style = style | (d.header.point_size != 0 ? kDsSetFont : 0);
        ExpectBegin();
        while (!IsEnd(Peek())) {
            if (d.controls.size() == 0xFFFF) throw Failure{Where() + ": too many controls"};
            d.controls.push_back(Control());
        }
        Next();
        d.header.control_count = static_cast<std::uint16_t>(d.controls.size());
        Add({rsrc::kDialog, language, id, DialogBytes(d)}, where);
    }

    static std::string DialogBytes(const rsrc::Dialog& d) {
        std::string out(reinterpret_cast<const char*>(&d.header), sizeof d.header);
        for (const std::string* text : {&d.caption, &d.font, &d.class_name}) out += *text + '\0';
        for (const rsrc::DialogControl& c : d.controls) {
            Pad4(out, 0);
            out.append(reinterpret_cast<const char*>(&c.header), sizeof c.header);
            out += c.class_name + '\0';
            out += c.text + '\0';
        }
        return out;
    }

    // ---- menus ----

    // One level: MENUITEM "text", id [, GRAYED|INACTIVE|CHECKED...],
    // MENUITEM SEPARATOR, POPUP "text" [, options] BEGIN ... END.
    void MenuItems(std::string& out, int depth) {
        if (depth > 8) throw Failure{Where() + ": menus nest too deep"};
        ExpectBegin();
        std::vector<std::size_t> starts;  // where each item's flags are
        while (!IsEnd(Peek())) {
            Token word = Next();
            std::uint16_t flags = 0;
            starts.push_back(out.size());
            if (IsWord(word, "MENUITEM") && IsWord(Peek(), "SEPARATOR")) {
                ++at_;
                Put16(out, 0x0800);
                Put16(out, 0);
                out += '\0';
                continue;
            }
            bool popup = IsWord(word, "POPUP");
            if (!popup && !IsWord(word, "MENUITEM")) throw Failure{word.where + ": MENUITEM or POPUP expected"};
            std::string text = Text();
            std::uint32_t id = 0;
            if (!popup) {
                Comma();
                id = Expression();
                if (id > 0xFFFF) throw Failure{word.where + ": menu item id out of range"};
            }
            while (AcceptComma() || (Peek().kind == Token::kName && kMenuOptions.count(Peek().text) != 0)) {
                Token option = Next();
                auto known = kMenuOptions.find(option.text);
                if (known == kMenuOptions.end()) throw Failure{option.where + ": unknown menu option " + option.text};
                flags |= known->second;
            }
            if (popup) flags |= 0x0010;
            Put16(out, flags);
            if (!popup) Put16(out, static_cast<std::uint16_t>(id));
            out += text + '\0';
            if (popup) MenuItems(out, depth + 1);
        }
        ++at_;
        if (starts.empty()) throw Failure{Where() + ": a menu needs an item"};
        std::uint16_t last;
        std::memcpy(&last, out.data() + starts.back(), 2);
        last |= rsrc::kMenuLast;
        std::memcpy(out.data() + starts.back(), &last, 2);
    }

    void MenuResource(std::uint32_t id, const std::string& where) {
        while (Peek().kind == Token::kName && kMemoryOptions.count(Peek().text) != 0) ++at_;
        std::uint16_t language = language_;
        if (IsWord(Peek(), "LANGUAGE")) {
            ++at_;
            language = Language();
        }
        std::string out;
        MenuItems(out, 0);
        Add({rsrc::kMenu, language, id, out}, where);
    }

    inline static const std::map<std::string, std::uint16_t> kMenuOptions = {
        {"GRAYED", 0x0001}, {"INACTIVE", 0x0002}, {"CHECKED", 0x0008}, {"MENUBARBREAK", 0x0020},
        {"MENUBREAK", 0x0040}, {"HELP", 0x4000}};

    // ---- pictures ----

    // A bitmap or icon file beside the script that names it.
    void ImageFile(std::uint16_t type, std::uint32_t id, const std::string& where) {
        while (Peek().kind == Token::kName && kMemoryOptions.count(Peek().text) != 0) ++at_;
        if (Peek().kind != Token::kString) throw Failure{Where() + ": file name expected"};
        std::string name = Next().text;
        std::string path = FolderOf(where.substr(0, where.rfind(':'))) + "/" + name;
        std::string data = ReadFile(path);
        inputs_.push_back(path);
        if (type == rsrc::kBitmap) {
            // A bitmap file: "BM", its file header, then the bitmap itself.
            if (data.size() < 14 + 40 || data.compare(0, 2, "BM") != 0)
                throw Failure{where + ": " + name + " is not a bitmap file"};
            data.erase(0, 14);
        } else if (data.size() < 6 + 16 || data[0] != 0 || data[1] != 0 || data[2] != 1 || data[3] != 0) {
            throw Failure{where + ": " + name + " is not an icon file"};
        }
        Add({type, language_, id, data}, where);
    }

    void StringTable() {
        std::uint16_t language = language_;
        while (!IsBegin(Peek())) {
            Token option = Next();
            if (IsWord(option, "LANGUAGE")) {
                language = Language();
            } else if (IsWord(option, "CHARACTERISTICS") || IsWord(option, "VERSION")) {
                Expression();
            } else {
                throw Failure{option.where + ": BEGIN expected"};
            }
        }
        ExpectBegin();
        while (!IsEnd(Peek())) {
            std::string where = Peek().where;
            std::uint32_t id = Expression();
            if (id > 0xFFFF) throw Failure{where + ": string id above 65535"};
            AcceptComma();
            if (Peek().kind != Token::kString) throw Failure{Where() + ": string expected"};
            std::string text;
            while (Peek().kind == Token::kString) text += Next().text;
            if (!IsUtf8(text)) throw Failure{where + ": string " + std::to_string(id) + " is not UTF-8"};
            Add({rsrc::kString, language, id, text}, where);
        }
        Next();
    }

    void VersionInfo(std::uint32_t id, const std::string& where) {
        std::uint32_t fixed[13] = {0xFEEF04BD, 0x00010000};
        auto version_pair = [&](std::uint32_t& ms, std::uint32_t& ls) {
            std::uint32_t parts[4] = {};
            for (int i = 0; i < 4; ++i) {
                parts[i] = Expression();
                if (parts[i] > 0xFFFF) throw Failure{Where() + ": version part above 65535"};
                if (i < 3 && !AcceptComma()) break;
            }
            ms = parts[0] << 16 | parts[1];
            ls = parts[2] << 16 | parts[3];
        };
        while (!IsBegin(Peek())) {
            Token field = Next();
            if (IsWord(field, "FILEVERSION")) version_pair(fixed[2], fixed[3]);
            else if (IsWord(field, "PRODUCTVERSION")) version_pair(fixed[4], fixed[5]);
            else if (IsWord(field, "FILEFLAGSMASK")) fixed[6] = Expression();
            else if (IsWord(field, "FILEFLAGS")) fixed[7] = Expression();
            else if (IsWord(field, "FILEOS")) fixed[8] = Expression();
            else if (IsWord(field, "FILETYPE")) fixed[9] = Expression();
            else if (IsWord(field, "FILESUBTYPE")) fixed[10] = Expression();
            else throw Failure{field.where + ": unknown VERSIONINFO field " + field.text};
        }
        VersionNode root{"VS_VERSION_INFO", false, std::string(reinterpret_cast<const char*>(fixed), sizeof fixed), {}};
        Children(root);
        std::string tree;
        Emit(root, tree, 0);
        Add({rsrc::kVersion, language_, id, tree}, where);
    }

    // BEGIN (BLOCK "key" children | VALUE "key", values)* END
    void Children(VersionNode& parent) {
        ExpectBegin();
        while (!IsEnd(Peek())) {
            Token kind = Next();
            Token key = Next();
            if (key.kind != Token::kString) throw Failure{key.where + ": key string expected"};
            VersionNode node{key.text, false, {}, {}};
            if (IsWord(kind, "BLOCK")) {
                Children(node);
            } else if (IsWord(kind, "VALUE")) {
                while (AcceptComma()) {
                    if (Peek().kind == Token::kString) {
                        node.text = true;
                        while (Peek().kind == Token::kString) node.value += Next().text;
                        while (!node.value.empty() && node.value.back() == '\0') node.value.pop_back();
                    } else {
                        bool is_long = false;
                        std::uint32_t v = Expression(&is_long);
                        if (is_long) Put32(node.value, v);
                        else Put16(node.value, static_cast<std::uint16_t>(v));
                    }
                }
            } else {
                throw Failure{kind.where + ": BLOCK or VALUE expected"};
            }
            parent.children.push_back(std::move(node));
        }
        Next();
    }

    std::vector<Token>& tokens_;
    std::map<std::string, std::uint32_t>& defines_;
    std::vector<std::string>& inputs_;
    std::size_t at_ = 0;
    std::uint16_t language_ = 0x0409;
    std::vector<Resource> resources_;
};

const std::map<std::string, std::uint32_t> kBuiltIn = {
    {"LANG_NEUTRAL", 0x00}, {"LANG_CHINESE", 0x04}, {"LANG_DANISH", 0x06}, {"LANG_GERMAN", 0x07},
    {"LANG_ENGLISH", 0x09}, {"LANG_SPANISH", 0x0a}, {"LANG_FINNISH", 0x0b}, {"LANG_FRENCH", 0x0c},
    {"LANG_ITALIAN", 0x10}, {"LANG_JAPANESE", 0x11}, {"LANG_KOREAN", 0x12}, {"LANG_DUTCH", 0x13},
    {"LANG_NORWEGIAN", 0x14}, {"LANG_PORTUGUESE", 0x16}, {"LANG_RUSSIAN", 0x19}, {"LANG_SWEDISH", 0x1d},
    {"LANG_THAI", 0x1e}, {"SUBLANG_NEUTRAL", 0x00}, {"SUBLANG_DEFAULT", 0x01}, {"SUBLANG_SYS_DEFAULT", 0x02},
    {"SUBLANG_ENGLISH_US", 0x01}, {"SUBLANG_ENGLISH_UK", 0x02}, {"SUBLANG_GERMAN", 0x01},
    {"SUBLANG_GERMAN_SWISS", 0x02}, {"SUBLANG_FRENCH", 0x01}, {"SUBLANG_CHINESE_TRADITIONAL", 0x01},
    {"SUBLANG_CHINESE_SIMPLIFIED", 0x02}, {"SUBLANG_SPANISH", 0x01}, {"SUBLANG_SPANISH_MODERN", 0x03},
    {"SUBLANG_ITALIAN", 0x01}, {"SUBLANG_DUTCH", 0x01}, {"SUBLANG_NORWEGIAN_BOKMAL", 0x01},
    {"SUBLANG_PORTUGUESE_BRAZILIAN", 0x01}, {"SUBLANG_SWEDISH", 0x01}, {"VS_VERSION_INFO", 1},
    {"VS_FFI_FILEFLAGSMASK", 0x3F}, {"VS_FF_DEBUG", 0x1}, {"VS_FF_PRERELEASE", 0x2}, {"VOS_UNKNOWN", 0},
    {"VOS__WINDOWS32", 0x4}, {"VOS_DOS_WINDOWS32", 0x10004}, {"VOS_NT_WINDOWS32", 0x40004},
    {"VFT_UNKNOWN", 0}, {"VFT_APP", 1}, {"VFT_DLL", 2}, {"VFT_DRV", 3}, {"VFT_VXD", 5}, {"VFT2_UNKNOWN", 0},
    {"VFT2_DRV_SYSTEM", 7},
    // Window, dialog and control styles; the usual control ids.
    {"WS_OVERLAPPED", 0}, {"WS_POPUP", kWsPopup}, {"WS_CHILD", kWsChild}, {"WS_MINIMIZE", 0x20000000},
    {"WS_VISIBLE", kWsVisible}, {"WS_DISABLED", 0x08000000}, {"WS_CLIPSIBLINGS", 0x04000000},
    {"WS_CLIPCHILDREN", 0x02000000}, {"WS_MAXIMIZE", 0x01000000}, {"WS_CAPTION", kWsCaption},
    {"WS_BORDER", kWsBorder}, {"WS_DLGFRAME", 0x00400000}, {"WS_VSCROLL", kWsVScroll}, {"WS_HSCROLL", 0x00100000},
    {"WS_SYSMENU", kWsSysMenu}, {"WS_THICKFRAME", 0x00040000}, {"WS_GROUP", kWsGroup}, {"WS_TABSTOP", kWsTabStop},
    {"WS_MINIMIZEBOX", 0x00020000}, {"WS_MAXIMIZEBOX", 0x00010000}, {"WS_EX_DLGMODALFRAME", 0x1},
    {"WS_EX_TOPMOST", 0x8}, {"WS_EX_TRANSPARENT", 0x20}, {"WS_EX_TOOLWINDOW", 0x80}, {"WS_EX_CLIENTEDGE", 0x200},
    {"WS_EX_STATICEDGE", 0x20000}, {"WS_EX_APPWINDOW", 0x40000},
    {"DS_ABSALIGN", 0x1}, {"DS_SYSMODAL", 0x2}, {"DS_3DLOOK", 0x4}, {"DS_FIXEDSYS", 0x8}, {"DS_NOFAILCREATE", 0x10},
    {"DS_LOCALEDIT", 0x20}, {"DS_SETFONT", kDsSetFont}, {"DS_MODALFRAME", 0x80}, {"DS_NOIDLEMSG", 0x100},
    {"DS_SETFOREGROUND", 0x200}, {"DS_CONTROL", 0x400}, {"DS_CENTER", 0x800}, {"DS_CENTERMOUSE", 0x1000},
    {"DS_CONTEXTHELP", 0x2000}, {"DS_SHELLFONT", 0x48},
    {"TVS_HASBUTTONS", 0x1}, {"TVS_HASLINES", 0x2}, {"TVS_LINESATROOT", 0x4}, {"TVS_EDITLABELS", 0x8},
    {"TVS_DISABLEDRAGDROP", 0x10}, {"TVS_SHOWSELALWAYS", 0x20},
    {"SS_LEFT", 0x0}, {"SS_CENTER", 0x1}, {"SS_RIGHT", 0x2}, {"SS_ICON", 0x3}, {"SS_BLACKRECT", 0x4},
    {"SS_GRAYRECT", 0x5}, {"SS_WHITERECT", 0x6}, {"SS_BLACKFRAME", 0x7}, {"SS_GRAYFRAME", 0x8},
    {"SS_WHITEFRAME", 0x9}, {"SS_SIMPLE", 0xB}, {"SS_LEFTNOWORDWRAP", 0xC}, {"SS_BITMAP", 0xE},
    {"SS_ETCHEDHORZ", 0x10}, {"SS_ETCHEDVERT", 0x11}, {"SS_ETCHEDFRAME", 0x12}, {"SS_NOPREFIX", 0x80},
    {"SS_NOTIFY", 0x100}, {"SS_CENTERIMAGE", 0x200}, {"SS_REALSIZEIMAGE", 0x800}, {"SS_SUNKEN", 0x1000},
    {"BS_PUSHBUTTON", 0x0}, {"BS_DEFPUSHBUTTON", 0x1}, {"BS_CHECKBOX", 0x2}, {"BS_AUTOCHECKBOX", 0x3},
    {"BS_RADIOBUTTON", 0x4}, {"BS_3STATE", 0x5}, {"BS_AUTO3STATE", 0x6}, {"BS_GROUPBOX", 0x7},
    {"BS_AUTORADIOBUTTON", 0x9}, {"BS_OWNERDRAW", 0xB}, {"BS_LEFTTEXT", 0x20}, {"BS_ICON", 0x40},
    {"BS_BITMAP", 0x80}, {"BS_LEFT", 0x100}, {"BS_RIGHT", 0x200}, {"BS_CENTER", 0x300}, {"BS_TOP", 0x400},
    {"BS_BOTTOM", 0x800}, {"BS_VCENTER", 0xC00}, {"BS_MULTILINE", 0x2000}, {"BS_NOTIFY", 0x4000},
    {"BS_FLAT", 0x8000},
    {"ES_LEFT", 0x0}, {"ES_CENTER", 0x1}, {"ES_RIGHT", 0x2}, {"ES_MULTILINE", 0x4}, {"ES_UPPERCASE", 0x8},
    {"ES_LOWERCASE", 0x10}, {"ES_PASSWORD", 0x20}, {"ES_AUTOVSCROLL", 0x40}, {"ES_AUTOHSCROLL", 0x80},
    {"ES_NOHIDESEL", 0x100}, {"ES_OEMCONVERT", 0x400}, {"ES_READONLY", 0x800}, {"ES_WANTRETURN", 0x1000},
    {"ES_NUMBER", 0x2000},
    {"LBS_NOTIFY", 0x1}, {"LBS_SORT", 0x2}, {"LBS_NOREDRAW", 0x4}, {"LBS_MULTIPLESEL", 0x8},
    {"LBS_OWNERDRAWFIXED", 0x10}, {"LBS_OWNERDRAWVARIABLE", 0x20}, {"LBS_HASSTRINGS", 0x40},
    {"LBS_USETABSTOPS", 0x80}, {"LBS_NOINTEGRALHEIGHT", 0x100}, {"LBS_MULTICOLUMN", 0x200},
    {"LBS_WANTKEYBOARDINPUT", 0x400}, {"LBS_EXTENDEDSEL", 0x800}, {"LBS_DISABLENOSCROLL", 0x1000},
    {"LBS_NOSEL", 0x4000}, {"LBS_STANDARD", 0xA00003},
    {"PBS_SMOOTH", 0x1}, {"PBS_VERTICAL", 0x4},
    {"IDOK", 1}, {"IDCANCEL", 2}, {"IDABORT", 3}, {"IDRETRY", 4}, {"IDIGNORE", 5}, {"IDYES", 6}, {"IDNO", 7},
    {"IDHELP", 9}, {"IDC_STATIC", 0xFFFFFFFF},
    {"IDI_APPLICATION", 32512}, {"IDI_HAND", 32513}, {"IDI_QUESTION", 32514}, {"IDI_EXCLAMATION", 32515},
    {"IDI_ASTERISK", 32516}, {"IDI_WINLOGO", 32517},
};

std::string Section(std::vector<Resource> resources) {
    std::stable_sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        return a.type != b.type ? a.type < b.type : a.id < b.id;
    });
    std::string out;
    Put32(out, rsrc::kMagic);
    Put32(out, static_cast<std::uint32_t>(resources.size()));
    std::size_t data = out.size() + resources.size() * sizeof(rsrc::Entry);
    std::string bodies;
    for (const Resource& r : resources) {
        while ((data + bodies.size()) % 4 != 0) bodies += '\0';
        rsrc::Entry e{r.type, r.language, r.id, static_cast<std::uint32_t>(data + bodies.size()),
                      static_cast<std::uint32_t>(r.data.size())};
        out.append(reinterpret_cast<const char*>(&e), sizeof e);
        bodies += r.data;
    }
    out += bodies;
    if (out.size() > rsrc::kMaxSectionSize) throw Failure{"resources larger than a section may be"};
    return out;
}

std::string Source(const std::string& section, const std::string& script) {
    std::string out = "// Generated by the resource compiler from " + script + "; do not edit.\n"
                      "__asm__(\".pushsection .rsrc,\\\"\\\",@progbits\\n\"\n";
    char hex[8];
    for (std::size_t i = 0; i < section.size(); i += 16) {
        out += "        \".byte ";
        for (std::size_t j = i; j < std::min(section.size(), i + 16); ++j) {
            std::snprintf(hex, sizeof hex, "%s0x%02x", j == i ? "" : ",", static_cast<unsigned char>(section[j]));
            out += hex;
        }
        out += "\\n\"\n";
    }
    out += "        \".popsection\\n\");\n";
    return out;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw Failure{path + ": cannot write"};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: resource_compiler SCRIPT.rc OUTPUT.cpp [DEPFILE]\n");
        return 2;
    }
    try {
        std::map<std::string, std::uint32_t> defines = kBuiltIn;
        std::vector<std::string> inputs;
        Lexer lexer(defines, inputs);
        lexer.Read(argv[1]);
        Parser parser(lexer.tokens(), defines, inputs);
        WriteFile(argv[2], Source(Section(parser.Parse()), argv[1]));
        if (argc == 4) {
            std::string deps = std::string(argv[2]) + ":";
            for (const std::string& input : inputs) deps += " " + input;
            WriteFile(argv[3], deps + "\n");
        }
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return 1;
    }
    return 0;
}
