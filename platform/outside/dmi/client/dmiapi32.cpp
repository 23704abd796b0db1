// DMIAPI32.DLL, the DMI 1.x management entry of the service layer (a
// stand-in of our own): DmiInvoke checks the block, answers 0, and a thread
// of the library asks the provider, fills the confirm buffer and calls the
// block's response function.
#include <win32_module.h>

#include <cstring>
#include <string>
#include <vector>

#include "channel.h"
#include "dmi_service.h"
#include "wire.h"

namespace {

HINSTANCE g_instance = nullptr;

bool Known(std::uint32_t command) {
    return command == kDmiCmdRegister || command == kDmiCmdUnregister || command == kDmiCmdListComponents ||
           command == kDmiCmdListNextComponents;
}

// Places counted strings after the fixed part of a confirm buffer.
class Confirm {
public:
    Confirm(std::uint8_t* buffer, std::uint32_t length, std::uint32_t used)
        : buffer_(buffer), length_(length), used_(used) {}
    bool Fits(std::size_t bytes) const { return used_ <= length_ && length_ - used_ >= bytes; }
    // The offset of the counted string, or 0 when it does not fit.
    std::uint32_t Counted(const std::string& text) {
        if (!Fits(4 + text.size())) return 0;
        std::uint32_t at = used_;
        std::uint32_t n = static_cast<std::uint32_t>(text.size());
        std::memcpy(buffer_ + at, &n, 4);
        std::memcpy(buffer_ + at + 4, text.data(), text.size());
        used_ += 4 + n;
        return at;
    }
    void Word(std::uint32_t offset, std::uint32_t value) { std::memcpy(buffer_ + offset, &value, 4); }
    std::uint32_t used() const { return used_; }
    void set_used(std::uint32_t used) { used_ = used; }

private:
    std::uint8_t* buffer_;
    std::uint32_t length_;
    std::uint32_t used_;
};

std::uint32_t Ask(const dmi_wire::Writer& w, std::vector<std::uint8_t>& bytes, dmi_wire::Reader& r) {
    if (std::uint32_t error = dmi_channel::Call(w, bytes)) return error;
    r = dmi_wire::Reader(bytes.data(), bytes.size());
    std::uint32_t status;
    return r.U32(status) ? status : kDmiProviderGone;
}

std::uint32_t Register(DmiMgmtCommand& block) {
    dmi_wire::Writer w;
    w.U32(dmi_wire::kMgmtRegister);
    w.U32(GetCurrentProcessId());
    std::vector<std::uint8_t> bytes;
    dmi_wire::Reader r(nullptr, 0);
    std::uint32_t status = Ask(w, bytes, r);
    if (status != kDmiOk) return status;
    std::uint32_t handle;
    std::string version, description;
    if (!r.U32(handle) || !r.Text(version) || !r.Text(description)) return kDmiProviderGone;
    Confirm confirm(block.confirm, block.confirm_length, sizeof(DmiRegisterConfirm));
    std::uint32_t version_at = confirm.Counted(version);
    std::uint32_t description_at = confirm.Counted(description);
    if (version_at == 0 || description_at == 0) {
        // No room for the answer: the registration must not stay behind.
        dmi_wire::Writer drop;
        drop.U32(dmi_wire::kMgmtUnregister);
        drop.U32(handle);
        Ask(drop, bytes, r);
        return kDmiBufferTooSmall;
    }
    confirm.Word(0, version_at);
    confirm.Word(4, description_at);
    confirm.Word(8, handle);
    block.management_handle = handle;
    return kDmiOk;
}

std::uint32_t Unregister(DmiMgmtCommand& block) {
    dmi_wire::Writer w;
    w.U32(dmi_wire::kMgmtUnregister);
    w.U32(block.management_handle);
    std::vector<std::uint8_t> bytes;
    dmi_wire::Reader r(nullptr, 0);
    return Ask(w, bytes, r);
}

std::uint32_t List(DmiMgmtCommand& block) {
    dmi_wire::Writer w;
    w.U32(dmi_wire::kMgmtListComponents);
    w.U32(block.management_handle);
    w.U32(block.component);
    w.U32(block.command == kDmiCmdListNextComponents ? 1 : 0);
    std::vector<std::uint8_t> bytes;
    dmi_wire::Reader r(nullptr, 0);
    std::uint32_t status = Ask(w, bytes, r);
    if (status != kDmiOk) return status;
    std::uint32_t count;
    if (!r.Count(count, 16)) return kDmiProviderGone;
    struct Entry {
        std::uint32_t id, groups;
        std::string name, description;
    };
    std::vector<Entry> entries(count);
    for (Entry& e : entries)
        if (!r.U32(e.id) || !r.Text(e.name) || !r.Text(e.description) || !r.U32(e.groups)) return kDmiProviderGone;
    // As many whole entries as the buffer and the request count take.
    std::uint32_t limit = block.request_count != 0 ? block.request_count : count;
    std::uint32_t taken = 0;
    std::size_t strings = 0;
    for (; taken < count && taken < limit; ++taken) {
        std::size_t more = strings + 8 + entries[taken].name.size() + entries[taken].description.size();
        if (sizeof(DmiComponentConfirm) * (taken + 1) + more > block.confirm_length) break;
        strings = more;
    }
    if (taken == 0 && count != 0) return kDmiBufferTooSmall;
    Confirm confirm(block.confirm, block.confirm_length, sizeof(DmiComponentConfirm) * taken);
    for (std::uint32_t i = 0; i < taken; ++i) {
        DmiComponentConfirm out{};
        out.id = entries[i].id;
        out.name_offset = confirm.Counted(entries[i].name);
        out.description_offset = confirm.Counted(entries[i].description);
        out.group_count = entries[i].groups;
        std::memcpy(block.confirm + i * sizeof out, &out, sizeof out);
    }
    block.returned_count = taken;
    if (taken != 0) block.component = entries[taken - 1].id;
    return taken < count ? kDmiMoreData : kDmiOk;
}

DWORD WINAPI Answer(LPVOID parameter) {
    auto* block = static_cast<DmiMgmtCommand*>(parameter);
    std::uint32_t status = kDmiUnknownCommand;
    switch (block->command) {
        case kDmiCmdRegister: status = Register(*block); break;
        case kDmiCmdUnregister: status = Unregister(*block); break;
        case kDmiCmdListComponents:
        case kDmiCmdListNextComponents: status = List(*block); break;
    }
    block->status = status;
    DmiMgmtResponse response{kDmiLevelCheck, block, status};
    if (block->response != nullptr) block->response(&response);
    return 0;
}

// A late answer must never run in a library that was freed meanwhile: the
// first command keeps the library loaded for the life of the process.
void PinSelf() {
    static bool pinned = false;
    if (pinned || g_instance == nullptr) return;
    char path[MAX_PATH];
    if (GetModuleFileNameA(g_instance, path, sizeof path) != 0 && LoadLibraryA(path) != nullptr) pinned = true;
}

}  // namespace

extern "C" {

WIN32_EXPORT BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) g_instance = instance;
    // Unloaded while the process goes on: the provider's objects go with it.
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) dmi_channel::Forget();
    return TRUE;
}

WIN32_EXPORT std::uint32_t WINAPI DmiInvoke(DmiMgmtCommand* block) {
    if (block == nullptr || block->level_check != kDmiLevelCheck) return kDmiBadArgument;
    // An unregister block may end before the component id, which it does not use.
    if (block->length < (block->command == kDmiCmdUnregister ? kDmiUnregisterCommandMin : kDmiMgmtCommandMin))
        return kDmiBadArgument;
    if (!Known(block->command)) return kDmiUnknownCommand;
    if (block->command != kDmiCmdUnregister && (block->confirm == nullptr || block->confirm_length == 0))
        return kDmiBadArgument;
    PinSelf();
    HANDLE thread = CreateThread(nullptr, 0, Answer, block, 0, nullptr);
    if (thread == nullptr) return kDmiOutOfMemory;
    CloseHandle(thread);
    return kDmiOk;
}

}  // extern "C"
