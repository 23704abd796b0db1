/*
 * Gathers the board's identity from several firmware sources, caches it in one global object and
 * copies the cached values into request records. FillRecord calls Refresh, which does its work
 * only while m_identified is 0 and draws on SMBIOS, CMOS, the information table, INT 15h and
 * physical memory. Int15 hides the two platforms' call paths from the readers of the model name
 * and board revision. The ROM date has a read flag of its own, so CompareRomDate can fetch it
 * without a full Refresh. Forget restores the defaults, and the next request identifies the board
 * again.
 */
#include "sys_board.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cmos.h"
#include "firmware_calls.h"
#include "platform_version.h"
#include "quilbrax_protocol.h"
#include "sit_table.h"
#include "smbios_table.h"

using namespace quilbrax;

IMPLEMENT_DYNAMIC(CSysBoard, CObject)

namespace {

constexpr char kDefaultRomDate[9] = "01/01/80";
constexpr char kDefaultModelName[] = "Varnel Personal Computer";
// The maker's two desktop lines, as the model name built from item 7 starts.
constexpr char kFirstDesktopLine[] = "Varnel Deskline ";
constexpr char kSecondDesktopLine[] = "Varnel Officeline ";
constexpr DWORD kModelTextSegment = 0xF0000;
constexpr DWORD kRomDateAddress = 0xFFFF5;
constexpr BYTE kModelCodeIndex = 0x24;
constexpr WORD kNoSystemId = 0x2FF;

// Indexed by the top three bits of the revision byte, and the suffixes below by its low five, so 8
// and 32 entries cover every byte value.
constexpr const char* kRevisionDigits[8] = {"1", "5", "2", "6", "3", "7", "4", "8"};
constexpr const char* kRevisionSuffixes[32] = {"?",  "A",  "B",  "C",  "D",  "E",  "F",  "G",
                                               "H",  "J",  "K",  "L",  "M",  "N",  "P",  "R",
                                               "T",  "W",  "Y",  "AA", "AB", "AC", "AD", "AE",
                                               "AF", "AG", "AH", "AJ", "AK", "AL", "AM", "AN"};

constexpr HciField kFields[] = {
    HCI_FIELD(HciSystemBoardInfo, model_code),    HCI_FIELD(HciSystemBoardInfo, system_id),
    HCI_FIELD(HciSystemBoardInfo, board_revision), HCI_FIELD(HciSystemBoardInfo, table_flag),
    HCI_FIELD(HciSystemBoardInfo, rom_date),      HCI_FIELD(HciSystemBoardInfo, model_name),
    HCI_FIELD(HciSystemBoardInfo, revision_text), HCI_FIELD(HciSystemBoardInfo, maker),
};
constexpr HciRecordLayout kLayout(kFields, sizeof(HciSystemBoardInfo));

CSysBoard g_sysBoard;

std::string TrimLeft(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  return text;
}

std::string Trim(std::string text) {
  text = TrimLeft(std::move(text));
  // TrimLeft has already emptied an all-blank text; npos + 1 then wraps to 0, which is a valid
  // position to erase from.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

bool EqualsNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The decimal number at a character position of a date text; 0 past its end.
int NumberAt(const char* text, std::size_t position) {
  if (std::strlen(text) <= position) return 0;
  // atoi stops at the slash: position 3 of "03/15/99" gives 15.
  return std::atoi(text + position);
}

void CopyText(char* field, std::size_t size, const std::string& text) {
  // The zero fill and the cut at size - 1 keep the field terminated and leave no bytes of an
  // older, longer text behind.
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), text.size() < size - 1 ? text.size() : size - 1);
}

// INT 15h with AX only, on the platform's path; the answer's registers.
// 9x: the call succeeded with the carry clear; NT: the 32-bit service
// (carry clear, AH 0), else the BIOS entry (carry clear).
bool Int15(DWORD eax, Bios32CallBlock& answer) {
  // Cleared first, so that a failed 9x call or an unknown platform leaves zeros in the caller's
  // block.
  answer = {};
  if (PlatformValue() == kPlatform9x) {
    V86InterruptBlock in{}, out{};
    in.eax = eax;
    if (!CallInt15Vxd(&in, &out) || (out.eflags & kCarryFlag) != 0) return false;
    // The two paths use different register blocks, so the 9x answer is carried over register by
    // register.
    answer.eax = out.eax, answer.ebx = out.ebx, answer.ecx = out.ecx, answer.edx = out.edx;
    answer.esi = out.esi, answer.edi = out.edi;
    return true;
  }
  if (PlatformValue() == kPlatformNt) {
    Bios32CallBlock in{};
    in.eax = eax;
    return CallInt15Nt(&in, &answer) || CallBios32Nt(&in, &answer);
  }
  return false;
}

}  // namespace

CSysBoard& SysBoard() { return g_sysBoard; }

CSysBoard::CSysBoard() { Forget(); }

void CSysBoard::Forget() {
  // '~' means no model code; Refresh stores the same value when the CMOS read gives 0 or less.
  m_modelCode = '~';
  m_systemId = 0;
  m_boardRevision = 0;
  std::memset(m_revisionText, 0, sizeof m_revisionText);
  m_tableFlag = 0;
  std::memcpy(m_romDate, kDefaultRomDate, sizeof m_romDate);
  std::memset(m_modelName, 0, sizeof m_modelName);
  m_identified = 0;
  m_romDateRead = 0;
  m_maker = "";
}

int CSysBoard::Refresh() {
  if (m_identified) return 1;
  BuildModelName(m_modelName);
  CmosAccess cmos;
  const int code = cmos.Read(kModelCodeIndex);
  m_modelCode = code > 0 ? static_cast<BYTE>(code) : '~';
  WORD id = 0;
  // From here on 0 alone means no id, whether the call failed or answered 0x2FF. The SMBIOS
  // fallback below tests for it.
  if (!GetSystemId(nullptr, nullptr, &id) || id == kNoSystemId) id = 0;
  m_systemId = id;
  {
    // The structure pointers found below are valid only while this object holds the table.
    CSmbiosTable smbios;
    if (m_systemId == 0 && smbios.IsVersionAtLeast(2, 0)) TakeSystemIdFromBoard();
    if (smbios.IsVersionAtLeast(2, 0)) {
      if (const SmbiosStructure* board = smbios.FindStructure(2, 0))
        CopyText(m_revisionText, sizeof m_revisionText, TrimLeft(CSmbiosTable::GetStringAt(board, 6)));
    }
  }
  BYTE revision = 0;
  m_boardRevision = ReadBoardRevision(&revision) ? revision : 0;
  // Needs m_boardRevision from the line above, and runs only when the SMBIOS board string gave no
  // text.
  if (m_revisionText[0] == 0) BuildRevisionText();
  {
    CSitTable sit;
    BYTE item[128];
    BYTE length = sizeof item;
    // length goes in as the buffer's size and is checked afterwards, so byte 0 is tested only when
    // the item has one.
    m_tableFlag = sit.GetItem(7, item, &length) && length >= 1 && (item[0] & 0x04) ? 1 : 0;
  }
  ReadRomDate();
  // Set even when some sources gave nothing: their defaults then stand until Forget.
  m_identified = 1;
  return 1;
}

// The maker's boards name the system id in hex, with a final "H", as the
// base board's product.
void CSysBoard::TakeSystemIdFromBoard() {
  // A second object beside the one in Refresh only adds another user. A missing structure gives an
  // empty maker, which fails the test below.
  CSmbiosTable smbios;
  const std::string maker = TrimLeft(CSmbiosTable::GetStringAt(smbios.FindStructure(1, 0), 4));
  if (!EqualsNoCase(maker, "Varnel") && !EqualsNoCase(maker, "Quessar")) return;
  std::string product = Trim(CSmbiosTable::GetStringAt(smbios.FindStructure(2, 0), 5));
  for (char& ch : product) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The upper-casing above lets one test catch both cases: "0684h" becomes "0684H", then "0684",
  // and is stored as 0x0684.
  if (!product.empty() && product.back() == 'H') product.pop_back();
  // More than four digits is no 16-bit id: the id stays 0.
  if (product.empty() || product.size() > 4 || product.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    return;
  m_systemId = static_cast<WORD>(std::strtoul(product.c_str(), nullptr, 16));
}

// Takes the first source that answers: the SMBIOS system structure, table item 16, the text INT
// 15h points to, a name built from items 7 and 6, then the fixed default. Each path returns 1.
// m_maker is set only on the SMBIOS path, so it stays as it was when another source names the
// model.
int CSysBoard::BuildModelName(char name[128]) {
  std::memset(name, 0, 128);
  {
    CSmbiosTable smbios;
    if (smbios.IsPresent()) {
      if (const SmbiosStructure* system = smbios.FindStructure(1, 0)) {
        CopyText(name, 128, CSmbiosTable::GetStringAt(system, 5));
        m_maker = Trim(CSmbiosTable::GetStringAt(system, 4)).c_str();
        return 1;
      }
    }
  }
  CSitTable sit;
  BYTE length = 128;
  if (sit.GetItem(16, name, &length)) {
    name[127] = 0;
    return 1;
  }
  // Clears whatever the failed lookup may have written before the next source uses the buffer.
  std::memset(name, 0, 128);
  Bios32CallBlock answer;
  if (Int15(0xE830, answer)) {
    // The answer is an offset into segment F000h, in EDI on 9x and in ESI on NT. An offset of
    // 0xE000 is physical address 0xFE000.
    const WORD offset = static_cast<WORD>(PlatformValue() == kPlatform9x ? answer.edi : answer.esi);
    if (ReadPhysicalMemory(kModelTextSegment + offset, 128, name) == 128) {
      name[127] = 0;
      return 1;
    }
    std::memset(name, 0, 128);
  }
  BYTE flags[27];
  length = sizeof flags;
  // Thirteen bytes are the least that will do, because byte 12 picks the desktop line.
  if (!sit.GetItem(7, flags, &length) || length < 13) {
    CopyText(name, 128, kDefaultModelName);
    return 1;
  }
  std::string text = (flags[12] & 0x0F) != 0 ? kFirstDesktopLine : kSecondDesktopLine;
  WORD id = 0;
  // With id 0x260 and speed bytes 0x85, 0x00 the text gains "5" and then "133", so it ends in
  // 5133. A failed id lookup just leaves the first digit out.
  if (GetSystemId(nullptr, nullptr, &id)) text += id == 0x250 || id == 0x254 ? "4" : "5";
  BYTE speeds[23];
  length = sizeof speeds;
  if (sit.GetItem(6, speeds, &length) && length >= 2) text += std::to_string(speeds[0] | speeds[1] << 8);
  CopyText(name, 128, text);
  return 1;
}

// Writes *revision only on success; a null pointer or an unknown platform gives 0.
int CSysBoard::ReadBoardRevision(BYTE* revision) {
  if (revision == nullptr) return 0;
  if (PlatformValue() == kPlatform9x) return ReadBoardRevision9x(revision);
  if (PlatformValue() == kPlatformNt) return ReadBoardRevisionNt(revision);
  return 0;
}

int CSysBoard::ReadBoardRevision9x(BYTE* revision) {
  Bios32CallBlock answer;
  // Int15 tests only the carry on 9x, so AH is checked here as well. The revision is the low byte
  // of EBX.
  if (!Int15(0xE814, answer) || ((answer.eax >> 8) & 0xFF) != 0) return 0;
  *revision = static_cast<BYTE>(answer.ebx);
  return 1;
}

int CSysBoard::ReadBoardRevisionNt(BYTE* revision) {
  Bios32CallBlock answer;
  if (!Int15(0xE814, answer)) return 0;
  *revision = static_cast<BYTE>(answer.ebx);
  return 1;
}

int CSysBoard::BuildRevisionText() {
  // Revision 0x43 splits into 2 and 3, which select "2" and "C" and make "2C".
  std::string text = std::string(kRevisionDigits[m_boardRevision >> 5]) + kRevisionSuffixes[m_boardRevision & 0x1F];
  CopyText(m_revisionText, sizeof m_revisionText, text);
  return 1;
}

int CSysBoard::ReadRomDate() {
  if (m_romDateRead) return 1;
  CSmbiosTable smbios;
  // The SMBIOS date is preferred from version 2.1 on; the date text in the ROM itself serves when
  // there is no BIOS structure.
  const SmbiosStructure* bios = smbios.IsVersionAtLeast(2, 1) ? smbios.FindStructure(0, 0) : nullptr;
  if (bios != nullptr) {
    std::string date = CSmbiosTable::GetStringAt(bios, 8);
    // mm/dd/yyyy becomes mm/dd/yy.
    if (date.size() > 8) date = date.substr(0, 6) + date.substr(date.size() - 2);
    CopyText(m_romDate, sizeof m_romDate, date);
    m_romDateRead = 1;
    return 1;
  }
  char date[9] = {};
  // On a failed read m_romDate and its flag stay as they were, so the next call tries again.
  if (ReadPhysicalMemory(kRomDateAddress, sizeof date, date) != sizeof date) return 1;
  date[8] = 0;
  std::memcpy(m_romDate, date, sizeof m_romDate);
  const int month = NumberAt(m_romDate, 0), day = NumberAt(m_romDate, 3);
  // Text that holds no number reads as 0 and leaves the flag clear, so GetRomDate then reports no
  // date.
  if (month >= 1 && month <= 12 && day >= 1 && day <= 31) m_romDateRead = 1;
  return 1;
}

int CSysBoard::GetRomDate(char date[9]) {
  if (m_romDateRead) std::memcpy(date, m_romDate, sizeof m_romDate);
  return m_romDateRead ? 1 : 0;
}

int CSysBoard::CompareRomDate(const char* date) {
  if (!m_romDateRead) ReadRomDate();
  // A null date reads as zeros throughout, so the ROM date counts as later and the result is -1.
  if (date == nullptr) date = "";
  int rom_year = NumberAt(m_romDate, 6);
  // The ROM text has a two-digit year while the argument has four: 99 becomes 1999 and 05 becomes
  // 2005.
  rom_year += rom_year < 80 ? 2000 : 1900;
  // Ordered year, month, day, so the first pair that differs decides. ROM date 03/15/99 against
  // 01/01/2000 compares 1999 with 2000 and gives 1.
  const int pairs[3][2] = {{rom_year, NumberAt(date, 6)},
                           {NumberAt(m_romDate, 0), NumberAt(date, 0)},
                           {NumberAt(m_romDate, 3), NumberAt(date, 3)}};
  for (const auto& pair : pairs) {
    if (pair[0] < pair[1]) return 1;
    if (pair[0] > pair[1]) return -1;
  }
  return 0;
}

HciStatus CSysBoard::FillRecord(const HciRecordWindow& window) {
  Refresh();
  return HciServeFields(kLayout, window, [&](std::size_t i, std::span<uint8_t> out) {
    // Choosing by offset rather than by index keeps this switch independent of the order of
    // kFields.
    switch (kFields[i].offset) {
      case offsetof(HciSystemBoardInfo, model_code): out[0] = m_modelCode; break;
      // The field sits at odd offset 1 of the packed record, so its bytes are copied instead of
      // stored through a WORD pointer.
      case offsetof(HciSystemBoardInfo, system_id): std::memcpy(out.data(), &m_systemId, 2); break;
      case offsetof(HciSystemBoardInfo, board_revision): out[0] = m_boardRevision; break;
      case offsetof(HciSystemBoardInfo, table_flag): std::memcpy(out.data(), &m_tableFlag, 4); break;
      case offsetof(HciSystemBoardInfo, rom_date):
        // Without a valid date the field is empty, not the caller's old bytes.
        std::memset(out.data(), 0, out.size());
        GetRomDate(reinterpret_cast<char*>(out.data()));
        break;
      case offsetof(HciSystemBoardInfo, model_name): std::memcpy(out.data(), m_modelName, out.size()); break;
      case offsetof(HciSystemBoardInfo, revision_text): std::memcpy(out.data(), m_revisionText, out.size()); break;
      case offsetof(HciSystemBoardInfo, maker):
        std::memset(out.data(), 0, out.size());
        std::memcpy(out.data(), static_cast<LPCSTR>(m_maker),
                    static_cast<std::size_t>(m_maker.GetLength()) < out.size() ? m_maker.GetLength() : out.size());
        break;
    }
  });
}

HciStatus HciGetSystemBoardInfo(const HciRecordWindow& window, void*) { return SysBoard().FillRecord(window); }
