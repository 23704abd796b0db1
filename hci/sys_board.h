// The system board: model code and system id, board revision, model name,
// system maker and system ROM date, identified once per process. It serves
// request class 16, and its ROM date gates the NT BIOS-entry calls.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "field_handler.h"
#include "mfc_object.h"
#include "mfc_string.h"

#pragma pack(push, 1)
struct HciSystemBoardInfo {
  uint8_t model_code;      // CMOS 24h, "~" when 0
  uint16_t system_id;
  uint8_t board_revision;
  uint32_t table_flag;     // bit 2 of information table item 7's data byte 0
  char rom_date[9];        // mm/dd/yy
  char model_name[128];
  char revision_text[8];
  char maker[80];
};
#pragma pack(pop)
static_assert(sizeof(HciSystemBoardInfo) == 233);
static_assert(offsetof(HciSystemBoardInfo, system_id) == 1);
static_assert(offsetof(HciSystemBoardInfo, board_revision) == 3);
static_assert(offsetof(HciSystemBoardInfo, table_flag) == 4);
static_assert(offsetof(HciSystemBoardInfo, rom_date) == 8);
static_assert(offsetof(HciSystemBoardInfo, model_name) == 17);
static_assert(offsetof(HciSystemBoardInfo, revision_text) == 145);
static_assert(offsetof(HciSystemBoardInfo, maker) == 153);

class CSysBoard : public CObject {
  DECLARE_DYNAMIC(CSysBoard)

 public:
  CSysBoard();

  int Refresh();
  HciStatus FillRecord(const HciRecordWindow& window);
  int BuildModelName(char name[128]);
  int ReadBoardRevision(BYTE* revision);
  int BuildRevisionText();
  int ReadRomDate();
  // The ROM date read flag; the bytes are copied only when it is set.
  int GetRomDate(char date[9]);
  // 1 when the ROM date is earlier than `date` (mm/dd/yyyy), 0 when equal,
  // -1 when later.
  int CompareRomDate(const char* date);

  // Forgets what was identified (the main driver changed).
  void Forget();

 private:
  int ReadBoardRevision9x(BYTE* revision);
  int ReadBoardRevisionNt(BYTE* revision);
  void TakeSystemIdFromBoard();

  BYTE m_modelCode;
  WORD m_systemId;
  BYTE m_boardRevision;
  char m_revisionText[8];
  DWORD m_tableFlag;
  char m_romDate[9];
  char m_modelName[128];
  DWORD m_identified;
  DWORD m_romDateRead;
  CString m_maker;
};

// The library's one system board object.
CSysBoard& SysBoard();

HciStatus HciGetSystemBoardInfo(const HciRecordWindow& window, void* key);
