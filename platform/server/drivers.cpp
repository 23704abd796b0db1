// The driver host: devices opened as "\\.\NAME", DeviceIoControl, ring-0
// event handles, and what the kernel services (platform/vmm) take from the
// server. Every driver call runs on a ring-0 thread; the calling thread's
// connection is lent to it for the call, so that the driver can reach the
// caller's memory through callbacks on it.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "../shared/system_page.h"
#include "devices.h"
#include "event.h"
#include "hardware.h"
#include "host.h"
#include "kernel.h"
#include "key_table.h"
#include "outside.h"
#include "registry_access.h"
#include "registry_store.h"
#include "server.h"
#include "system_devices.h"
#include "vwin32.h"
#include "../shared/win32_errors.h"

namespace vmm::host {

std::mutex& Lock() { return server::ServerLock(); }
// Only virtual time looks at what ring-0 threads do; real time needs the
// loop only for a new deadline.
void WakeLoop() {
    if (server::TheServer().clock().virtual_time()) server::WakeLoop();
}
std::uint64_t Now() { return server::TheServer().clock().Now(); }
std::uint64_t AddTimer(std::uint64_t deadline_ms, std::function<void()> fire) {
    auto id = server::TheServer().clock().Add(deadline_ms, std::move(fire));
    if (vmm::kernel::OnRing0Thread()) server::WakeLoop();
    return id;
}
void CancelTimer(std::uint64_t id) { server::TheServer().clock().Cancel(id); }
void Log(const std::string& line) { server::TheServer().Log(line); }
bool IsNt() { return server::TheServer().IsNt(); }
// The folders of a Windows path are matched without regard to case.
std::string SystemFolder() {
    std::string path = server::TheServer().machine_dir() + "/C";
    for (const char* part : {IsNt() ? "WINNT" : "WINDOWS", IsNt() ? "SYSTEM32" : "SYSTEM"}) {
        std::string found;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (dirent* entry = ::readdir(dir))
                if (::strcasecmp(entry->d_name, part) == 0) found = entry->d_name;
            ::closedir(dir);
        }
        path += "/" + (found.empty() ? std::string(part) : found);
    }
    return path;
}
simpc::Machine& Machine() { return server::Hardware(); }

registry::KeyTable& Registry() {
    // The system account's view of the machine's one store.
    static std::unique_ptr<registry::KeyTable> table;
    if (table == nullptr) {
        static std::unique_ptr<registry::RegistryStore> none;
        registry::RegistryStore* store = server::MachineRegistryStore();
        if (store == nullptr) {
            // No registry (it failed to open): an empty one answers "not found".
            auto personality = IsNt() ? registry::Personality::nt : registry::Personality::win9x;
            if (auto empty = registry::RegistryStore::Open(":memory:", personality, {})) none = std::move(*empty);
            store = none.get();
        }
        table = std::make_unique<registry::KeyTable>(*store, registry::Caller::system, ".DEFAULT");
    }
    return *table;
}

bool EventSignaled(const std::shared_ptr<void>& event) {
    return static_cast<server::Event*>(event.get())->signaled;
}

void TakeEvent(const std::shared_ptr<void>& event) {
    auto* e = static_cast<server::Event*>(event.get());
    if (!e->manual_reset) e->signaled = false;
}

void SetEvent(const std::shared_ptr<void>& event, bool set) {
    auto* e = static_cast<server::Event*>(event.get());
    e->signaled = set;
    if (set) server::TheServer().WakeWaiters(*e);
}

}  // namespace vmm::host

namespace server {

namespace {

using namespace win32_errors;
constexpr std::uint32_t kDeleteOnClose = 0x04000000;

// Closes that have not reached their driver yet: a later open or request
// waits for them, so that it sees the driver as the close left it.
std::uint32_t g_pending_closes = 0;

void AfterPendingCloses() {
    vmm::kernel::WaitUntil([] { return g_pending_closes == 0; }, vmm::kernel::kInfinite);
}

// A handle of an open device. Its last close reaches the driver.
struct DeviceHandle : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Device;
    DeviceHandle() : Object(kType) {}
    ~DeviceHandle() override {
        if (device == nullptr) return;
        ++g_pending_closes;
        vmm::kernel::Run([device = device, give_back = give_back_load, handle = handle, pid = process_id] {
            vmm::devices::Close(device, give_back, handle, pid);
            --g_pending_closes;
            vmm::kernel::WakeAll();
        });
    }
    std::string Describe() const override { return "device " + device_name; }

    std::string device_name;
    std::shared_ptr<vmm::devices::Device> device;
    bool give_back_load = false;
    std::uint32_t handle = 0;
    std::uint32_t process_id = 0;
};

// The caller of a DeviceIoControl: its thread reads and writes its own
// memory when asked on its connection.
class ClientCaller final : public vmm::kernel::Caller {
public:
    explicit ClientCaller(int fd) : fd_(fd) {}

    bool Copy(bool write, std::uint32_t address, void* buffer, std::uint32_t size) override {
        if (broken_) return false;
        vmm::kernel::Unlocked unlocked;
        auto* bytes = static_cast<std::uint8_t*>(buffer);
        while (size > 0) {
            std::uint32_t chunk = std::min(size, proto::kMaxCallbackData);
            proto::DeviceCallback callback{write ? 1u : 0u, address, chunk};
            wire::Bytes data = write ? wire::Bytes(bytes, chunk) : wire::Bytes();
            wire::Message answer;
            if (!wire::Send(fd_, proto::Code::DeviceIoControl, proto::kCallback, {wire::AsBytes(callback), data}) ||
                !wire::Receive(fd_, answer) || answer.header.flags != proto::kCallbackAnswer ||
                answer.payload.size() < 4) {
                wire::CloseAll(answer.fds);
                broken_ = true;
                return false;
            }
            wire::CloseAll(answer.fds);
            std::uint32_t status;
            std::memcpy(&status, answer.payload.data(), 4);
            if (status != 0) return false;
            if (!write) {
                if (answer.payload.size() != 4 + chunk) {
                    broken_ = true;
                    return false;
                }
                std::memcpy(bytes, answer.payload.data() + 4, chunk);
            }
            bytes += chunk;
            address += chunk;
            size -= chunk;
        }
        return true;
    }

private:
    int fd_;
    bool broken_ = false;
};

// Runs a request of `c` on a ring-0 thread; `body` replies. A driver that
// ends the thread under the call (VMMTerminateThread) leaves the caller a
// failure, not a wait for ever.
template <class R>
void StartCall(Connection& c, std::function<void(Connection&)> body) {
    Server& s = TheServer();
    std::shared_ptr<Thread> thread = c.thread;
    Connection* connection = &c;
    thread->in_driver = true;
    s.LendConnection(c);
    auto caller = std::make_shared<ClientCaller>(c.fd);
    vmm::kernel::Run(
        [thread, connection, caller, body = std::move(body)] {
            struct Finish {
                Thread& thread;
                Connection& connection;
                ~Finish() {
                    if (std::uncaught_exceptions() > 0) TheServer().Fail<R>(connection, kErrorGenFailure);
                    thread.in_driver = false;
                    TheServer().ReturnConnection(connection);
                }
            } finish{*thread, *connection};
            body(*connection);
        },
        caller.get());
}

bool StartDrivers(Server& s, std::string&) {
    // The boot runs once the loop serves (the hardware is built by then),
    // on a ring-0 thread.
    s.clock().Add(0, [&s] {
        if (s.IsNt())
            outside::RegisterNtDrivers();
        else
            RegisterSystemDevices(), outside::RegisterNetworkDrivers9x();
        RegisterSerialPorts();
        RegisterUsbDevices();
        outside::RegisterScsiService();
        outside::RegisterPcCardService();
        outside::RegisterSmartBatteryService();
        outside::RegisterPowerDevices();
        outside::RegisterAolAgentService();
        vmm::kernel::Run(vmm::devices::Boot);
    });
    return true;
}

// Lets ring-0 threads run with the loop gone, until `done` or a bound.
void Pump(Server& s, const std::function<bool()>& done) {
    const std::int64_t real_end = MonotonicNs() + 3'000'000'000;
    const std::uint64_t machine_end = s.clock().Now() + 60'000;
    while (!done() && MonotonicNs() < real_end && s.clock().Now() < machine_end) {
        ServerLock().unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ServerLock().lock();
        s.clock().RunDue();
        if (s.clock().virtual_time() && !vmm::kernel::AnyRunning()) {
            auto next = s.clock().NextDeadline();
            if (!next) break;
            s.clock().AdvanceTo(*next);
            arena::StoreVirtualMs(arena::System(), s.clock().Now());
            s.clock().RunDue();
        }
    }
}

void StopDrivers(Server& s) {
    // Handles closed by the processes' end reach their drivers first (a
    // ring-0 thread that waits for ever is no reason to wait).
    Pump(s, [] { return g_pending_closes == 0 && !vmm::kernel::AnyRunning(); });
    bool finished = false;
    vmm::kernel::Run([&finished] {
        vmm::devices::Shutdown();
        finished = true;
    });
    Pump(s, [&finished] { return finished; });
    vmm::kernel::Stop();
}

const bool kHooked = [] {
    Server::AddStartHook(StartStage::Drivers, StartDrivers);
    Server::AddStopHook(StopDrivers);
    Server::AddRunningCheck([] { return vmm::kernel::AnyRunning(); });
    Server::AddWakeHook([](Object&) { vmm::kernel::WakeAll(); });
    return true;
}();

constexpr std::uint32_t kWriteAccess = 0x40000000u | 0x10000000u;  // GENERIC_WRITE, GENERIC_ALL

std::string Upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

}  // namespace

void On(Connection& c, const proto::OpenDevice& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    if (!ParseName(data, name) || name.empty()) return s.Fail<proto::OpenDevice>(c, kErrorFileNotFound);
    // A raw disk is for administrators and the system on Windows NT, and so
    // is writing through the maker's management driver (its device lets
    // others read only; the library opens it for reading and writing).
    const bool user = c.thread->process->account != proto::Account::System && !s.config().user_is_admin;
    if (s.IsNt() && user &&
        (Upper(name).rfind("PHYSICALDRIVE", 0) == 0 ||
         (Upper(name) == "VRNCLNTMGMT" && (request.access & kWriteAccess) != 0)))
        return s.Fail<proto::OpenDevice>(c, kErrorAccessDenied);
    auto object = std::make_shared<DeviceHandle>();
    object->device_name = name;
    Process& process = *c.thread->process;
    std::uint32_t handle = s.AddHandle(process, object, request.access, false);
    object->handle = handle;
    object->process_id = process.id;
    bool delete_on_close = (request.flags & kDeleteOnClose) != 0;
    std::shared_ptr<Process> owner = c.thread->process;
    StartCall<proto::OpenDevice>(c, [object, owner, name, handle, delete_on_close](Connection& conn) {
        Server& s = TheServer();
        AfterPendingCloses();
        std::shared_ptr<vmm::devices::Device> device;
        bool counted = false;
        std::uint32_t error = vmm::devices::Open(name, handle, owner->id, device, &counted);
        if (error != 0) {
            if (!owner->ended) owner->handles.Close(handle);
            return s.Fail<proto::OpenDevice>(conn, error);
        }
        object->device = device;
        object->give_back_load = counted && delete_on_close;
        s.Reply<proto::OpenDevice>(conn, 0, {handle});
    });
}

void On(Connection& c, const proto::DeviceIoControl& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    auto object = s.LookupAs<DeviceHandle>(c, request.handle);
    if (object == nullptr || object->device == nullptr) return s.Fail<proto::DeviceIoControl>(c, kErrorInvalidHandle);
    std::uint32_t in_size = request.in_address ? request.in_size : 0;
    std::uint32_t out_size = request.out_address ? request.out_size : 0;
    if (request.in_size > proto::kMaxIoBuffer || request.out_size > proto::kMaxIoBuffer ||
        data.size() != std::size_t(in_size) + out_size)
        return s.Fail<proto::DeviceIoControl>(c, kErrorInvalidParameter);
    std::vector<std::uint8_t> in(data.begin(), data.begin() + in_size);
    std::vector<std::uint8_t> out(data.begin() + in_size, data.end());
    std::uint32_t process_id = c.thread->process->id;
    StartCall<proto::DeviceIoControl>(c, [object, request, in = std::move(in), out = std::move(out),
                                          process_id](Connection& conn) mutable {
        AfterPendingCloses();
        // The caller is a ring-3 program with flat selectors.
        vmm::ClientRegs& client = vmm::Client();
        client.cs = vmm::kUserCodeSelector;
        client.ds = client.es = client.ss = vmm::kUserDataSelector;
        // One buffer when the caller gave the same one for both.
        bool same = request.in_address != 0 && request.in_address == request.out_address;
        std::vector<std::uint8_t> shared;
        if (same) shared = in.size() >= out.size() ? in : out;
        vmm::DIOCParams params{};
        params.dwIoControlCode = request.code;
        params.lpvInBuffer = request.in_address ? vmm::Linear(same ? shared.data() : in.data()) : 0;
        params.cbInBuffer = request.in_size;
        params.lpvOutBuffer = request.out_address ? vmm::Linear(same ? shared.data() : out.data()) : 0;
        params.cbOutBuffer = request.out_size;
        std::uint32_t bytes = 0;
        params.lpcbBytesReturned = vmm::Linear(&bytes);
        params.hDevice = request.handle;
        params.tagProcess = process_id;
        std::uint32_t result = vmm::devices::IoControl(object->device, params);
        if (same) {
            std::copy_n(shared.begin(), in.size(), in.begin());
            std::copy_n(shared.begin(), out.size(), out.begin());
        }
        in.insert(in.end(), out.begin(), out.end());
        TheServer().Reply<proto::DeviceIoControl>(conn, result, {bytes}, in);
    });
}

void On(Connection& c, const proto::OpenVxDHandle& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    if (s.IsNt()) return s.Fail<proto::OpenVxDHandle>(c, kErrorCallNotImplemented);
    auto event = s.LookupAs<Event>(c, request.handle);
    if (event == nullptr) return s.Fail<proto::OpenVxDHandle>(c, kErrorInvalidHandle);
    s.Reply<proto::OpenVxDHandle>(c, 0, {vmm::vwin32::AddEventHandle(event)});
}

}  // namespace server
