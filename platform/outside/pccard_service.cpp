// "\\.\VRNPCSKT": the state of one PC Card socket for the stand-ins of the
// maker's PC Card and slot libraries, read from the simulated PC when asked,
// so a change of a card shows at the next request; and the power requests
// of the PC Card library, which change the card and are logged.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "devices.h"
#include "host.h"
#include "machine.h"
#include "machine/pccard.h"
#include "pccard_service.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace outside {

namespace {

using namespace win32_errors;
using pccard_service::Answer;

// Copies at most N - 1 bytes into a field that was zeroed first, so the text always ends in a zero
// and no old bytes stay behind it. A 100-character manufacturer in its 81-byte field keeps 80
// characters and the zero.
template <std::size_t N>
void Text(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

// Expects a zeroed answer, because an empty socket returns early and leaves every card field at 0.
// What is set before that return describes the socket itself and is valid with or without a card.
void FillSocket(const simpc::PcCardSocketConfig& s, Answer& out) {
    out.served = 1;
    out.system_slot = s.system_slot;
    out.width = s.width;
    Text(out.location, s.location);
    const simpc::PcCardConfig& card = s.card;
    if (!card.present) return;
    out.card_present = 1;
    out.powered = card.powered ? 1 : 0;
    out.thermal = card.thermal;
    out.socket_type = card.socket_type;
    Text(out.manufacturer, card.manufacturer);
    Text(out.product, card.product);
    Text(out.serial, card.serial);
    Text(out.asset_tag, card.asset_tag);
    Text(out.device_data, card.device_data);
}

// Null stands both for a machine without sockets and for a number that has none. The pointer leads
// into the machine's own description, so SetPower's write through it is what the next query reads.
simpc::PcCardSocketConfig* Socket(unsigned n) {
    simpc::PcCardSockets* sockets = simpc::FindPcCardSockets(vmm::host::Machine());
    return sockets ? sockets->Socket(n) : nullptr;
}

// A missing socket or card is told in the answer byte, while the request itself still succeeds
// with 0.
std::uint8_t SetPower(const pccard_service::PowerRequest& request) {
    simpc::PcCardSocketConfig* socket = Socket(request.socket);
    if (socket == nullptr) return pccard_service::kPowerNoSocket;
    if (!socket->card.present) return pccard_service::kPowerNoCard;
    socket->card.powered = request.on != 0;
    vmm::host::Log("PC Card socket " + std::to_string(request.socket) + " powered " + (request.on ? "on" : "off") +
                   " by the PC Card library");
    return pccard_service::kPowerDone;
}

template <class In, class Out>
std::uint32_t Exchange(vmm::DIOCParams& p, const std::function<Out(const In&)>& serve) {
    // Both buffers are checked before serve runs, so a refused power request changes nothing. A
    // longer buffer is accepted, and only sizeof(In) or sizeof(Out) bytes of it are used.
    if (p.lpvInBuffer == 0 || p.cbInBuffer < sizeof(In)) return kErrorInvalidParameter;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(Out)) return kErrorInsufficientBuffer;
    In in;
    // The input is copied out before any output is written, so a caller may pass one buffer for
    // both. In and Out must be plain data, as they travel by memcpy.
    std::memcpy(&in, vmm::FromLinear<void>(p.lpvInBuffer), sizeof in);
    Out out = serve(in);
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &out, sizeof out);
    if (p.lpcbBytesReturned != 0) *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof out;
    return 0;
}

std::uint32_t Control(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode == pccard_service::kQuerySocket)
        return Exchange<pccard_service::Query, Answer>(p, [](const pccard_service::Query& q) {
            // Zeroed at the start, so an unknown socket goes back with served 0 and no leftover
            // stack bytes reach the caller.
            Answer answer{};
            if (const simpc::PcCardSocketConfig* socket = Socket(q.socket)) FillSocket(*socket, answer);
            return answer;
        });
    if (p.dwIoControlCode == pccard_service::kSetPower)
        return Exchange<pccard_service::PowerRequest, std::uint8_t>(p, SetPower);
    return kErrorNotSupported;
}

vmm::DDB g_service = {vmm::Name8(pccard_service::kDeviceName), 1, 0, 0, 0, Control, nullptr, nullptr, nullptr,
                      sizeof(vmm::DDB)};

}  // namespace

void RegisterPcCardService() { vmm::devices::AddBuiltin(pccard_service::kDeviceName, &g_service); }

}  // namespace outside
