/*
 * Keeps the registered Card Services clients and calls them back as cards come and go, and reads
 * tuples out of a card's CIS for them. At Sys_Critical_Init the state is reset, each socket's card
 * presence is recorded and a change listener is added; later changes are compared with that record
 * before Tell passes them on. CardServices dispatches the requests: registration queues the new
 * client's first callbacks through kernel::Run, while tuple requests need a registered handle. The
 * position in a CIS lives in the client's argument block, not here.
 */
#include "pccard.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices.h"
#include "host.h"
#include "kernel.h"
#include "machine.h"
#include "machine/pccard.h"
#include "vmm.h"

namespace vmm {

namespace {

constexpr std::uint16_t kRevision = 0x0100;
constexpr std::uint16_t kLevel = 0x0210;
constexpr std::uint32_t kFirstHandle = 0x0100;
constexpr unsigned kSocketServicesUpdated = simpc::PcCardDevice::kSocketServicesUpdated;

struct Client {
    std::uint32_t handle;
    CsCallback callback;
    std::uint16_t event_mask;
    std::uint32_t client_data[2];
};

struct State {
    std::vector<Client> clients;
    std::uint32_t next_handle = kFirstHandle;
    std::vector<bool> inserted;  // per socket, as the clients were told
    bool listening = false;
};

State& S() {
    static State state;
    return state;
}

// Looked up afresh for each use; null stands for a machine without sockets, which the users below
// must check.
simpc::PcCardSockets* Sockets() { return simpc::FindPcCardSockets(host::Machine()); }

bool Holds(const simpc::PcCardSocketConfig& socket) { return socket.card.present && socket.card.powered; }

// Tells every client that asked for it, the list as it is when the event
// is sent (a callback may deregister).
void Tell(std::uint16_t event, std::uint16_t socket) {
    // The loop runs over a copy, so erasing a client in a callback cannot disturb it. A client
    // removed by an earlier callback still gets this event.
    for (Client client : std::vector(S().clients)) {
        // The mask governs insertion and removal alone; CSE_SS_UPDATED reaches clients whatever
        // they asked for.
        if ((event == CSE_CARD_INSERTION || event == CSE_CARD_REMOVAL) && !(client.event_mask & CS_EVENT_CARD_DETECT))
            continue;
        client.callback(event, socket, client.handle, nullptr, client.client_data);
    }
}

void SocketChanged(unsigned socket) {
    kernel::Run([socket] {
        simpc::PcCardSockets* sockets = Sockets();
        if (sockets == nullptr) return;
        if (socket == kSocketServicesUpdated) {
            Tell(CSE_SS_UPDATED, 0);
            return;
        }
        const simpc::PcCardSocketConfig* s = sockets->Socket(socket);
        if (s == nullptr || socket >= S().inserted.size()) return;
        // Card detection follows the card, not its power: a card powered
        // off through the configuration manager stays in its socket.
        const bool present = s->card.present;
        // A change that leaves presence as it was, such as power going off, tells nobody. The
        // record is updated before the callbacks, so a repeated notice is dropped.
        if (present == S().inserted[socket]) return;
        S().inserted[socket] = present;
        Tell(present ? CSE_CARD_INSERTION : CSE_CARD_REMOVAL, static_cast<std::uint16_t>(socket));
    });
}

void BootStep(std::uint32_t message) {
    if (message != Sys_Critical_Init) return;
    // A new boot forgets the old clients and restarts the handles. The presence record is filled
    // before the listener is added, because SocketChanged ignores a socket that has no entry in
    // it.
    S() = State{};
    simpc::PcCardSockets* sockets = Sockets();
    if (sockets == nullptr) return;
    for (const auto& socket : sockets->Sockets()) S().inserted.push_back(socket.card.present);
    sockets->AddChangeListener(SocketChanged);
}

// The initializer runs for its side effect: BootStep is added during static initialization, and
// the comma expression yields true.
const bool g_registered = (devices::AddBootStep(BootStep), true);

CS_RESULT Register(std::uint32_t* handle, void* pointer, std::uint16_t length, void* args) {
    if (handle == nullptr || pointer == nullptr || args == nullptr) return CS_BAD_ARGS;
    if (length < sizeof(CsRegisterClientArgs)) return CS_BAD_ARG_LENGTH;
    CsRegisterClientArgs a;
    // The caller's block is packed and of unknown alignment, so it is copied out instead of being
    // read in place.
    std::memcpy(&a, args, sizeof a);
    // Handles count up and are not reused before the next boot: the first client gets 0100h, the
    // next 0101h, even if the first has left.
    Client client{S().next_handle++, reinterpret_cast<CsCallback>(pointer), a.event_mask, {a.client_data[0], a.client_data[1]}};
    S().clients.push_back(client);
    *handle = client.handle;
    // As Card Services does after a registration: the cards already in,
    // the client's information, then registration complete.
    kernel::Run([client] {
        simpc::PcCardSockets* sockets = Sockets();
        // Unlike SocketChanged, this asks for power as well as presence, so a card powered off at
        // registration is not announced.
        for (unsigned n = 0; sockets != nullptr && n < sockets->Sockets().size(); ++n)
            if (Holds(*sockets->Socket(n)) && (client.event_mask & CS_EVENT_CARD_DETECT))
                client.callback(CSE_CARD_INSERTION, static_cast<std::uint16_t>(n), client.handle, nullptr,
                                client.client_data);
        CsClientInfo info{};
        // The client learns the room it has from max_length. Its answer is logged only if it
        // returns CS_SUCCESS; registration completes either way.
        info.max_length = sizeof info;
        if (client.callback(CSE_CLIENT_INFO, 0, client.handle, &info, client.client_data) == CS_SUCCESS) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "Card Services: client %04X: length %u of %u, attributes %04Xh, revision %04Xh, level %04Xh, "
                          "date %04Xh",
                          client.handle, info.info_length, info.max_length, info.attributes, info.revision, info.level,
                          info.revision_date);
            host::Log(line);
        }
        client.callback(CSE_REGISTRATION_COMPLETE, 0, client.handle, nullptr, client.client_data);
    });
    return CS_SUCCESS;
}

CS_RESULT Deregister(std::uint32_t* handle) {
    if (handle == nullptr) return CS_BAD_HANDLE;
    auto& clients = S().clients;
    for (auto it = clients.begin(); it != clients.end(); ++it) {
        if (it->handle != *handle) continue;
        clients.erase(it);
        return CS_SUCCESS;
    }
    return CS_BAD_HANDLE;
}

bool Registered(const std::uint32_t* handle) {
    if (handle == nullptr) return false;
    for (const Client& c : S().clients)
        if (c.handle == *handle) return true;
    return false;
}

// The card's CIS, or the reason there is none.
CS_RESULT CardCis(std::uint16_t socket, std::vector<std::uint8_t>& cis) {
    simpc::PcCardSockets* sockets = Sockets();
    const simpc::PcCardSocketConfig* s = sockets == nullptr ? nullptr : sockets->Socket(socket);
    if (s == nullptr) return CS_BAD_SOCKET;
    if (!Holds(*s)) return CS_NO_CARD;
    cis = simpc::CardInformation(s->card);
    return CS_SUCCESS;
}

// The first tuple at or after `offset` that is `desired` (or any), its
// whole body inside the CIS.
CS_RESULT FindTuple(const std::vector<std::uint8_t>& cis, std::uint32_t offset, std::uint8_t desired, CsTupleArgs& a) {
    // Each step moves by the two header bytes plus the link: in 15 02 AA BB FF, the tuple at 0
    // leads to offset 4, where the end tuple stops the search. That check comes before the
    // comparison, so CISTPL_ANY does not return an end tuple.
    while (offset < cis.size()) {
        const std::uint8_t code = cis[offset];
        if (code == 0xFF) return CS_NO_MORE_ITEMS;  // the end tuple
        if (code == 0x00) {                         // a null tuple has no link
            ++offset;
            continue;
        }
        // A code in the very last byte has no link byte to read.
        if (offset + 2 > cis.size()) return CS_NO_MORE_ITEMS;
        const std::uint8_t link = cis[offset + 1];
        if (offset + 2 + link > cis.size()) return CS_NO_MORE_ITEMS;  // runs past the structure
        if (desired == CISTPL_ANY || code == desired) {
            a.tuple_code = code;
            a.tuple_link = link;
            a.cis_offset = offset;
            a.link_offset = offset + 2 + link;
            return CS_SUCCESS;
        }
        offset += 2 + link;
    }
    return CS_NO_MORE_ITEMS;
}

CS_RESULT Tuple(std::uint8_t function, std::uint16_t length, void* args) {
    if (args == nullptr) return CS_BAD_ARGS;
    // The data request has a longer fixed block, 22 bytes against 18; both are checked before
    // anything is copied.
    if (length < (function == CS_GetTupleData ? sizeof(CsTupleDataArgs) : sizeof(CsTupleArgs))) return CS_BAD_ARG_LENGTH;
    CsTupleArgs a;
    std::memcpy(&a, args, sizeof a);
    std::vector<std::uint8_t> cis;
    if (CS_RESULT r = CardCis(a.socket, cis); r != CS_SUCCESS) return r;
    if (function == CS_GetFirstTuple || function == CS_GetNextTuple) {
        // The next search resumes at the link_offset the client hands back, so it must pass the
        // same block again. On failure the block is left unchanged.
        CS_RESULT r = FindTuple(cis, function == CS_GetFirstTuple ? 0 : a.link_offset, a.desired_tuple, a);
        if (r == CS_SUCCESS) std::memcpy(args, &a, sizeof a);
        return r;
    }
    // GetTupleData: the tuple named by cis_offset, again inside the CIS.
    CsTupleArgs found = a;
    // An offset that points at a null tuple would slide on to the following tuple; comparing the
    // offsets refuses it.
    if (FindTuple(cis, a.cis_offset, CISTPL_ANY, found) != CS_SUCCESS || found.cis_offset != a.cis_offset)
        return CS_BAD_ARGS;
    CsTupleDataArgs d;
    std::memcpy(&d, args, sizeof d);
    // The copy is bounded by data_max and by the buffer itself: a length of 30 leaves 8 bytes
    // after the 22-byte block, even if data_max says 64.
    const std::uint32_t room = std::min<std::uint32_t>(d.data_max, length - sizeof d);
    const std::uint32_t from = found.cis_offset + 2 + a.tuple_offset;
    // A tuple_offset at or past the body gives zero bytes and success, where a plain subtraction
    // would wrap.
    const std::uint32_t have = a.tuple_offset < found.tuple_link ? found.tuple_link - a.tuple_offset : 0;
    const std::uint32_t n = std::min(room, have);
    if (n != 0) std::memcpy(static_cast<std::uint8_t*>(args) + sizeof d, cis.data() + from, n);
    d.data_length = static_cast<std::uint16_t>(n);
    std::memcpy(args, &d, sizeof d);
    return CS_SUCCESS;
}

}  // namespace

std::uint32_t PCCARD_Get_Version() { return Sockets() != nullptr ? kPcCardDriverVersion : 0; }

CS_RESULT CardServices(std::uint8_t function, std::uint32_t* handle, void* pointer, std::uint16_t arg_length,
                       void* args) {
    switch (function) {
        case CS_RegisterClient: return Register(handle, pointer, arg_length, args);
        case CS_DeregisterClient: return Deregister(handle);
        // This request needs no registered handle, and on a machine without sockets it succeeds
        // with a count of 0.
        case CS_GetCardServicesInfo: {
            if (args == nullptr) return CS_BAD_ARGS;
            if (arg_length < sizeof(CsCardServicesInfo)) return CS_BAD_ARG_LENGTH;
            simpc::PcCardSockets* sockets = Sockets();
            CsCardServicesInfo info{sizeof info, {'C', 'S'},
                                    static_cast<std::uint16_t>(sockets ? sockets->Sockets().size() : 0),
                                    kRevision, kLevel, 0, 0};
            std::memcpy(args, &info, sizeof info);
            return CS_SUCCESS;
        }
        case CS_GetFirstTuple:
        case CS_GetNextTuple:
        case CS_GetTupleData:
            if (!Registered(handle)) return CS_BAD_HANDLE;
            return Tuple(function, arg_length, args);
        default: return CS_UNSUPPORTED_FUNCTION;
    }
}

}  // namespace vmm
