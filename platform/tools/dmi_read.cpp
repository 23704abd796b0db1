// machine-dmi: reads one component's groups through the running DMI
// provider as a management application of the machine would (the machine
// tool's `dmi read` starts it), so that instrumented values are read live,
// and prints each group with its rows.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dmi_service.h"

namespace {

// Looks up an export and gives it the caller's function type. A name that is not found comes back
// as null, which Wcdmi::ok() tests before anything is called.
template <class F>
F Entry(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Takes the length from the caller instead of looking for a terminator, so a zero byte inside the
// text prints as \x00 and does not cut it short.
std::string Quoted(const char* text, std::uint32_t length) {
    std::string out = "\"";
    for (std::uint32_t i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Prints a list as {1="abc" 2=5}. A null list prints as {}, as an empty one does.
std::string Values(const DmiValueList* list) {
    std::string out = "{";
    for (std::uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        const DmiValueEntry& v = list->entries[i];
        if (out.size() > 1) out += ' ';
        out += std::to_string(v.attribute) + "=";
        // The type decides which member of the value is read, so it has to be tested first. Type 7
        // is read as a string too, and a null string prints as an empty one.
        if (v.type == kDmiTypeDisplayString || v.type == 7)
            out += v.value.string != nullptr ? Quoted(v.value.string->text, v.value.string->length) : "\"\"";
        else
            out += std::to_string(v.value.integer);
    }
    return out + "}";
}

// The service layer's entry points, found at run time so that the program can start and give a
// message where the library is absent. Members are initialised in the order they are declared, so
// module has to stay ahead of the pointers looked up in it.
struct Wcdmi {
    HMODULE module = LoadLibraryA(kWcdmiLibrary);
    PFN_DmiRegister reg = Entry<PFN_DmiRegister>(module, "DmiRegister");
    PFN_DmiUnregister unreg = Entry<PFN_DmiUnregister>(module, "DmiUnregister");
    PFN_DmiListComponentsByClass components =
        Entry<PFN_DmiListComponentsByClass>(module, "DmiListComponentsByClass");
    PFN_DmiListGroups groups = Entry<PFN_DmiListGroups>(module, "DmiListGroups");
    PFN_DmiGetRows rows = Entry<PFN_DmiGetRows>(module, "DmiGetRows");
    PFN_DmiNewRowRequestList new_request = Entry<PFN_DmiNewRowRequestList>(module, "DmiNewRowRequestList");
    PFN_DmiFreeRowRequestList free_request = Entry<PFN_DmiFreeRowRequestList>(module, "DmiFreeRowRequestList");
    PFN_DmiFreeRowDataList free_rows = Entry<PFN_DmiFreeRowDataList>(module, "DmiFreeRowDataList");
    PFN_DmiFreeGroupList free_groups = Entry<PFN_DmiFreeGroupList>(module, "DmiFreeGroupList");
    PFN_DmiFreeComponentList free_components = Entry<PFN_DmiFreeComponentList>(module, "DmiFreeComponentList");
    // One absent entry point is enough to refuse the library, which lets the rest of the program
    // call them without tests of its own.
    bool ok() const {
        return reg && unreg && components && groups && rows && new_request && free_request && free_rows &&
               free_groups && free_components;
    }
};

// Prints the group's rows; a DMI status.
std::uint32_t PrintRows(Wcdmi& dmi, std::uint32_t handle, std::uint32_t component, std::uint32_t group) {
    // Points into the reply held by previous, so it is valid only until that reply is freed.
    DmiValueList* keys = nullptr;
    DmiRowDataList* previous = nullptr;
    std::uint32_t status = kDmiOk;
    // A bound on the walk, should the layer never say it is done.
    for (int n = 0; n < 1000; ++n) {
        // One row is asked for at a time: the first request has no keys and uses kDmiFirst, the
        // later ones use kDmiNext with the keys of the row just printed.
        DmiRowRequestList* request = dmi.new_request(1, 0, nullptr);
        if (request == nullptr) return kDmiOutOfMemory;
        request->entries[0] = {component, group, keys != nullptr ? kDmiNext : kDmiFirst, keys, nullptr};
        DmiRowDataList* reply = nullptr;
        status = dmi.rows(handle, request, &reply);
        // The keys belong to the earlier reply and are released with it; they are detached here so
        // that freeing the request does not reach them.
        request->entries[0].keys = nullptr;
        dmi.free_request(request, 0, nullptr);
        // The earlier reply can go only now, since the request just answered used its keys. The
        // new reply takes its place and is kept for the next round.
        if (previous != nullptr) dmi.free_rows(previous, 0, nullptr);
        previous = reply;
        if ((status != kDmiOk && status != kDmiMoreData) || reply == nullptr || reply->count == 0) break;
        std::printf("    row %s\n", Values(reply->entries[0].values).c_str());
        // kDmiMoreData asks for another round; plain kDmiOk marks this row as the last.
        if (status != kDmiMoreData) break;
        keys = reply->entries[0].keys;
    }
    if (previous != nullptr) dmi.free_rows(previous, 0, nullptr);
    // Running out of rows is no failure, so a group without rows that answers kDmiRowNotFound
    // counts as read. kDmiMoreData can remain when the loop reaches its bound of 1000 rows, and
    // counts as read too.
    return status == kDmiMoreData || status == kDmiRowNotFound ? kDmiOk : status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: machine-dmi COMPONENT\n", stderr);
        return 2;
    }
    std::uint32_t component = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10));
    Wcdmi dmi;
    if (!dmi.ok()) {
        std::fprintf(stderr, "machine dmi: the DMI service layer is not installed (%lu)\n", GetLastError());
        return 1;
    }
    std::uint32_t handle = 0;
    // The handle obtained here goes into the later calls and is given back by unreg at the end,
    // also when the component is not found.
    std::uint32_t status = dmi.reg(&handle);
    if (status != kDmiOk) {
        std::fprintf(stderr, "machine dmi: the provider does not serve (%u)\n", status);
        return 1;
    }
    int code = 0;
    DmiComponentList* found = nullptr;
    // kDmiUnique with a count of 1 asks for just the component named on the command line. A good
    // status with an empty list still means that there is none.
    status = dmi.components(handle, kDmiUnique, 1, 0, 0, component, nullptr, nullptr, &found);
    if (status != kDmiOk || found == nullptr || found->count == 0) {
        std::fprintf(stderr, "machine dmi: no component %u (%u)\n", component, status);
        code = 1;
    } else {
        const DmiString* name = found->entries[0].name;
        std::printf("component %u %s\n", component, name != nullptr ? Quoted(name->text, name->length).c_str() : "\"\"");
        DmiGroupList* groups = nullptr;
        status = dmi.groups(handle, kDmiFirst, 0, 0, 0, component, 0, &groups);
        for (std::uint32_t i = 0; status == kDmiOk && groups != nullptr && i < groups->count; ++i) {
            const DmiGroupEntry& g = groups->entries[i];
            std::printf("  group %u %s class %s\n", g.id,
                        g.name != nullptr ? Quoted(g.name->text, g.name->length).c_str() : "\"\"",
                        g.class_name != nullptr ? Quoted(g.class_name->text, g.class_name->length).c_str() : "\"\"");
            // A group whose rows cannot be read is noted in the listing and turns the exit status
            // to 1, but the groups after it are still printed.
            std::uint32_t read = PrintRows(dmi, handle, component, g.id);
            if (read != kDmiOk) {
                std::printf("    rows not read (%u)\n", read);
                code = 1;
            }
        }
        // Freed after the loop, because the names and ids printed there are read straight from
        // this list.
        if (groups != nullptr) dmi.free_groups(groups, 0, nullptr);
    }
    if (found != nullptr) dmi.free_components(found, 0, nullptr);
    dmi.unreg(handle);
    std::fflush(stdout);
    return code;
}
