// The channel between the client libraries and the provider DMISP: one
// machine file mapping with a request and a reply area, an event each way,
// a mutex that lets one request through at a time, and a mutex the provider
// owns while it runs. A client whose provider is not there, or ends during
// the request (its mutex is abandoned), gets a status at once; nothing
// waits on a provider that is gone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "wire.h"

namespace dmi_channel {

inline constexpr char kMappingName[] = "DMISP channel";
inline constexpr char kRequestEventName[] = "DMISP request";
inline constexpr char kReplyEventName[] = "DMISP reply";
inline constexpr char kTurnMutexName[] = "DMISP turn";
inline constexpr char kRunningMutexName[] = "DMISP running";

#pragma pack(push, 1)
struct Area {
    std::uint32_t sequence;  // of the message it holds
    std::uint32_t size;      // bytes of data
    std::uint8_t data[dmi_wire::kMaxMessage];
};
struct Shared {
    Area request;
    Area reply;
};
#pragma pack(pop)

// Client side: sends `request`, fills `reply`; 0, or kDmiNoProvider,
// kDmiProviderGone, kDmiTooLarge. The provider's objects stay open between
// calls while the provider that made them runs; a call after it ended
// opens the names again.
std::uint32_t Call(const dmi_wire::Writer& request, std::vector<std::uint8_t>& reply);
// Closes what Call keeps open: for a library unloaded by FreeLibrary.
void Forget();

// Provider side: owns the channel while it lives; Serve answers requests
// with `handler` until `stop` is set.
class Server {
public:
    using Handler = std::function<void(dmi_wire::Reader& request, dmi_wire::Writer& reply)>;
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    // False when the channel could not be made or another provider runs.
    bool ok() const { return shared_ != nullptr; }
    void Serve(HANDLE stop, const Handler& handler);

private:
    HANDLE running_ = nullptr;
    HANDLE mapping_ = nullptr;
    HANDLE request_ = nullptr;
    HANDLE reply_ = nullptr;
    HANDLE ready_ = nullptr;
    Shared* shared_ = nullptr;
};

}  // namespace dmi_channel
