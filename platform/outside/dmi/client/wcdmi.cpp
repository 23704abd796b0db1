// WCDMI.DLL, the DMI service layer's client library (a stand-in of our own):
// every request crosses to the provider DMISP through the channel; the
// allocation and release calls never leave the process. Exported by name
// and by the ordinals of dmi_service.h.
#include <win32_module.h>

#include <string>
#include <string_view>
#include <vector>

#include "allocations.h"
#include "channel.h"
#include "dmi_service.h"
#include "wire.h"

using dmi_wire::Reader;
using dmi_wire::Value;
using dmi_wire::Writer;
using wcdmi::Builder;
using wcdmi::Kind;

// These pairs must agree with the DmiOrdinal values in dmi_service.h, because a caller that binds
// by number gets whatever entry stands here. DmiAllocationCount has no ordinal and is left out.
MODULE_ORDINALS({200, "DmiRegister"}, {201, "DmiUnregister"}, {202, "DmiGetVersion"},
                {206, "DmiListComponentsByClass"}, {209, "DmiListGroups"}, {220, "DmiGetRows"},
                {251, "DmiSetDefaultNode"}, {262, "DmiOriginateEvent"}, {332, "DmiNewString"},
                {333, "DmiFreeString"}, {358, "DmiNewValueList"}, {359, "DmiFreeValueList"},
                {365, "DmiFreeGroupList"}, {367, "DmiFreeComponentList"}, {375, "DmiFreeFileTypeList"},
                {376, "DmiNewRowRequestList"}, {377, "DmiFreeRowRequestList"}, {378, "DmiNewRowDataList"},
                {379, "DmiFreeRowDataList"}, {380, "DmiNewNodeAddress"}, {381, "DmiFreeNodeAddress"});

namespace {

// Lists a caller hands in longer than this are refused.
constexpr std::uint32_t kMaxEntries = 4096;

void SetStatus(std::uint32_t* status, std::uint32_t value) {
    if (status != nullptr) *status = value;
}

// The caller's string as text; false when it is malformed.
bool TextOf(const DmiString* string, std::string& text) {
    // Null counts as malformed here, so callers for whom a string is optional test for null before
    // they call.
    if (string == nullptr) return false;
    // A zero length is accepted even with a null text pointer; the empty literal below then keeps
    // assign from being given null.
    if (string->length > dmi_wire::kMaxText || (string->length != 0 && string->text == nullptr)) return false;
    text.assign(string->text != nullptr ? string->text : "", string->length);
    return true;
}

// Writes a presence word and then a text in both cases, so the fields after it keep their place;
// an absent string goes out as 0 and an empty text. `ok` is only ever cleared, so one flag can
// gather several calls, and the caller must test it before sending.
void OptionalText(Writer& w, const DmiString* string, bool& ok) {
    std::string text;
    w.U32(string != nullptr ? 1 : 0);
    if (string != nullptr && !TextOf(string, text)) ok = false;
    w.Text(text);
}

// A null list succeeds with no values, so null and empty lists look the same in the request. One
// bad entry fails the whole list.
bool ValuesOf(const DmiValueList* list, std::vector<Value>& values) {
    values.clear();
    if (list == nullptr) return true;
    if (list->count > kMaxEntries || (list->count != 0 && list->entries == nullptr)) return false;
    for (std::uint32_t i = 0; i < list->count; ++i) {
        const DmiValueEntry& e = list->entries[i];
        Value v{e.attribute, e.type, 0, {}};
        if (dmi_wire::IsTextType(e.type)) {
            if (!TextOf(e.value.string, v.text)) return false;
        } else {
            // The union is read by its type: eight bytes for a wide type, otherwise just the low
            // four, so whatever the caller left in the upper half does not get into the number.
            v.number = dmi_wire::IsWideType(e.type) ? e.value.integer64 : e.value.integer;
        }
        values.push_back(std::move(v));
    }
    return true;
}

// The values are all checked before the first is written, so a false return leaves the writer as
// it was.
bool WriteOptionalValues(Writer& w, const DmiValueList* list) {
    std::vector<Value> values;
    if (!ValuesOf(list, values)) return false;
    dmi_wire::WriteValues(w, values);
    return true;
}

// Sends and reads the reply's status; `reply` then reads what follows it.
std::uint32_t Exchange(const Writer& request, std::vector<std::uint8_t>& bytes, Reader& reply) {
    // A channel error is passed on unchanged, and `reply` stays as the caller made it, with
    // nothing to read. `bytes` belongs to the caller, so it is still there while the caller reads
    // on after the status.
    if (std::uint32_t error = dmi_channel::Call(request, bytes)) return error;
    reply = Reader(bytes.data(), bytes.size());
    std::uint32_t status;
    if (!reply.U32(status)) return kDmiProviderGone;
    return status;
}

// kDmiMoreData comes with entries too, so the list operations must go on to read the reply for
// both statuses.
bool IsSuccess(std::uint32_t status) { return status == kDmiOk || status == kDmiMoreData; }

// Takes every block from the caller's Builder, so the value list and its strings become part of
// the object being built and are released with it. No values gives a list with count 0 and null
// entries, not a null list.
DmiValueList* BuildValues(Builder& b, const std::vector<Value>& values) {
    auto* list = b.List<DmiValueEntry>(static_cast<std::uint32_t>(values.size()));
    if (list == nullptr) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        DmiValueEntry& e = list->entries[i];
        e.attribute = values[i].attribute;
        e.type = values[i].type;
        // A string that cannot be allocated leaves a null pointer here and marks the Builder as
        // failed, which HandReply tests before anything is handed out.
        if (dmi_wire::IsTextType(values[i].type)) e.value.string = b.String(values[i].text);
        else if (dmi_wire::IsWideType(values[i].type)) e.value.integer64 = values[i].number;
        else e.value.integer = static_cast<std::uint32_t>(values[i].number);
    }
    return list;
}

// Reads both fields even when the string is absent, or the next read would start in the wrong
// place. Null can mean absent, cut short or out of memory; HandReply tells these apart through the
// reader and the Builder.
DmiString* ReadOptionalString(Builder& b, Reader& r) {
    std::uint32_t present;
    std::string text;
    if (!r.U32(present) || !r.Text(text)) return nullptr;
    return present != 0 ? b.String(text) : nullptr;
}

// Records a newly made object for its caller, or drops it when out of memory.
template <typename T>
T* Hand(Builder& b, Kind kind, T* object, std::uint32_t* status) {
    // One failed allocation anywhere in the object is enough to refuse it. The Builder still owns
    // the blocks that did succeed and frees them when the caller's scope ends.
    if (b.failed()) {
        SetStatus(status, kDmiOutOfMemory);
        return nullptr;
    }
    b.Publish(kind, object);
    SetStatus(status, kDmiOk);
    return object;
}

// The limit comes before the allocation and bounds its size: 4096 value entries of 24 bytes make
// 98304 bytes. A count of 0 is allowed and gives a list whose entries pointer is null.
template <typename Entry>
DmiList<Entry>* New(Kind kind, std::uint32_t count, std::uint32_t* status) {
    if (count > kMaxEntries) {
        SetStatus(status, kDmiBadArgument);
        return nullptr;
    }
    Builder b;
    return Hand(b, kind, b.List<Entry>(count), status);
}

// Release looks the pointer up before it touches the memory, so null, an object already released
// or one of another kind ends as kDmiBadObject. With a null status pointer that result is lost to
// the caller.
void Free(Kind kind, void* object, std::uint32_t* status) { SetStatus(status, wcdmi::Release(kind, object)); }

// A reply read whole is handed to the caller as one released object; a
// reply cut short or one that could not be built gives the caller nothing.
template <typename List>
std::uint32_t HandReply(const Reader& r, Builder& b, Kind kind, List* list, List** reply, std::uint32_t status) {
    // A short reply is reported ahead of a failed allocation. The caller's pointer is written only
    // after Publish, so on either error it keeps its old value. The status is returned as
    // received, which lets kDmiMoreData reach the caller.
    if (!r.ok()) return kDmiProviderGone;
    if (b.failed()) return kDmiOutOfMemory;
    b.Publish(kind, list);
    *reply = list;
    return status;
}

}  // namespace

extern "C" {

// When the process itself is ending, `reserved` is not null and the channel is left alone.
WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // Unloaded while the process goes on: the provider's objects go with it.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) dmi_channel::Forget();
    return TRUE;
}

WIN32_EXPORT std::uint32_t DMI_API DmiRegister(std::uint32_t* handle) {
    if (handle == nullptr) return kDmiBadArgument;
    Writer w;
    w.U32(dmi_wire::kRegister);
    w.U32(GetCurrentProcessId());
    std::vector<std::uint8_t> bytes;
    Reader r(nullptr, 0);
    std::uint32_t status = Exchange(w, bytes, r);
    std::uint32_t given;
    if (status == kDmiOk) {
        // A success status with no handle behind it is a reply cut short; the caller's variable is
        // written only once the handle has been read.
        if (!r.U32(given)) return kDmiProviderGone;
        *handle = given;
    }
    return status;
}

WIN32_EXPORT std::uint32_t DMI_API DmiUnregister(std::uint32_t handle) {
    Writer w;
    w.U32(dmi_wire::kUnregister);
    w.U32(handle);
    std::vector<std::uint8_t> bytes;
    Reader r(nullptr, 0);
    // Nothing is read after the status, so it is the whole answer.
    return Exchange(w, bytes, r);
}

WIN32_EXPORT std::uint32_t DMI_API DmiGetVersion(std::uint32_t handle, DmiString** dmi_level,
                                                 DmiString** description, DmiFileTypeList** file_types) {
    if (dmi_level == nullptr || description == nullptr || file_types == nullptr) return kDmiBadArgument;
    Writer w;
    w.U32(dmi_wire::kGetVersion);
    w.U32(handle);
    std::vector<std::uint8_t> bytes;
    Reader r(nullptr, 0);
    std::uint32_t status = Exchange(w, bytes, r);
    // Only kDmiOk goes on from here; with any other status, kDmiMoreData included, the three
    // out-pointers are not written.
    if (status != kDmiOk) return status;
    std::string spec, text;
    std::uint32_t count;
    if (!r.Text(spec) || !r.Text(text) || !r.Count(count, 4)) return kDmiProviderGone;
    // One Builder for each result, because the caller releases the three separately: the strings
    // with DmiFreeString, the list with DmiFreeFileTypeList.
    Builder bs, bd, bf;
    DmiString* s = bs.String(spec);
    DmiString* d = bd.String(text);
    auto* f = bf.List<std::uint32_t>(count);
    // Single reads are not checked here; the test of the reader after the loop covers them all.
    for (std::uint32_t i = 0; f != nullptr && i < count; ++i) r.U32(f->entries[i]);
    if (!r.ok()) return kDmiProviderGone;
    if (bs.failed() || bd.failed() || bf.failed()) return kDmiOutOfMemory;
    // Every test comes before the first Publish, so the caller gets all three objects or none.
    // Publishing earlier would leave an object in the table that no caller knows of if a later
    // test failed.
    bs.Publish(Kind::String, s);
    bd.Publish(Kind::String, d);
    bf.Publish(Kind::FileTypeList, f);
    *dmi_level = s;
    *description = d;
    *file_types = f;
    return kDmiOk;
}

WIN32_EXPORT std::uint32_t DMI_API DmiListComponentsByClass(std::uint32_t handle, std::uint32_t request_mode,
                                                            std::uint32_t max_count, std::uint32_t get_pragma,
                                                            std::uint32_t get_description, std::uint32_t component,
                                                            DmiString* class_name, DmiValueList* keys,
                                                            DmiComponentList** reply) {
    if (reply == nullptr) return kDmiBadArgument;
    Writer w;
    bool ok = true;
    // The request is a plain run of words with the operation code first, so their order here is
    // part of the format shared with the provider.
    for (std::uint32_t v : {static_cast<std::uint32_t>(dmi_wire::kListComponents), handle, request_mode, max_count,
                            get_pragma, get_description, component})
        w.U32(v);
    OptionalText(w, class_name, ok);
    // Both arguments are checked before Exchange, so a malformed class name or key list never
    // reaches the provider.
    if (!ok || !WriteOptionalValues(w, keys)) return kDmiBadArgument;
    std::vector<std::uint8_t> bytes;
    Reader r(nullptr, 0);
    std::uint32_t status = Exchange(w, bytes, r);
    if (!IsSuccess(status)) return status;
    std::uint32_t count;
    if (!r.Count(count, 4 + 3 * 8 + 4)) return kDmiProviderGone;
    Builder b;
    auto* list = b.List<DmiComponentEntry>(count);
    for (std::uint32_t i = 0; list != nullptr && i < count; ++i) {
        DmiComponentEntry& e = list->entries[i];
        std::string name;
        r.U32(e.id);
        // After a failed read the field stays null from the zeroed entry and the loop runs on;
        // HandReply then refuses the whole list. The same holds for the optional strings below.
        if (r.Text(name)) e.name = b.String(name);
        e.pragma = ReadOptionalString(b, r);
        e.description = ReadOptionalString(b, r);
        r.U32(e.exact_match);
    }
    // The list and all its strings came from one Builder, so a single DmiFreeComponentList
    // releases them together.
    return HandReply(r, b, Kind::ComponentList, list, reply, status);
}

WIN32_EXPORT std::uint32_t DMI_API DmiListGroups(std::uint32_t handle, std::uint32_t request_mode,
                                                 std::uint32_t max_count, std::uint32_t get_pragma,
                                                 std::uint32_t get_description, std::uint32_t component,
                                                 std::uint32_t group, DmiGroupList** reply) {
    if (reply == nullptr) return kDmiBadArgument;
    Writer w;
    for (std::uint32_t v : {static_cast<std::uint32_t>(dmi_wire::kListGroups), handle, request_mode, max_count,
                            get_pragma, get_description, component, group})
        w.U32(v);
    std::vector<std::uint8_t> bytes;
    Reader r(nullptr, 0);
    std::uint32_t status = Exchange(w, bytes, r);
    // An error status leaves the caller's reply pointer unwritten, so it must not be released
    // after a failure.
    if (!IsSuccess(status)) return status;
    std::uint32_t count;
    if (!r.Count(count, 4 + 4 * 8 + 4)) return kDmiProviderGone;
    Builder b;
    auto* list = b.List<DmiGroupEntry>(count);
    for (std::uint32_t i = 0; list != nullptr && i < count; ++i) {
        DmiGroupEntry& e = list->entries[i];
        std::string name, class_name;
        r.U32(e.id);
        if (r.Text(name)) e.name = b.String(name);
        e.pragma = ReadOptionalString(b, r);
        if (r.Text(class_name)) e.class_name = b.String(class_name);
        e.description = ReadOptionalString(b, r);
        std::uint32_t keys;
        // With no keys the pointer stays null, which is how a scalar group is told apart. Two keys
        // give a nested list of count 2, taken from the same Builder and released with the groups.
        if (r.Count(keys, 4) && keys != 0) {
            e.key_attributes = b.List<std::uint32_t>(keys);
            for (std::uint32_t k = 0; e.key_attributes != nullptr && k < keys; ++k) r.U32(e.key_attributes->entries[k]);
        }
    }
    return HandReply(r, b, Kind::GroupList, list, reply, status);
}

WIN32_EXPORT std::uint32_t DMI_API DmiGetRows(std::uint32_t handle, DmiRowRequestList* request,
                                              DmiRowDataList** reply) {
    if (request == nullptr || reply == nullptr || request->count == 0 || request->count > kMaxEntries ||
        request->entries == nullptr)
        return kDmiBadArgument;
    Writer w;
    w.U32(dmi_wire::kGetRows);
    w.U32(handle);
    w.U32(request->count);
    for (std::uint32_t i = 0; i < request->count; ++i) {
        const DmiRowRequest& q = request->entries[i];
        w.U32(q.component);
        w.U32(q.group);
        w.U32(q.request_mode);
        // Returning halfway through the loop is harmless to the provider, since the request is
        // only sent once every entry has been written.
        if (!WriteOptionalValues(w, q.keys)) return kDmiBadArgument;
        const DmiAttributeIdList* ids = q.attributes;
        if (ids != nullptr && (ids->count > kMaxEntries || (ids->count != 0 && ids->entries == nullptr)))
            return kDmiBadArgument;
        // Unlike keys, a null attribute list and an empty one stay distinct: null writes 0, 0 and
        // empty writes 1, 0. Ids 3 and 7 write 1, 2, 3, 7.
        w.U32(ids != nullptr ? 1 : 0);
        w.U32(ids != nullptr ? ids->count : 0);
        for (std::uint32_t k = 0; ids != nullptr && k < ids->count; ++k) w.U32(ids->entries[k]);
    }
    std::vector<std::uint8_t> bytes;
    Reader r(nullptr, 0);
    std::uint32_t status = Exchange(w, bytes, r);
    if (!IsSuccess(status)) return status;
    std::uint32_t count;
    if (!r.Count(count, 20)) return kDmiProviderGone;
    Builder b;
    auto* list = b.List<DmiRowData>(count);
    for (std::uint32_t i = 0; list != nullptr && i < count; ++i) {
        DmiRowData& row = list->entries[i];
        std::string class_name;
        std::vector<Value> keys, values;
        r.U32(row.component);
        r.U32(row.group);
        if (r.Text(class_name)) row.class_name = b.String(class_name);
        // Each row gets its own key and value lists inside the one returned object. They must be
        // read in this order, keys first.
        if (dmi_wire::ReadValues(r, keys)) row.keys = BuildValues(b, keys);
        if (dmi_wire::ReadValues(r, values)) row.values = BuildValues(b, values);
    }
    return HandReply(r, b, Kind::RowDataList, list, reply, status);
}

// The address is tested for null only: its strings are not read, nothing is sent and no choice is
// stored.
WIN32_EXPORT std::uint32_t DMI_API DmiSetDefaultNode(DmiNodeAddress* node, std::uint32_t) {
    // Only the local node exists: any address of ours selects it.
    return node != nullptr ? kDmiOk : kDmiBadArgument;
}

WIN32_EXPORT std::uint32_t DMI_API DmiOriginateEvent(std::uint32_t component, DmiString* language,
                                                     DmiString* time_stamp, DmiRowDataList* rows) {
    if (rows == nullptr || rows->count == 0 || rows->count > kMaxEntries || rows->entries == nullptr)
        return kDmiBadArgument;
    Writer w;
    // Gathers the result of every argument check below. The request is written to its end even
    // after a bad argument, and then dropped before the exchange.
    bool ok = true;
    w.U32(dmi_wire::kOriginate);
    w.U32(component);
    w.U32(language != nullptr ? 1 : 0);
    std::string text;
    if (language != nullptr && !TextOf(language, text)) ok = false;
    w.Text(text);
    // Without this, a null time stamp would go out with the language's text behind its presence
    // word. Language "en" and no time stamp must write 1, "en", 0 and an empty text.
    text.clear();
    w.U32(time_stamp != nullptr ? 1 : 0);
    if (time_stamp != nullptr && !TextOf(time_stamp, text)) ok = false;
    w.Text(text);
    w.U32(rows->count);
    for (std::uint32_t i = 0; i < rows->count; ++i) {
        const DmiRowData& row = rows->entries[i];
        w.U32(row.component);
        w.U32(row.group);
        OptionalText(w, row.class_name, ok);
        // The `||` skips the row's values once its keys are bad; the incomplete request does no
        // harm because `ok` stops it from being sent.
        if (!WriteOptionalValues(w, row.keys) || !WriteOptionalValues(w, row.values)) ok = false;
    }
    if (!ok) return kDmiBadArgument;
    std::vector<std::uint8_t> bytes;
    Reader r(nullptr, 0);
    return Exchange(w, bytes, r);
}

WIN32_EXPORT DmiString* DMI_ALLOC DmiNewString(const char* text, std::uint32_t, std::uint32_t* status) {
    // A string_view must not be made from a null char pointer, so null is replaced by an empty
    // view here and refused just below.
    std::string_view given = text != nullptr ? std::string_view(text) : std::string_view();
    // A longer text is refused rather than cut. The limit is the one TextOf applies, so a string
    // made here passes that check when it is later used in a request, unless the caller changes
    // it.
    if (text == nullptr || given.size() > dmi_wire::kMaxText) {
        SetStatus(status, kDmiBadArgument);
        return nullptr;
    }
    Builder b;
    return Hand(b, Kind::String, b.String(given), status);
}

WIN32_EXPORT void DMI_ALLOC DmiFreeString(DmiString* string, std::uint32_t, std::uint32_t* status) {
    Free(Kind::String, string, status);
}

// The entries start zeroed, so each needs its attribute, type and value set before the list is
// sent.
WIN32_EXPORT DmiValueList* DMI_ALLOC DmiNewValueList(std::uint32_t count, std::uint32_t, std::uint32_t* status) {
    return New<DmiValueEntry>(Kind::ValueList, count, status);
}

// A list from DmiNewValueList owns at most two blocks, its head and its entries. Strings the
// caller placed in the entries are objects of their own and need DmiFreeString.
WIN32_EXPORT void DMI_ALLOC DmiFreeValueList(DmiValueList* list, std::uint32_t, std::uint32_t* status) {
    Free(Kind::ValueList, list, status);
}

// The recorded blocks include the names, the other strings and the key lists of every group, so
// pointers copied out of the entries are dead after this.
WIN32_EXPORT void DMI_ALLOC DmiFreeGroupList(DmiGroupList* list, std::uint32_t, std::uint32_t* status) {
    Free(Kind::GroupList, list, status);
}

WIN32_EXPORT void DMI_ALLOC DmiFreeComponentList(DmiComponentList* list, std::uint32_t, std::uint32_t* status) {
    Free(Kind::ComponentList, list, status);
}

WIN32_EXPORT void DMI_ALLOC DmiFreeFileTypeList(DmiFileTypeList* list, std::uint32_t, std::uint32_t* status) {
    Free(Kind::FileTypeList, list, status);
}

// An entry left zeroed already has a meaning: mode kDmiUnique, no keys and all attributes.
WIN32_EXPORT DmiRowRequestList* DMI_ALLOC DmiNewRowRequestList(std::uint32_t count, std::uint32_t,
                                                               std::uint32_t* status) {
    return New<DmiRowRequest>(Kind::RowRequestList, count, status);
}

WIN32_EXPORT void DMI_ALLOC DmiFreeRowRequestList(DmiRowRequestList* list, std::uint32_t, std::uint32_t* status) {
    Free(Kind::RowRequestList, list, status);
}

// Lists made here and lists returned by DmiGetRows share one kind, so DmiFreeRowDataList takes
// both.
WIN32_EXPORT DmiRowDataList* DMI_ALLOC DmiNewRowDataList(std::uint32_t count, std::uint32_t, std::uint32_t* status) {
    return New<DmiRowData>(Kind::RowDataList, count, status);
}

// How much is freed depends on the blocks recorded for the list: the whole tree for an answer of
// DmiGetRows, but just the head and entries for a list the caller made and filled.
WIN32_EXPORT void DMI_ALLOC DmiFreeRowDataList(DmiRowDataList* list, std::uint32_t, std::uint32_t* status) {
    Free(Kind::RowDataList, list, status);
}

WIN32_EXPORT DmiNodeAddress* DMI_ALLOC DmiNewNodeAddress(const char* rpc, const char* transport,
                                                         const char* address, std::uint32_t,
                                                         std::uint32_t* status) {
    if (rpc == nullptr || transport == nullptr || address == nullptr) {
        SetStatus(status, kDmiBadArgument);
        return nullptr;
    }
    Builder b;
    // The node and its three strings share one Builder. That makes seven blocks, one for the node
    // and two for each string, and one DmiFreeNodeAddress frees them all.
    auto* node = static_cast<DmiNodeAddress*>(b.Allocate(sizeof(DmiNodeAddress)));
    if (node != nullptr) {
        // Text beyond the limit is cut off here, where DmiNewString would refuse it.
        node->rpc = b.String(std::string_view(rpc).substr(0, dmi_wire::kMaxText));
        node->transport = b.String(std::string_view(transport).substr(0, dmi_wire::kMaxText));
        node->address = b.String(std::string_view(address).substr(0, dmi_wire::kMaxText));
    }
    // A failure in any of the three strings has marked the Builder, so a node with a missing
    // string is not handed out.
    return Hand(b, Kind::Node, node, status);
}

WIN32_EXPORT void DMI_ALLOC DmiFreeNodeAddress(DmiNodeAddress* node, std::uint32_t, std::uint32_t* status) {
    Free(Kind::Node, node, status);
}

// Counts top-level objects, not blocks: a returned list with a hundred strings inside adds one.
WIN32_EXPORT std::uint32_t DMI_ALLOC DmiAllocationCount(void) { return wcdmi::LiveCount(); }

}  // extern "C"
