// "\\.\AOLAGENT": the machine's Alert on LAN agent state for the stand-in
// agent, read from the machine when asked, so a `machine change aol` shows
// at the agent's next call.
#include "aol_service.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "devices.h"
#include "host.h"
#include "machine.h"
#include "machine/aol.h"
#include "outside.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace outside {

namespace {

using namespace win32_errors;

// Hex digits hold no space or line break, so a text can't split its line, and "-" can't be
// mistaken for a digit pair. "AOL" gives 414f4c.
std::string Hex(const std::string& text) {
    if (text.empty()) return "-";
    std::string out;
    // Two digits and the terminating NUL that snprintf writes.
    char byte[3];
    // Unsigned, or on a signed char 0xC3 would widen to ffffffc3 and be cut to "ff".
    for (unsigned char c : text) {
        std::snprintf(byte, sizeof byte, "%02x", c);
        out += byte;
    }
    return out;
}

// N comes from the array, so the line has one number per element: {1, 2, 3, 4} under "heartbeat"
// gives "heartbeat 1 2 3 4".
template <std::size_t N>
std::string Numbers(const char* name, const std::array<std::uint32_t, N>& values) {
    std::string line = name;
    for (std::uint32_t v : values) line += " " + std::to_string(v);
    return line + "\n";
}

std::string StateText(const simpc::AolAgentConfig& a) {
    std::string text = "init " + std::to_string(a.initialize_error) + "\nclient";
    for (const std::string& c : a.client) text += " " + Hex(c);
    text += "\nenable " + std::string(a.global_enable ? "1" : "0") + "\n";
    text += Numbers("heartbeat", a.heartbeat) + Numbers("watchdog", a.watchdog) +
            Numbers("retransmit", a.retransmit) + Numbers("monitoring", a.monitoring);
    text += "destination " + Hex(a.destination) + " " + std::to_string(a.port) + "\n";
    for (const simpc::AolEvent& e : a.events)
        text += "event " + std::to_string(e.id) + " " + (e.enabled ? "1 " : "0 ") + (e.status ? "1 " : "0 ") +
                Hex(e.name) + "\n";
    for (const simpc::AolCapability& c : a.capabilities) {
        text += "cap " + std::to_string(c.id) + " " + (c.status ? "1 " : "0 ") + Hex(c.name) + " " +
                Hex(c.description) + "\n";
        // A sub line carries no capability id, so it has to be written before the next cap line.
        for (const simpc::AolSubCapability& s : c.sub_capabilities)
            text += "sub " + std::to_string(s.id) + " " + Hex(s.name) + " " + Hex(s.description) + "\n";
    }
    // The method goes out as it is, not as hex, so a space in it would shift the fields after it.
    for (const auto& [method, f] : a.faults)
        text += "fault " + method + " " + std::to_string(f.hresult) + " " + std::to_string(f.error) + " " +
                std::to_string(f.delay_ms) + "\n";
    return text;
}

// Returns 0 for success, else a Win32 error code; ESI holds the linear address of the request.
std::uint32_t Control(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != aol_service::kQueryState) return kErrorNotSupported;
    const simpc::AolAgentConfig* agent = simpc::FindAolAgent(vmm::host::Machine());
    // The agent's state goes with its description: without it nothing answers.
    if (agent == nullptr) return kErrorNotSupported;
    const std::string text = StateText(*agent);
    // The size counts the NUL, so the longest text is 49151 bytes. A refusal copies nothing and
    // leaves the returned count untouched.
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < text.size() + 1 || text.size() + 1 > aol_service::kMaxState)
        return kErrorInsufficientBuffer;
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), text.c_str(), text.size() + 1);
    // The count is optional for the caller and includes the NUL.
    if (p.lpcbBytesReturned != 0)
        *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = static_cast<std::uint32_t>(text.size() + 1);
    return 0;
}

// Registration hands out this block's address, so it has static storage.
vmm::DDB g_service = {vmm::Name8(aol_service::kDeviceName), 1, 0, 0, 0, Control, nullptr, nullptr, nullptr,
                      sizeof(vmm::DDB)};

}  // namespace

void RegisterAolAgentService() { vmm::devices::AddBuiltin(aol_service::kDeviceName, &g_service); }

}  // namespace outside
