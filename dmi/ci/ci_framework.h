// The component-instrumentation framework that both instrumentation
// libraries carry: the entry points the DMI service provider calls (version
// 1.x command blocks, codes 768-774), a hidden command window on a thread of
// its own that runs the commands one at a time, and the path queries
// (DM_QueryScalar, DM_QueryTable). Each library links its attribute source:
// CiGetAttribute1x, CiGetNextAttribute1x and AttributeCounterType.
//
// Every field a block, a key list or a confirm buffer gives is checked
// against the block's length word (offset 8) and the confirm buffer's end
// (the end of its free area) before it is read or written.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct CiCommandBlock {
  std::uint32_t magic;           // 0, 444D4931h (not examined)
  std::uint32_t command;         // 4, CiCommandCode
  std::uint32_t length;          // 8, bytes of the block with its requests and key data
  std::uint32_t reserved1;       // 12
  std::uint32_t command_handle;  // 16
  std::uint32_t reserved2[3];    // 20
  std::uint8_t* confirm;         // 32
  std::uint32_t reserved3;       // 36
  std::uint32_t confirm_index;   // 40, the CiConfirmEntry to fill (768)
  std::uint32_t reserved4;       // 44
  std::uint32_t attribute_request;  // 48, offset of the CiAttributeRequest (768-771)
  std::uint32_t free_bytes;      // 52
  std::uint8_t* free_base;       // 56, the current CiConfirmEntry (772) and the free area's base
  void(WINAPI* response)(struct CiResponseHeader*);  // 60
  std::uint32_t component;       // 64
  std::uint32_t group;           // 68 (773, 774)
  std::uint32_t key_count;       // 72 (772-774)
  std::uint32_t key_list;        // 76, offset of the CiValueEntry array (772-774)
};
static_assert(sizeof(CiCommandBlock) == 80);
static_assert(offsetof(CiCommandBlock, length) == 8 && offsetof(CiCommandBlock, command_handle) == 16 &&
              offsetof(CiCommandBlock, confirm) == 32 && offsetof(CiCommandBlock, confirm_index) == 40 &&
              offsetof(CiCommandBlock, attribute_request) == 48 && offsetof(CiCommandBlock, free_bytes) == 52 &&
              offsetof(CiCommandBlock, free_base) == 56 && offsetof(CiCommandBlock, response) == 60 &&
              offsetof(CiCommandBlock, component) == 64 && offsetof(CiCommandBlock, group) == 68 &&
              offsetof(CiCommandBlock, key_count) == 72 && offsetof(CiCommandBlock, key_list) == 76);

struct CiAttributeRequest {
  std::uint32_t group;
  std::uint32_t key_count;
  std::uint32_t key_list;   // from the block start
  std::uint32_t attribute;
  std::uint32_t new_value;  // from the block start (set, reserve, release)
};
static_assert(sizeof(CiAttributeRequest) == 20 && offsetof(CiAttributeRequest, attribute) == 12 &&
              offsetof(CiAttributeRequest, new_value) == 16);

struct CiValueEntry {
  std::uint32_t attribute;
  std::uint32_t type;
  std::uint32_t data;  // offset of the value data
};
static_assert(sizeof(CiValueEntry) == 12 && offsetof(CiValueEntry, data) == 8);

struct CiConfirmEntry {
  std::uint32_t group;
  std::uint32_t attribute;
  std::uint32_t reserved;
  std::uint32_t value;  // offset of the value bytes from the confirm buffer start
};
static_assert(sizeof(CiConfirmEntry) == 16 && offsetof(CiConfirmEntry, value) == 12);

// The row commands' confirm buffer.
struct CiRowConfirm {
  std::uint32_t reserved;
  std::uint32_t value_count;  // 4, values in its value list
  std::uint32_t value_list;   // 8, offset of that CiValueEntry list
  std::uint32_t served;       // 12, values served by command 772
};
static_assert(sizeof(CiRowConfirm) == 16 && offsetof(CiRowConfirm, value_list) == 8 &&
              offsetof(CiRowConfirm, served) == 12);

struct CiResponseHeader {
  std::uint32_t magic;
  CiCommandBlock* block;
  std::uint32_t status;
};
static_assert(sizeof(CiResponseHeader) == 12 && offsetof(CiResponseHeader, status) == 8);

struct AttributeValue {
  std::uint32_t id;
  std::uint32_t type;  // DmiDataType
  const void* data;
};
static_assert(sizeof(AttributeValue) == 12 && offsetof(AttributeValue, data) == 8);

// QueryCounterList entry and QueryValueList entry.
struct QueryCounterEntry {
  std::uint32_t counter;
  std::uint32_t type;  // AttributeCounterType
  std::uint32_t name;  // offset from the list start
};
static_assert(sizeof(QueryCounterEntry) == 12);

struct QueryValueEntry {
  std::uint32_t counter;
  std::uint32_t reserved;
  std::uint32_t offset;  // in the caller's buffer
  std::uint32_t size;
};
static_assert(sizeof(QueryValueEntry) == 16 && offsetof(QueryValueEntry, size) == 12);

struct QueryValueList {
  std::uint32_t count;
  QueryValueEntry entries[1];
};

#pragma pack(pop)

inline constexpr std::uint32_t kCiMagic = 0x444D4931;

enum CiCommandCode : std::uint32_t {
  kCiGetAttribute = 768,
  kCiSetAttribute = 769,
  kCiReserveAttribute = 770,
  kCiReleaseAttribute = 771,
  kCiGetRow = 772,
  kCiGetFirstRow = 773,
  kCiGetNextRow = 774,
};

enum CiStatus : std::uint32_t {
  kCiDone = 0,
  kCiNoValue = 256,     // 768, 773; a refused set, reserve or release
  kCiNoRowValue = 266,  // 772, 774
  kCiConfirmTooSmall = 512,
  kCiUnknownCommand = 514,
  kCiCancelled = 522,
};

// The query statuses.
inline constexpr std::uint32_t kQueryBadPath = 87;
inline constexpr std::uint32_t kQueryBufferTooSmall = 234;
inline constexpr std::uint32_t kQueryUnsupportedMode = 1013;

inline constexpr std::uint32_t kCounterText = 1;
inline constexpr std::uint32_t kCounterNumber = 4;

inline constexpr UINT WM_CI_INVOKE = 1124;
inline constexpr char kCiWindowClass[] = "VrnDmiCmdWin";
inline constexpr char kCiThreadDataMutex[] = "VarnelCiThreadDataMutex";
// Keys of a counter id are 8 bits: a table has at most this many rows.
inline constexpr std::uint32_t kMaxQueryRows = 255;

// The export ordinals, the same in both libraries.
enum CiOrdinal : unsigned {
  kOrdDmQueryScalar = 1,
  kOrdDmQueryTable = 2,
  kOrdCiGetAttribute1x = 3,
  kOrdCiGetNextAttribute1x = 4,
  kOrdCiReleaseAttribute1x = 5,
  kOrdCiReserveAttribute1x = 6,
  kOrdCiSetAttribute1x = 7,
  kOrdDmiCiCancel = 8,
  kOrdDmiCiInvoke = 9,
};

// Bytes of a value's data by its type; 0 means no value. Texts (7, 8) are
// read through their length word, so `data` must point at it.
std::uint32_t AttributeValueSize(const AttributeValue* value);

extern "C" {
// The attribute source each library links in.
AttributeValue* WINAPI CiGetAttribute1x(DWORD component, DWORD group, DWORD attribute, DWORD keyCount,
                                        AttributeValue* keys);
AttributeValue* WINAPI CiGetNextAttribute1x(DWORD component, DWORD group, DWORD attribute, DWORD keyCount,
                                            AttributeValue* keys);
DWORD AttributeCounterType(DWORD group, DWORD attribute);

// The framework's exports.
DWORD WINAPI CiReleaseAttribute1x(DWORD component, DWORD group, DWORD attribute, DWORD keyCount,
                                  AttributeValue* keys, void* value);
DWORD WINAPI CiSetAttribute1x(DWORD component, DWORD group, DWORD attribute, DWORD keyCount,
                              AttributeValue* keys, void* value);
DWORD __attribute__((cdecl)) DmiCiCancel();
DWORD WINAPI DmiCiInvoke(CiCommandBlock* block);
DWORD WINAPI DM_QueryScalar(const char* path, QueryValueList* list, DWORD mode, void* buffer, DWORD* size);
DWORD WINAPI DM_QueryTable(const char* path, QueryValueList* list, DWORD mode, void* buffer, DWORD* size);
}

typedef DWORD(WINAPI* PFN_DmiCiInvoke)(CiCommandBlock* block);
typedef DWORD(__attribute__((cdecl))* PFN_DmiCiCancel)();
typedef AttributeValue*(WINAPI* PFN_CiGetAttribute1x)(DWORD, DWORD, DWORD, DWORD, AttributeValue*);
typedef DWORD(WINAPI* PFN_DmQuery)(const char*, QueryValueList*, DWORD, void*, DWORD*);

// The library's entry: the window class and the command thread (false: the
// library refuses to load), and at detach the thread's end.
bool CiProcessAttach(HINSTANCE instance);
void CiProcessDetach(bool process_ending);

// Runs one command on the caller's thread and answers its status; the
// response function is called as from the command thread.
std::uint32_t RunCiCommand(CiCommandBlock* block);

// Path parsing: DesktopManagement\Data\<component>\<group>\[,]<attribute>.
bool ParseQueryPath(const char* path, std::uint32_t& component, std::uint32_t& group, std::uint32_t& attribute);

// Taken around every call of the attribute source and the copy of its
// answer: the command thread and query callers share the source's statics.
void LockAttributeSource();
void UnlockAttributeSource();
