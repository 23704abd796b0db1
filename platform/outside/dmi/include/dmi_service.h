// The DMI service layer, as its callers see it: the client library
// WCDMI.DLL (DMI 2.0, bound by ordinal or by name), the management entry
// DmiInvoke of DMIAPI32.DLL (DMI 1.x command blocks), and the records and
// statuses both carry. The layer itself (the provider DMISP, its database)
// is a stand-in of our own; what the callers rely on is fixed here, and
// the rest is our choice, said where it is made.
//
// Calling conventions, one per export:
// - Request operations (200-262) remove their own arguments (DMI_API).
// - Allocation and release (332-381) leave them to the caller (DMI_ALLOC):
//   they take the memory context (always 0) and report their status through
//   a u32 out-argument, which may be null. A release that gets an object the
//   library did not hand out, or one of another kind, changes nothing and
//   reports kDmiBadObject.
//
// Ownership: an object from an allocation call (332-380) belongs to the
// caller until it releases it with the matching call; its release frees
// that object alone, never what the caller put into its entries. What a
// request returns (the two strings and the list of 202, the lists of 206,
// 209, 220) is one tree per object: its release frees every string and
// list inside it, so a caller may copy its entries into a list of its own. DmiAllocationCount (by name) is the
// number of objects of this process not yet released.
#pragma once

#include <cstddef>
#include <cstdint>

#include <windows.h>

#define DMI_API WINAPI
#define DMI_ALLOC __attribute__((cdecl))

// ---- statuses -----------------------------------------------------------
// 0, 1 and 529 are what the callers rely on; the others are our numbers.
inline constexpr std::uint32_t kDmiOk = 0;
inline constexpr std::uint32_t kDmiMoreData = 1;  // success; more entries remain
inline constexpr std::uint32_t kDmiAttributeNotFound = 256;
inline constexpr std::uint32_t kDmiComponentNotFound = 258;
inline constexpr std::uint32_t kDmiGroupNotFound = 260;
inline constexpr std::uint32_t kDmiIllegalKeys = 261;
inline constexpr std::uint32_t kDmiRowNotFound = 263;
inline constexpr std::uint32_t kDmiBufferTooSmall = 512;  // a confirm buffer too small for the answer
inline constexpr std::uint32_t kDmiUnknownCommand = 514;
inline constexpr std::uint32_t kDmiIllegalHandle = 520;  // not registered
inline constexpr std::uint32_t kDmiBusy = 529;           // try again
inline constexpr std::uint32_t kDmiOutOfMemory = 530;
inline constexpr std::uint32_t kDmiBadArgument = 531;  // null pointer, short list, bad block
inline constexpr std::uint32_t kDmiNoProvider = 532;   // no provider runs on the machine
inline constexpr std::uint32_t kDmiProviderGone = 533;  // the provider ended during the request
inline constexpr std::uint32_t kDmiBadObject = 534;    // a release of something not ours
inline constexpr std::uint32_t kDmiTooLarge = 535;     // a request or answer beyond the channel
inline constexpr std::uint32_t kDmiStoreFailed = 536;  // the provider could not write or read its database

// ---- DMI data types (the value list's type field) -------------------------
inline constexpr std::uint32_t kDmiTypeCounter = 1;
inline constexpr std::uint32_t kDmiTypeGauge = 3;
inline constexpr std::uint32_t kDmiTypeInteger = 5;
inline constexpr std::uint32_t kDmiTypeDisplayString = 8;

// Request modes of the list and get operations.
inline constexpr std::uint32_t kDmiUnique = 0;  // the entry/row that matches the id or keys
inline constexpr std::uint32_t kDmiFirst = 1;   // from the first
inline constexpr std::uint32_t kDmiNext = 2;    // after the id or keys given

// ---- records (32-bit layouts) -------------------------------------------
#pragma pack(push, 1)

// A string: its length (not counting the zero the library adds after the
// text) and the text.
struct DmiString {
    std::uint32_t length;
    char* text;
};
static_assert(sizeof(DmiString) == 8 && offsetof(DmiString, text) == 4);

// A value: what `type` says (integer: u32 at 0; display string: DmiString*).
union DmiValue {
    std::uint32_t integer;
    std::uint64_t integer64;
    DmiString* string;
};
static_assert(sizeof(DmiValue) == 8);

struct DmiValueEntry {
    std::uint32_t attribute;  // 0
    std::uint32_t reserved1;  // 4
    std::uint32_t type;       // 8, a DMI data type
    std::uint32_t reserved2;  // 12
    DmiValue value;           // 16
};
static_assert(sizeof(DmiValueEntry) == 24 && offsetof(DmiValueEntry, type) == 8 &&
              offsetof(DmiValueEntry, value) == 16);

// Every list is {count, entries}; a list the library makes has `count`
// zeroed entries.
template <typename Entry>
struct DmiList {
    std::uint32_t count;
    Entry* entries;
};

using DmiValueList = DmiList<DmiValueEntry>;
static_assert(sizeof(DmiValueList) == 8 && offsetof(DmiValueList, entries) == 4);

struct DmiComponentEntry {
    std::uint32_t id;           // 0
    DmiString* name;            // 4
    DmiString* pragma;          // 8, null unless asked for
    DmiString* description;     // 12, null unless asked for
    std::uint32_t exact_match;  // 16, 1: the keys matched exactly
};
static_assert(sizeof(DmiComponentEntry) == 20 && offsetof(DmiComponentEntry, description) == 12);
using DmiComponentList = DmiList<DmiComponentEntry>;

struct DmiGroupEntry {
    std::uint32_t id;          // 0
    DmiString* name;           // 4
    DmiString* pragma;         // 8, null unless asked for
    DmiString* class_name;     // 12
    DmiString* description;    // 16, null unless asked for
    DmiList<std::uint32_t>* key_attributes;  // 20, the group's key attribute ids; null for a scalar group
};
static_assert(sizeof(DmiGroupEntry) == 24 && offsetof(DmiGroupEntry, class_name) == 12 &&
              offsetof(DmiGroupEntry, key_attributes) == 20);
using DmiGroupList = DmiList<DmiGroupEntry>;

// Attribute ids to read; a null list reads every attribute of the row.
using DmiAttributeIdList = DmiList<std::uint32_t>;
static_assert(sizeof(DmiAttributeIdList) == 8);

struct DmiRowRequest {
    std::uint32_t component;          // 0
    std::uint32_t group;              // 4
    std::uint32_t request_mode;       // 8: kDmiUnique, kDmiFirst, kDmiNext
    DmiValueList* keys;               // 12, null: no keys
    DmiAttributeIdList* attributes;   // 16, null: all
};
static_assert(sizeof(DmiRowRequest) == 20 && offsetof(DmiRowRequest, keys) == 12 &&
              offsetof(DmiRowRequest, attributes) == 16);
using DmiRowRequestList = DmiList<DmiRowRequest>;

struct DmiRowData {
    std::uint32_t component;  // 0
    std::uint32_t group;      // 4
    DmiString* class_name;    // 8, null when not known
    DmiValueList* keys;       // 12
    DmiValueList* values;     // 16
};
static_assert(sizeof(DmiRowData) == 20 && offsetof(DmiRowData, class_name) == 8 &&
              offsetof(DmiRowData, values) == 16);
using DmiRowDataList = DmiList<DmiRowData>;

// The file types the layer reads component definitions from.
inline constexpr std::uint32_t kDmiFileTypeMif = 1;
using DmiFileTypeList = DmiList<std::uint32_t>;

struct DmiNodeAddress {
    DmiString* rpc;
    DmiString* transport;
    DmiString* address;
};
static_assert(sizeof(DmiNodeAddress) == 12 && offsetof(DmiNodeAddress, address) == 8);

#pragma pack(pop)

// ---- WCDMI.DLL: ordinals and entries --------------------------------------
inline constexpr char kWcdmiLibrary[] = "WCDMI.DLL";

enum DmiOrdinal : unsigned {
    kOrdDmiRegister = 200,
    kOrdDmiUnregister = 201,
    kOrdDmiGetVersion = 202,
    kOrdDmiListComponentsByClass = 206,
    kOrdDmiListGroups = 209,
    kOrdDmiGetRows = 220,
    kOrdDmiSetDefaultNode = 251,
    kOrdDmiOriginateEvent = 262,
    kOrdDmiNewString = 332,
    kOrdDmiFreeString = 333,
    kOrdDmiNewValueList = 358,
    kOrdDmiFreeValueList = 359,
    kOrdDmiFreeGroupList = 365,
    kOrdDmiFreeComponentList = 367,
    kOrdDmiFreeFileTypeList = 375,
    kOrdDmiNewRowRequestList = 376,
    kOrdDmiFreeRowRequestList = 377,
    kOrdDmiNewRowDataList = 378,
    kOrdDmiFreeRowDataList = 379,
    kOrdDmiNewNodeAddress = 380,
    kOrdDmiFreeNodeAddress = 381,
};

extern "C" {

// Request operations (the callee removes the arguments).
typedef std::uint32_t(DMI_API* PFN_DmiRegister)(std::uint32_t* handle);
typedef std::uint32_t(DMI_API* PFN_DmiUnregister)(std::uint32_t handle);
typedef std::uint32_t(DMI_API* PFN_DmiGetVersion)(std::uint32_t handle, DmiString** dmi_level,
                                                  DmiString** description, DmiFileTypeList** file_types);
// The components that hold a group of `class_name` (null: every component),
// from `component` on as `request_mode` says; at most `max_count` (0: all).
// None matching: 0 and an empty list (kDmiUnique: kDmiComponentNotFound).
typedef std::uint32_t(DMI_API* PFN_DmiListComponentsByClass)(std::uint32_t handle, std::uint32_t request_mode,
                                                             std::uint32_t max_count, std::uint32_t get_pragma,
                                                             std::uint32_t get_description,
                                                             std::uint32_t component, DmiString* class_name,
                                                             DmiValueList* keys, DmiComponentList** reply);
typedef std::uint32_t(DMI_API* PFN_DmiListGroups)(std::uint32_t handle, std::uint32_t request_mode,
                                                  std::uint32_t max_count, std::uint32_t get_pragma,
                                                  std::uint32_t get_description, std::uint32_t component,
                                                  std::uint32_t group, DmiGroupList** reply);
// One answer row per request entry; 0 or kDmiMoreData (a kDmiFirst or
// kDmiNext read with rows after it) is success. kDmiFirst ignores the keys;
// kDmiUnique and kDmiNext need every key attribute of the group.
typedef std::uint32_t(DMI_API* PFN_DmiGetRows)(std::uint32_t handle, DmiRowRequestList* request,
                                               DmiRowDataList** reply);
typedef std::uint32_t(DMI_API* PFN_DmiSetDefaultNode)(DmiNodeAddress* node, std::uint32_t context);
// `language` and `time_stamp` may be null (the provider's language and
// clock); the rows go to the layer's consoles as one event.
typedef std::uint32_t(DMI_API* PFN_DmiOriginateEvent)(std::uint32_t component, DmiString* language,
                                                      DmiString* time_stamp, DmiRowDataList* rows);

// Allocation and release (the caller removes the arguments).
typedef DmiString*(DMI_ALLOC* PFN_DmiNewString)(const char* text, std::uint32_t context, std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeString)(DmiString* string, std::uint32_t context, std::uint32_t* status);
typedef DmiValueList*(DMI_ALLOC* PFN_DmiNewValueList)(std::uint32_t count, std::uint32_t context,
                                                      std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeValueList)(DmiValueList* list, std::uint32_t context, std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeGroupList)(DmiGroupList* list, std::uint32_t context, std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeComponentList)(DmiComponentList* list, std::uint32_t context,
                                                  std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeFileTypeList)(DmiFileTypeList* list, std::uint32_t context,
                                                 std::uint32_t* status);
typedef DmiRowRequestList*(DMI_ALLOC* PFN_DmiNewRowRequestList)(std::uint32_t count, std::uint32_t context,
                                                                std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeRowRequestList)(DmiRowRequestList* list, std::uint32_t context,
                                                   std::uint32_t* status);
typedef DmiRowDataList*(DMI_ALLOC* PFN_DmiNewRowDataList)(std::uint32_t count, std::uint32_t context,
                                                          std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeRowDataList)(DmiRowDataList* list, std::uint32_t context,
                                                std::uint32_t* status);
typedef DmiNodeAddress*(DMI_ALLOC* PFN_DmiNewNodeAddress)(const char* rpc, const char* transport,
                                                          const char* address, std::uint32_t context,
                                                          std::uint32_t* status);
typedef void(DMI_ALLOC* PFN_DmiFreeNodeAddress)(DmiNodeAddress* node, std::uint32_t context,
                                                std::uint32_t* status);

// By name only, for tests: objects of this process not yet released.
typedef std::uint32_t(DMI_ALLOC* PFN_DmiAllocationCount)(void);

}  // extern "C"

// For tests: a manual-reset event the provider sets while it serves (create
// or open it, then wait: the provider may start before or after).
inline constexpr char kDmiProviderReadyEvent[] = "DMISP ready";

// ---- DMIAPI32.DLL: the DMI 1.x management entry --------------------------
inline constexpr char kDmiApiLibrary[] = "DMIAPI32.DLL";
inline constexpr std::uint32_t kDmiLevelCheck = 0x444D4931;  // "1IMD" in memory order

inline constexpr std::uint32_t kDmiCmdRegister = 0x100;
inline constexpr std::uint32_t kDmiCmdUnregister = 0x101;
inline constexpr std::uint32_t kDmiCmdListComponents = 0x201;      // from the component at +64
inline constexpr std::uint32_t kDmiCmdListNextComponents = 0x202;  // after the component at +64

struct DmiMgmtResponse;

#pragma pack(push, 1)

// The command block. The caller fills the fields up to the request count,
// the response function and the component id; the layer writes the count,
// the status and (list commands) the resume component id before it calls
// the response function. The block and its confirm buffer must stay valid
// until then.
struct DmiMgmtCommand {
    std::uint32_t level_check;        // 0, kDmiLevelCheck
    std::uint32_t command;            // 4
    std::uint32_t length;             // 8, at least kDmiMgmtCommandMin bytes
    std::uint32_t management_handle;  // 12, from the register confirmation
    std::uint32_t command_handle;     // 16, the caller's
    std::uint32_t reserved1[2];       // 20
    std::uint32_t confirm_length;     // 28
    std::uint8_t* confirm;            // 32
    std::uint32_t request_count;      // 36, list: at most this many components (0: as many as fit)
    std::uint32_t returned_count;     // 40, written: components in the confirm buffer
    std::uint32_t status;             // 44, written: 0 done, 1 more components, else an error
    std::uint32_t reserved2[3];       // 48
    void(WINAPI* response)(DmiMgmtResponse*);  // 60
    std::uint32_t component;          // 64, list: start; written: the last component returned
};
static_assert(sizeof(DmiMgmtCommand) == 68 && offsetof(DmiMgmtCommand, confirm) == 32 &&
              offsetof(DmiMgmtCommand, returned_count) == 40 && offsetof(DmiMgmtCommand, status) == 44 &&
              offsetof(DmiMgmtCommand, response) == 60 && offsetof(DmiMgmtCommand, component) == 64);
inline constexpr std::uint32_t kDmiMgmtCommandMin = sizeof(DmiMgmtCommand);
inline constexpr std::uint32_t kDmiUnregisterCommandMin = offsetof(DmiMgmtCommand, component);

// What the response function gets (it removes its argument); valid during
// the call only.
struct DmiMgmtResponse {
    std::uint32_t level_check;  // kDmiLevelCheck
    DmiMgmtCommand* block;
    std::uint32_t status;       // as at block+44
};
static_assert(sizeof(DmiMgmtResponse) == 12 && offsetof(DmiMgmtResponse, status) == 8);

// Register confirmation (offsets from the confirm buffer's start). A counted
// string is a u32 length followed by that many characters.
struct DmiRegisterConfirm {
    std::uint32_t version_offset;      // 0, counted string: the DMI level the layer serves
    std::uint32_t description_offset;  // 4, counted string: the layer's description
    std::uint32_t management_handle;   // 8
};
static_assert(sizeof(DmiRegisterConfirm) == 12 && offsetof(DmiRegisterConfirm, management_handle) == 8);

// List confirmation: returned_count entries at the buffer's start, their
// counted strings after them.
struct DmiComponentConfirm {
    std::uint32_t id;                  // 0
    std::uint32_t reserved;            // 4
    std::uint32_t name_offset;         // 8, counted string
    std::uint32_t description_offset;  // 12, counted string
    std::uint32_t group_count;         // 16
    std::uint32_t reserved2[2];        // 20
};
static_assert(sizeof(DmiComponentConfirm) == 28 && offsetof(DmiComponentConfirm, name_offset) == 8);

#pragma pack(pop)

extern "C" {
// 0 when the block is accepted (the answer comes through its response
// function, on a thread of the layer); else the block's error, and no
// response follows.
typedef std::uint32_t(WINAPI* PFN_DmiInvoke)(DmiMgmtCommand* block);
}
