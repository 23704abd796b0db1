// Text in a machine's ANSI code page: which code page a language has, where
// its characters begin and end (a double-byte page's lead and trail bytes),
// and the characters as Unicode. The client library, the server and the
// machine tool share it, so every view of a text reads its bytes alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

inline constexpr unsigned kWesternPage = 1252;

// The ANSI code page Windows gives a system of this language (a LANGID).
unsigned AnsiCodePageOf(unsigned short language);

// Pages whose characters are one or two bytes: Japanese, Chinese, Korean.
bool IsDoubleBytePage(unsigned code_page);

bool IsLeadByte(unsigned code_page, unsigned char byte);

// The length in bytes of the character at `at`: 2 for a lead byte with its
// trail byte, else 1 (a lead byte at the end stands alone).
std::size_t CharLength(unsigned code_page, std::string_view text, std::size_t at);

// The Unicode code point of one character (its bytes); U+FFFD when the page
// has no such character.
char32_t CodePoint(unsigned code_page, std::string_view character);

// The text in UTF-8; a character the page lacks becomes '?'.
std::string ToUtf8(std::string_view text, unsigned code_page);

// One code point in UTF-8.
std::string Utf8Of(char32_t code_point);

}  // namespace text
