// Code pages through the host's converter (every page Windows 9x and NT
// carry is one of its tables); Windows-1252 from a table of our own, since
// the host's leaves its five unassigned bytes out.
#include "code_page_text.h"

#include <iconv.h>

#include <cstdint>
#include <cstdio>
#include <map>

namespace text {

namespace {

// Windows-1252's characters from 80h to 9Fh.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// One converter per code page and thread (a converter keeps state between
// calls, so threads do not share one).
class Converters {
public:
    // The one user keeps its `Converters` thread_local, so this runs as each such thread ends.
    // Failed opens sit in the map too, and they must not reach iconv_close.
    ~Converters() {
        for (auto& [page, converter] : converters_)
            if (converter != Invalid()) ::iconv_close(converter);
    }
    // Opens a page's converter on first use and keeps the result, a failure included, so a page
    // the host lacks is tried once per thread. UTF-32LE names its byte order, so no byte order
    // mark precedes the character and one code point is exactly four bytes.
    iconv_t For(unsigned code_page) {
        auto it = converters_.find(code_page);
        if (it != converters_.end()) return it->second;
        char name[16];
        std::snprintf(name, sizeof name, "CP%u", code_page);
        return converters_[code_page] = ::iconv_open("UTF-32LE", name);
    }
    static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }

private:
    std::map<unsigned, iconv_t> converters_;
};

}  // namespace

unsigned AnsiCodePageOf(unsigned short language) {
    // The low ten bits are the primary language, the six above them the sublanguage: 0x0804 gives
    // primary 0x04 and sub 2, hence page 936.
    unsigned primary = language & 0x3FF, sub = language >> 10;
    switch (primary) {
        case 0x04:  // Chinese: simplified in the PRC and Singapore, else traditional
            return sub == 0x02 || sub == 0x04 ? 936 : 950;
        case 0x11: return 932;
        case 0x12: return 949;
        case 0x1E: return 874;
        case 0x02: case 0x19: case 0x22: case 0x23: case 0x2F: return 1251;
        case 0x05: case 0x0E: case 0x15: case 0x18: case 0x1B: case 0x1C: case 0x24: return 1250;
        case 0x1A: return sub >= 0x03 ? 1251 : 1250;  // Serbian in Cyrillic, else Latin
        case 0x08: return 1253;
        case 0x1F: return 1254;
        case 0x0D: return 1255;
        case 0x01: return 1256;
        case 0x25: case 0x26: case 0x27: return 1257;
        case 0x2A: return 1258;
        default: return kWesternPage;
    }
}

bool IsDoubleBytePage(unsigned code_page) {
    return code_page == 932 || code_page == 936 || code_page == 949 || code_page == 950;
}

bool IsLeadByte(unsigned code_page, unsigned char byte) {
    switch (code_page) {
        // The gap from A0h to DFh is deliberate: the half-width katakana there are single bytes.
        case 932: return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
        case 936:
        case 949:
        case 950: return byte >= 0x81 && byte <= 0xFE;
        default: return false;
    }
}

std::size_t CharLength(unsigned code_page, std::string_view text, std::size_t at) {
    if (at >= text.size()) return 0;
    // The trail byte's value is not checked, only that there is one. Inside the text the answer is
    // never 0, which keeps callers' loops moving.
    return at + 1 < text.size() && IsLeadByte(code_page, static_cast<unsigned char>(text[at])) ? 2 : 1;
}

// Bytes below 80h are answered before any table or converter, so 5Ch is a backslash in every page.
// U+FFFD stands for every failure: empty input, no converter, or bytes that do not make exactly
// one character.
char32_t CodePoint(unsigned code_page, std::string_view character) {
    if (character.empty()) return 0xFFFD;
    auto first = static_cast<unsigned char>(character[0]);
    if (character.size() == 1 && first < 0x80) return first;
    if (code_page == kWesternPage) {
        if (character.size() != 1) return 0xFFFD;
        // From A0h up, Windows-1252 agrees with Latin-1, so the byte is its own code point; 80h
        // takes entry 0, U+20AC.
        return first >= 0x80 && first < 0xA0 ? kHighControls[first - 0x80] : first;
    }
    thread_local Converters converters;
    iconv_t converter = converters.For(code_page);
    if (converter == Converters::Invalid()) return 0xFFFD;
    char* in = const_cast<char*>(character.data());
    std::size_t in_left = character.size();
    // Room for two code points, so that a result longer than one shows in the count below and is
    // refused.
    unsigned char out[8];
    char* to = reinterpret_cast<char*>(out);
    std::size_t to_left = sizeof out;
    std::size_t done = ::iconv(converter, &in, &in_left, &to, &to_left);
    ::iconv(converter, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    if (done == static_cast<std::size_t>(-1) || in_left != 0 || sizeof out - to_left != 4) return 0xFFFD;
    // The top byte is widened to unsigned first, as shifting an int by 24 could reach its sign
    // bit.
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24);
}

std::string Utf8Of(char32_t u) {
    std::string out;
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        // U+20AC comes here: 2, 02h and 2Ch are its bit groups, giving E2 82 AC.
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (u >> 18));
        out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
    return out;
}

std::string ToUtf8(std::string_view text, unsigned code_page) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = CharLength(code_page, text, at);
        auto c = static_cast<unsigned char>(text[at]);
        if (n == 1 && c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char32_t u = CodePoint(code_page, text.substr(at, n));
            // U+FFFD is CodePoint's failure mark, so it becomes one '?' even for a two-byte
            // character.
            out += u == 0xFFFD ? std::string("?") : Utf8Of(u);
        }
        at += n;
    }
    return out;
}

}  // namespace text
