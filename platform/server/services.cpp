// The service control manager of Windows NT. The services are the keys
// under HKLM\SYSTEM\CurrentControlSet\Services (read anew at each call, so a
// service installed by writing its key exists); their run-time state lives
// here. A service process runs as the system account; its dispatcher thread
// blocks in DispatcherNext and takes its orders there: start a service's
// ServiceMain, call its handler, or return. Controls reach the handler on
// that thread, and the caller of ControlService waits until it has run.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>

#include "../win32/paths.h"
#include "server.h"
#include "services.h"
#include "program_start.h"

namespace server {

namespace {

constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

// SERVICE_STATUS states and controls.
constexpr std::uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
constexpr std::uint32_t kControlStop = 1, kControlPause = 2, kControlContinue = 3, kControlInterrogate = 4,
                        kControlShutdown = 5;
// These bits form the `controls_accepted` mask of a status. A service that reports 5 (1 | 4) takes
// stop and shutdown, but a pause sent to it is refused with 1052.
constexpr std::uint32_t kAcceptStop = 1, kAcceptPauseContinue = 2, kAcceptShutdown = 4;

// Access rights of the manager and of a service.
constexpr std::uint32_t kManagerConnect = 0x0001;
constexpr std::uint32_t kManagerAllAccess = 0x000F003F;
constexpr std::uint32_t kManagerRead = 0x00020000 | 0x0004 | 0x0010 | kManagerConnect;
constexpr std::uint32_t kServiceQueryConfig = 0x0001, kServiceQueryStatus = 0x0004, kServiceStart = 0x0010,
                        kServiceStop = 0x0020, kServicePauseContinue = 0x0040, kServiceInterrogate = 0x0080,
                        kServiceUserDefined = 0x0100;
constexpr std::uint32_t kServiceAllAccess = 0x000F01FF;
// What a user who is not an administrator may have of a service (NT's
// default service security: interactive users read and interrogate).
constexpr std::uint32_t kServiceUserRights = 0x00020000 | kServiceQueryConfig | 0x0002 | kServiceQueryStatus |
                                             0x0008 | kServiceInterrogate | kServiceUserDefined;
constexpr std::uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u, kGenericExecute = 0x20000000u,
                        kGenericAll = 0x10000000u;

constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
constexpr std::uint32_t kErrorRequestTimeout = 1053;
constexpr std::uint32_t kErrorAlreadyRunning = 1056;
constexpr std::uint32_t kErrorServiceDisabled = 1058;
constexpr std::uint32_t kErrorDoesNotExist = 1060;
constexpr std::uint32_t kErrorCannotAcceptControl = 1061;
constexpr std::uint32_t kErrorNotActive = 1062;
constexpr std::uint32_t kErrorNoDispatcher = 1063;
constexpr std::uint32_t kErrorDatabaseDoesNotExist = 1065;
constexpr std::uint32_t kErrorProcessAborted = 1067;
constexpr std::uint32_t kErrorNotInExe = 1083;
constexpr std::uint32_t kErrorCallNotImplemented = 120;

// NT's limits: 30 s for a start or a control, 20 s for the shutdown.
constexpr std::uint64_t kStartLimitMs = 30000;
constexpr std::uint64_t kControlLimitMs = 30000;
constexpr std::uint64_t kShutdownLimitMs = 20000;

using Done = std::function<void(std::uint32_t error)>;

// `done` may be null: the shutdown sends its controls with no caller waiting, so it is tested
// before each call.
struct PendingControl {
    std::uint32_t code;
    Done done;
};

// Entries are made on first use by `RuntimeOf` and stay in the map when the service stops, so
// `state` is what tells a running service from an idle one. `std::map` does not move its elements,
// which keeps a `Runtime&` valid while other services are added.
struct Runtime {
    std::string name;  // as the registry spells it
    proto::ServiceStatus status{0x10, kStopped, 0, 0, 0, 0, 0};
    std::uint32_t process_id = 0;  // the hosting process while it runs
    bool connected = false;        // its dispatcher took the start
    // Zero until the service registers its handler, and zero again once it stops. Controls are
    // refused while it is zero, and `ServiceSetStatus` finds the service by this value.
    std::uint32_t status_handle = 0;
    std::vector<std::string> args;
    // Callers of `StartService` still waiting. They are released when the dispatcher joins, not
    // when the service reports that it runs, or with an error when the start fails.
    std::vector<Done> start_waiters;
    Clock::TimerId start_timer = 0;
    std::deque<PendingControl> controls;  // the first is with the dispatcher when sent
    bool control_sent = false;
    // The process whose handler has the sent control: the service may
    // report its stop before that process ends.
    std::uint32_t control_process = 0;
    Clock::TimerId control_timer = 0;
    // Clock time of the last status report, or of the start; `DescribeServices` compares its age
    // with the wait hint.
    std::uint64_t reported_ms = 0;
};

// `control` has two uses: for a Control order it is the control code, for a Start order the index
// of the service in the dispatcher's table. `data` holds NUL-terminated strings, the service name
// first and, for a start, its arguments after it.
struct Order {
    proto::DispatchOrder kind;
    std::uint32_t control = 0;
    std::string data;
};

struct Dispatcher {
    // Weak, so that the entry does not keep a finished thread alive; `DispatcherNext` also
    // compares it with the calling thread.
    std::weak_ptr<Thread> thread;
    std::vector<std::string> names;  // the table, upper case
    std::deque<Order> orders;
    std::string control_service;  // upper-case name whose handler runs now
};

struct ScHandle {
    bool manager = false;
    std::string service;  // upper case
    std::uint32_t access = 0;
};

struct Manager {
    std::map<std::string, Runtime> runtimes;           // by upper-case name
    std::map<std::uint32_t, Dispatcher> dispatchers;   // by process id
    std::map<std::uint32_t, std::map<std::uint32_t, ScHandle>> handles;  // by process id
    // Raised by 4 before it is handed out, so the first handle is 0x00100004. Status handles count
    // the same way from their own base.
    std::uint32_t next_handle = 0x00100000;
    std::uint32_t next_status_handle = 0x00200000;
    bool shutting_down = false;
    // Upper-case names of the services that took the shutdown control and have not stopped yet;
    // `CheckShutdown` removes them as they stop.
    std::vector<std::string> awaiting_shutdown;
};

Manager& TheManager() {
    static Manager m;
    return m;
}

std::string Upper(std::string text) {
    for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return text;
}

bool ValidServiceName(const std::string& name) {
    // The name is appended to `kServicesKey`, so a slash or backslash in it would reach a key
    // below a service instead of a service.
    return !name.empty() && name.size() <= proto::kMaxServiceName && name.find_first_of("\\/") == std::string::npos;
}

// The key of a service, and its name as the registry spells it.
std::optional<std::string> ServiceKeyName(const std::string& name) {
    if (!ValidServiceName(name)) return std::nullopt;
    // `sizeof` counts the closing NUL, so taking 2 off drops that and the trailing backslash,
    // leaving the path of the Services key itself. The comparison ignores case, and the registry's
    // own spelling is returned.
    for (const std::string& key : MachineSubkeys(std::string(kServicesKey, sizeof kServicesKey - 2)))
        if (Upper(key) == Upper(name)) return key;
    return std::nullopt;
}

bool IsWin32Service(const std::string& key) {
    // 0x10 is a service with its own process and 0x20 one that shares a process; either bit makes
    // it a Win32 service. A key without a Type counts as 0 and so as none.
    std::uint32_t type = MachineDword(kServicesKey + key, "Type").value_or(0);
    return (type & 0x30) != 0;
}

Runtime& RuntimeOf(const std::string& key) {
    // Creates a stopped entry when there is none, so callers pass a key name that `ServiceKeyName`
    // has confirmed. Use `FindRuntime` where a mere look must not add an entry.
    Runtime& r = TheManager().runtimes[Upper(key)];
    if (r.name.empty()) r.name = key;
    return r;
}

Runtime* FindRuntime(const std::string& upper) {
    auto& runtimes = TheManager().runtimes;
    auto it = runtimes.find(upper);
    return it == runtimes.end() ? nullptr : &it->second;
}

// 5 and 6 are continue-pending and pause-pending. Paused (7) is a settled state and is not
// counted.
bool Pending(std::uint32_t state) { return state == kStartPending || state == kStopPending || state == 5 || state == 6; }

void Finish(std::vector<Done>& waiters, std::uint32_t error) {
    std::vector<Done> list;
    // The list is emptied before any waiter is called, so a callback that comes back to this
    // service finds no waiter to call twice.
    list.swap(waiters);
    for (Done& done : list)
        if (done) done(error);
}

// Wakes the dispatcher thread when it waits for an order.
void WakeDispatcher(Dispatcher& d) {
    auto thread = d.thread.lock();
    // The order must be queued before this runs, since `ready()` looks at the queue. A dispatcher
    // thread busy in a handler, or waiting for something else, is left alone and finds the order
    // at its next `DispatcherNext`.
    if (thread && thread->wait != nullptr && thread->wait->kind == WaitBlock::Kind::Message && thread->wait->ready())
        TheServer().CompleteWait(*thread, 0);
}

void CheckShutdown();

// Once no service of a process runs, its dispatcher returns.
void ExitIfIdle(std::uint32_t process_id) {
    auto& m = TheManager();
    auto it = m.dispatchers.find(process_id);
    if (it == m.dispatchers.end()) return;
    // A service counts as hosted as long as its `process_id` names the process, whatever its
    // state, so `Stopped` clears that field before it calls here.
    for (const auto& [name, r] : m.runtimes)
        if (r.process_id == process_id) return;
    // A second Exit in the queue changes nothing: delivering the first erases the dispatcher
    // together with its queue.
    it->second.orders.push_back({proto::DispatchOrder::Exit});
    WakeDispatcher(it->second);
}

// The control with the handler is done: its caller hears `error`.
void AnswerSentControl(Runtime& r, std::uint32_t error) {
    // Needs a sent control, which is the front of the queue. All state is reset and the entry
    // popped before the callback runs, so the callback sees a service ready for its next control.
    TheServer().clock().Cancel(r.control_timer);
    r.control_timer = 0;
    r.control_sent = false;
    r.control_process = 0;
    Done done = std::move(r.controls.front().done);
    r.controls.pop_front();
    if (done) done(error);
}

void SendNextControl(Runtime& r) {
    // One control at a time is with the handler; the others wait in `controls` until
    // `AnswerSentControl` clears the flag. The sent one stays at the front because its `done` is
    // still needed.
    if (r.control_sent || r.controls.empty()) return;
    auto it = TheManager().dispatchers.find(r.process_id);
    if (it == TheManager().dispatchers.end()) return;
    r.control_sent = true;
    r.control_process = r.process_id;
    it->second.orders.push_back({proto::DispatchOrder::Control, r.controls.front().code, r.name + '\0'});
    std::string upper = Upper(r.name);
    Server& s = TheServer();
    // The timer keeps the name and looks the service up again when it fires, rather than holding a
    // reference. It does nothing if the control has been answered by then; otherwise the caller
    // gets 1053 and the next control goes out.
    r.control_timer = s.clock().Add(s.clock().Now() + kControlLimitMs, [upper] {
        Runtime* r = FindRuntime(upper);
        if (r == nullptr || !r->control_sent) return;
        r->control_timer = 0;
        TheServer().Log("service " + r->name + ": its handler did not return within 30 s");
        AnswerSentControl(*r, kErrorRequestTimeout);
        SendNextControl(*r);
    });
    WakeDispatcher(it->second);
}

void ControlHandled(Dispatcher& d) {
    // The service may already be marked stopped: a handler that reports its stop and then returns
    // still has `control_sent` set, and it is here that the caller of `ControlService` is
    // released.
    Runtime* r = FindRuntime(d.control_service);
    d.control_service.clear();
    if (r == nullptr || !r->control_sent) return;
    AnswerSentControl(*r, 0);
    SendNextControl(*r);
}

// The service has stopped (it said so, or its process ended).
void Stopped(Runtime& r, std::uint32_t exit_code) {
    // `exit_code` 0 means the service reported the stop itself, so the `win32_exit_code` it gave
    // is kept; any other value replaces it. The fields are reset before the waiters are called, so
    // a callback sees the service as stopped.
    Server& s = TheServer();
    // Kept aside because the field is cleared below, while `ExitIfIdle` at the end still needs to
    // know which process may now have nothing left to host.
    std::uint32_t process_id = r.process_id;
    r.status.state = kStopped;
    r.status.controls_accepted = 0;
    r.status.check_point = 0;
    r.status.wait_hint = 0;
    if (exit_code != 0) r.status.win32_exit_code = exit_code;
    r.process_id = 0;
    r.connected = false;
    r.status_handle = 0;
    if (r.start_timer != 0) s.clock().Cancel(r.start_timer);
    r.start_timer = 0;
    // Waiters are left here only if the dispatcher never took the start, for a join empties the
    // list. They hear the given code, or 1067 when there is none.
    Finish(r.start_waiters, exit_code != 0 ? exit_code : kErrorProcessAborted);
    // Controls not yet with the handler find nobody to hear them.
    while (r.controls.size() > (r.control_sent ? 1u : 0u)) {
        // Taken from the back so that a sent control, at the front, survives: of three with the
        // first sent, two are answered with 1062 and the first waits for its handler to return or
        // its process to end.
        Done done = std::move(r.controls.back().done);
        r.controls.pop_back();
        if (done) done(kErrorNotActive);
    }
    if (process_id != 0) ExitIfIdle(process_id);
    CheckShutdown();
}

// Settles the services hosted by the ended process and the controls its handlers still held, then
// drops its dispatcher and handles. A service can need the first part alone when it reported its
// stop earlier or has since been started in another process.
void OnProcessEnd(Process& process) {
    auto& m = TheManager();
    for (auto& [name, r] : m.runtimes) {
        if (r.control_sent && r.control_process == process.id && r.process_id != process.id) {
            // It said it stopped, then its process ended with the control
            // still in its handler, which will never return now.
            AnswerSentControl(r, 0);
            // The service may be running again in a new process by now, and controls queued for it
            // meanwhile can go to that dispatcher.
            SendNextControl(r);
        }
        if (r.process_id != process.id) continue;
        if (r.control_sent) {
            // Set before the answer, because the reply to `ControlService` copies the status at
            // that moment and should show the service stopped. It also makes the call below pass
            // 0, so a process that ends while handling a control is not recorded as aborted with
            // 1067.
            r.status.state = kStopped;
            AnswerSentControl(r, 0);
        }
        if (r.status.state != kStopped) TheServer().Log("service " + r.name + ": its process ended");
        Stopped(r, r.status.state == kStopped ? 0 : kErrorProcessAborted);
    }
    m.dispatchers.erase(process.id);
    m.handles.erase(process.id);
}

// The constant exists for its initializer, which registers the hook during static initialization.
const bool kHooked = (Server::AddProcessEndHook(OnProcessEnd), true);

// The start failed before the dispatcher came: the process goes too.
void AbandonStart(Runtime& r, std::uint32_t error) {
    Server& s = TheServer();
    // Looked up first, since `Stopped` clears `process_id`. The waiters then hear `error` and it
    // is recorded as the exit code before the process is ended, so `OnProcessEnd` no longer finds
    // this service hosted there and does not overwrite it with 1067.
    auto process = s.FindProcess(r.process_id);
    s.Log("service " + r.name + ": start failed with error " + std::to_string(error));
    Finish(r.start_waiters, error);
    Stopped(r, error);
    if (process != nullptr) {
        if (process->linux_pid > 0) ::kill(process->linux_pid, SIGKILL);
        s.EndProcess(*process, error);
    }
}

// ---- the calls -----------------------------------------------------------------

std::uint32_t MapGeneric(std::uint32_t access, std::uint32_t read, std::uint32_t write, std::uint32_t execute,
                         std::uint32_t all) {
    // The mask removes the four generic bits, and each one set is replaced by the specific rights
    // it stands for. For the manager, 0x80000000 becomes 0x00020015.
    std::uint32_t mapped = access & 0x0FFFFFFFu;
    if (access & kGenericRead) mapped |= read;
    if (access & kGenericWrite) mapped |= write;
    if (access & kGenericExecute) mapped |= execute;
    if (access & kGenericAll) mapped |= all;
    return mapped;
}

bool Privileged(const Connection& c) {
    return c.thread->process->account == proto::Account::System || TheServer().config().user_is_admin;
}

ScHandle* FindHandle(const Connection& c, std::uint32_t handle) {
    auto& tables = TheManager().handles;
    // Tables are kept per process, so a handle value opened by one process means nothing in
    // another.
    auto table = tables.find(c.thread->process->id);
    if (table == tables.end()) return nullptr;
    auto it = table->second.find(handle);
    return it == table->second.end() ? nullptr : &it->second;
}

std::uint32_t AddScHandle(const Connection& c, ScHandle entry) {
    std::uint32_t handle = TheManager().next_handle += 4;
    TheManager().handles[c.thread->process->id][handle] = std::move(entry);
    return handle;
}

// A service handle with the rights `needed`: its runtime, or the error.
std::uint32_t ServiceOf(const Connection& c, std::uint32_t handle, std::uint32_t needed, Runtime*& out) {
    ScHandle* h = FindHandle(c, handle);
    // 6 is the invalid-handle error and 5 access denied. The rights were fixed when the handle was
    // opened; the registry is asked again on each use.
    if (h == nullptr || h->manager) return 6;
    if ((h->access & needed) != needed) return 5;
    auto key = ServiceKeyName(h->service);
    if (!key) return kErrorDoesNotExist;  // its key was deleted
    out = &RuntimeOf(*key);
    return 0;
}

// Blocks the calling thread until `start` has called its Done; the reply
// is then made by `answer`.
void BlockUntil(Connection& c, const std::function<std::uint32_t(Done)>& start,
                const std::function<void(Connection&, std::uint32_t)>& answer) {
    Server& s = TheServer();
    // Shared between the callback and the wait block, as either may outlive this call. `start`
    // must either return an error and drop its Done, or return 0 and call it, at once or later.
    auto result = std::make_shared<std::optional<std::uint32_t>>();
    std::weak_ptr<Thread> weak = c.thread;
    auto block = std::make_unique<WaitBlock>();
    WaitBlock* raw = block.get();
    std::uint32_t error = start([result, weak, raw](std::uint32_t e) {
        *result = e;
        auto thread = weak.lock();
        // `raw` is compared and not dereferenced. If the thread's wait is no longer this block,
        // the result is stored but no other wait is completed by mistake.
        if (thread && thread->wait.get() == raw) TheServer().CompleteWait(*thread, 0);
    });
    if (error != 0) return answer(c, error);
    // Done may have run inside `start`, before there was a wait to complete; blocking now would
    // leave the thread with nobody to wake it.
    if (result->has_value()) return answer(c, **result);
    block->kind = WaitBlock::Kind::Message;
    block->ready = [result] { return result->has_value(); };
    block->finish = [result, answer](Connection& c, std::uint32_t, std::uint32_t error) {
        answer(c, error != 0 ? error : result->value_or(kErrorRequestTimeout));
    };
    // Waits without a limit of its own; the 30 s limits come from `start_timer` and
    // `control_timer`, which call Done with 1053.
    s.Block(*c.thread, std::move(block), 0xFFFFFFFFu);
}

}  // namespace

// A nonzero return means that `done` has been dropped and will not be called. On 0 it is called
// later: by the dispatcher's join, by the start timer, or by `Stopped` if the process ends first.
std::uint32_t StartService(const std::string& name, const std::vector<std::string>& args, Done done) {
    Server& s = TheServer();
    if (!s.IsNt()) return kErrorCallNotImplemented;
    auto key = ServiceKeyName(name);
    if (!key) return kErrorDoesNotExist;
    Runtime& r = RuntimeOf(*key);
    // A start still pending also counts as running, so two quick starts cannot create two
    // processes for one service.
    if (r.status.state != kStopped) return kErrorAlreadyRunning;
    std::string path = kServicesKey + *key;
    std::uint32_t type = MachineDword(path, "Type").value_or(0);
    if ((type & 0x30) == 0) return 87;  // a driver: not started as a process
    // 4 is the disabled start type. A missing value is taken as 3, start on demand.
    if (MachineDword(path, "Start").value_or(3) == 4) return kErrorServiceDisabled;
    std::string windows, linux_path, command_line;
    auto image = MachineText(path, "ImagePath");
    if (!image) return 2;
    if (std::uint32_t error = ResolveProgram(*image, windows, linux_path, command_line)) {
        s.Log("service " + *key + ": image " + *image + " refused (error " + std::to_string(error) + ")");
        return error;
    }
    SpawnSpec spec;
    spec.linux_path = linux_path;
    spec.command_line = command_line;
    spec.image = windows;
    spec.cwd = StartFolder(paths::SystemFolder(true));
    spec.env = ServerEnvironment();
    spec.account = proto::Account::System;
    std::shared_ptr<Process> process;
    std::shared_ptr<Thread> thread;
    // Nothing in the `Runtime` has changed up to here, so a refused or failed start leaves the
    // service stopped with its last status intact.
    if (std::uint32_t error = SpawnProgram(spec, process, thread)) return error;
    // Replaces the whole status, including the exit code of an earlier run. The mask drops type
    // flags above 0x3F: 0x110, an interactive service with its own process, becomes 0x10. The wait
    // hint starts at 2000 ms.
    r.status = {type & 0x3F, kStartPending, 0, 0, 0, 0, 2000};
    r.process_id = process->id;
    r.connected = false;
    r.args = args;
    r.reported_ms = s.clock().Now();
    if (done) r.start_waiters.push_back(std::move(done));
    std::string upper = Upper(*key);
    // Covers the time until the dispatcher joins. Once `connected` is set, a slow `ServiceMain` is
    // not cut off by this timer.
    r.start_timer = s.clock().Add(s.clock().Now() + kStartLimitMs, [upper] {
        Runtime* r = FindRuntime(upper);
        if (r == nullptr || r->connected || r->status.state == kStopped) return;
        r->start_timer = 0;
        AbandonStart(*r, kErrorRequestTimeout);
    });
    return 0;
}

std::uint32_t ControlServiceNamed(const std::string& name, std::uint32_t control, Done done) {
    auto key = ServiceKeyName(name);
    if (!key) return kErrorDoesNotExist;
    Runtime& r = RuntimeOf(*key);
    // Codes 128 to 255 are the service's own and need no bit in `controls_accepted`; of 6 to 127
    // none is known here, and they give 87.
    bool user_defined = control >= 128 && control <= 255;
    if (control != kControlShutdown && control != kControlStop && control != kControlPause &&
        control != kControlContinue && control != kControlInterrogate && !user_defined)
        return 87;
    if (r.status.state == kStopped) return kErrorNotActive;
    // A service between two states takes interrogate and nothing else, so a second stop during
    // stop-pending gets 1061.
    if (control != kControlInterrogate && Pending(r.status.state)) return kErrorCannotAcceptControl;
    std::uint32_t accepted = r.status.controls_accepted;
    bool accepts = control == kControlInterrogate || user_defined ||
                   (control == kControlStop && (accepted & kAcceptStop)) ||
                   (control == kControlShutdown && (accepted & kAcceptShutdown)) ||
                   ((control == kControlPause || control == kControlContinue) && (accepted & kAcceptPauseContinue));
    if (!accepts) return kErrorInvalidServiceControl;
    if (r.status_handle == 0) return kErrorCannotAcceptControl;  // no handler yet
    // From here `done` belongs to the queue. It runs when the handler returns, after 30 s with the
    // handler, or when the service or its process ends.
    r.controls.push_back({control, std::move(done)});
    SendNextControl(r);
    return 0;
}

std::string DescribeServices() {
    Server& s = TheServer();
    std::string text;
    static const char* const kStates[] = {"?", "stopped", "start-pending", "stop-pending", "running",
                                          "continue-pending", "pause-pending", "paused"};
    for (const std::string& key : MachineSubkeys(std::string(kServicesKey, sizeof kServicesKey - 2))) {
        if (!IsWin32Service(key)) continue;
        // `FindRuntime` rather than `RuntimeOf`, so listing adds no entries; a service never
        // started is shown with the default stopped status.
        const Runtime* r = FindRuntime(Upper(key));
        proto::ServiceStatus st = r ? r->status : proto::ServiceStatus{0x10, kStopped, 0, 0, 0, 0, 0};
        // A pending service is called hung once its last report is older than the wait hint:
        // reported at 10000 ms with a hint of 2000, it is hung from 12001 ms on.
        bool hung = r != nullptr && Pending(st.state) && s.clock().Now() - r->reported_ms > st.wait_hint;
        char line[512];
        std::snprintf(line, sizeof line, "%-24s %-16s process %-6u check point %-4u wait hint %-6u%s\n",
                      key.c_str(), st.state < 8 ? kStates[st.state] : "?", r ? r->process_id : 0u, st.check_point,
                      st.wait_hint, hung ? " hung" : "");
        text += line;
    }
    return text;
}

void StopServicesThenShutdown(Server& s) {
    auto& m = TheManager();
    // A second request while the first is under way neither sends the controls again nor starts
    // another timer.
    if (m.shutting_down) return;
    m.shutting_down = true;
    for (auto& [upper, r] : m.runtimes) {
        if (r.status.state == kStopped || r.status_handle == 0 || (r.status.controls_accepted & kAcceptShutdown) == 0)
            continue;
        std::string name = upper;
        // No Done is given because the handler's return is not what counts: the shutdown waits for
        // the state to become stopped. Services that refuse the control are not waited for.
        if (ControlServiceNamed(r.name, kControlShutdown, nullptr) == 0) m.awaiting_shutdown.push_back(name);
    }
    if (!m.awaiting_shutdown.empty()) {
        s.Log("shutdown: SERVICE_CONTROL_SHUTDOWN sent to " + std::to_string(m.awaiting_shutdown.size()) +
              " service(s)");
        // One limit for all services together; when it passes, the shutdown goes ahead even if
        // some have not stopped.
        s.clock().Add(s.clock().Now() + kShutdownLimitMs, [] { TheServer().RequestShutdown(); });
    }
    // Needed for the case with nothing to wait for, where no later `Stopped` would set the
    // shutdown off.
    CheckShutdown();
}

namespace {

void CheckShutdown() {
    auto& m = TheManager();
    // `Stopped` calls this for every service that stops, so in normal running it must end here.
    if (!m.shutting_down) return;
    std::erase_if(m.awaiting_shutdown, [](const std::string& upper) {
        Runtime* r = FindRuntime(upper);
        return r == nullptr || r->status.state == kStopped;
    });
    if (m.awaiting_shutdown.empty()) TheServer().RequestShutdown();
}

}  // namespace

// ---- requests ------------------------------------------------------------------

void On(Connection& c, const proto::ScmOpen& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    if (!s.IsNt()) return s.Fail<proto::ScmOpen>(c, kErrorCallNotImplemented);
    std::string database;
    if (!ParseName(data, database)) return s.Fail<proto::ScmOpen>(c, 87);
    if (!database.empty() && Upper(database) != "SERVICESACTIVE")
        return s.Fail<proto::ScmOpen>(c, kErrorDatabaseDoesNotExist);
    // Generic rights are mapped before the check below, so they cannot slip past it. Generic
    // execute gives 0x00020021, whose 0x0020 lies outside `kManagerRead`, and an ordinary user
    // gets 5.
    std::uint32_t access = MapGeneric(request.access, kManagerRead, 0x00020000 | 0x0002 | 0x0008,
                                      0x00020000 | kManagerConnect | 0x0020, kManagerAllAccess);
    // Only administrators and the system account have more than reading.
    if (!Privileged(c) && (access & ~kManagerRead) != 0) return s.Fail<proto::ScmOpen>(c, 5);
    s.Reply<proto::ScmOpen>(c, 0, {AddScHandle(c, {true, {}, access | kManagerConnect})});
}

void On(Connection& c, const proto::ScmOpenService& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    ScHandle* manager = FindHandle(c, request.manager);
    if (manager == nullptr || !manager->manager) return s.Fail<proto::ScmOpenService>(c, 6);
    std::string name;
    if (!ParseName(data, name)) return s.Fail<proto::ScmOpenService>(c, kErrorInvalidName);
    if (!ValidServiceName(name)) return s.Fail<proto::ScmOpenService>(c, kErrorInvalidName);
    auto key = ServiceKeyName(name);
    if (!key) return s.Fail<proto::ScmOpenService>(c, kErrorDoesNotExist);
    // An ordinary user asking for generic read gets 0x0002008D, which lies within
    // `kServiceUserRights`; generic execute includes the start right 0x0010 and is refused.
    std::uint32_t access = MapGeneric(request.access, 0x00020000 | 0x000D | 0x0080, 0x00020000 | 0x0002,
                                      0x00020000 | 0x0010 | 0x0020 | 0x0040 | 0x0100, kServiceAllAccess);
    if (!Privileged(c) && (access & ~kServiceUserRights) != 0) return s.Fail<proto::ScmOpenService>(c, 5);
    // The handle stores the name, not the `Runtime`, so `ServiceOf` notices when the key is
    // deleted while the handle is open.
    s.Reply<proto::ScmOpenService>(c, 0, {AddScHandle(c, {false, Upper(*key), access})});
}

void On(Connection& c, const proto::ScmClose& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto& tables = TheManager().handles;
    auto table = tables.find(c.thread->process->id);
    // Serves both kinds of handle. Closing the manager's handle leaves the service handles opened
    // through it valid, and closing one twice gives 6.
    if (table == tables.end() || table->second.erase(request.handle) == 0) return s.Fail<proto::ScmClose>(c, 6);
    s.Reply<proto::ScmClose>(c, 0);
}

void On(Connection& c, const proto::ScmStart& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    Runtime* r = nullptr;
    if (std::uint32_t error = ServiceOf(c, request.service, kServiceStart, r)) return s.Fail<proto::ScmStart>(c, error);
    std::vector<std::string> args;
    std::size_t at = 0;
    // The arguments lie back to back, each closed by a NUL: "a", NUL, NUL gives "a" and an empty
    // string. A last string without its NUL is refused, and no data means no arguments.
    while (at < data.size()) {
        const void* end = std::memchr(data.data() + at, 0, data.size() - at);
        if (end == nullptr) return s.Fail<proto::ScmStart>(c, 87);
        std::size_t len = static_cast<const std::uint8_t*>(end) - (data.data() + at);
        args.emplace_back(reinterpret_cast<const char*>(data.data() + at), len);
        at += len + 1;
    }
    std::string name = r->name;
    BlockUntil(
        c, [&](Done done) { return StartService(name, args, std::move(done)); },
        [](Connection& c, std::uint32_t error) { TheServer().Fail<proto::ScmStart>(c, error); });
}

void On(Connection& c, const proto::ScmControl& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    // Pause, continue and the remaining codes below 128 fall to the pause/continue right; whether
    // the code is valid at all is decided later.
    std::uint32_t needed = request.control == kControlStop        ? kServiceStop
                           : request.control == kControlInterrogate ? kServiceInterrogate
                           : request.control >= 128                 ? kServiceUserDefined
                                                                    : kServicePauseContinue;
    Runtime* r = nullptr;
    if (std::uint32_t error = ServiceOf(c, request.service, needed, r)) return s.Fail<proto::ScmControl>(c, error);
    // SERVICE_CONTROL_SHUTDOWN is the system's own.
    if (request.control == kControlShutdown) return s.Fail<proto::ScmControl>(c, 87);
    std::string upper = Upper(r->name);
    // The first function runs before `BlockUntil` returns and may use `r` from this frame. The
    // second can run much later, so it holds the name and reads the status then, which lets the
    // reply show what the handler reported.
    BlockUntil(
        c, [&](Done done) { return ControlServiceNamed(r->name, request.control, std::move(done)); },
        [upper](Connection& c, std::uint32_t error) {
            Runtime* r = FindRuntime(upper);
            proto::ScmControl::Reply reply{};
            if (r != nullptr) reply.status = r->status;
            TheServer().Reply<proto::ScmControl>(c, error, reply);
        });
}

void On(Connection& c, const proto::ScmQuery& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Runtime* r = nullptr;
    if (std::uint32_t error = ServiceOf(c, request.service, kServiceQueryStatus, r))
        return s.Fail<proto::ScmQuery>(c, error);
    s.Reply<proto::ScmQuery>(c, 0, {r->status});
}

void On(Connection& c, const proto::DispatcherJoin&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    if (!s.IsNt()) return s.Fail<proto::DispatcherJoin>(c, kErrorCallNotImplemented);
    auto& m = TheManager();
    std::uint32_t pid = c.thread->process->id;
    if (m.dispatchers.count(pid) != 0) return s.Fail<proto::DispatcherJoin>(c, kErrorAlreadyRunning);
    std::vector<Runtime*> started;
    // Finds the services whose start put them in this process and which no dispatcher has taken
    // yet.
    for (auto& [upper, r] : m.runtimes)
        if (r.process_id == pid && !r.connected && r.status.state != kStopped) started.push_back(&r);
    // Only a process the manager started is a service process.
    if (started.empty()) return s.Fail<proto::DispatcherJoin>(c, kErrorNoDispatcher);
    Dispatcher d;
    d.thread = c.thread;
    std::size_t at = 0;
    while (at < data.size()) {
        const void* end = std::memchr(data.data() + at, 0, data.size() - at);
        if (end == nullptr) return s.Fail<proto::DispatcherJoin>(c, 87);
        std::size_t len = static_cast<const std::uint8_t*>(end) - (data.data() + at);
        d.names.push_back(Upper(std::string(reinterpret_cast<const char*>(data.data() + at), len)));
        at += len + 1;
    }
    // Stored only after the whole table has been read, so bad data changes nothing, and before the
    // loop, because `Stopped` calls `ExitIfIdle`, which looks the dispatcher up in this map.
    m.dispatchers[pid] = std::move(d);
    Dispatcher& dispatcher = m.dispatchers[pid];
    for (Runtime* r : started) {
        // An own-process service runs the table's first entry, whatever its
        // name; services that share a process are found by name.
        auto found = std::find(dispatcher.names.begin(), dispatcher.names.end(), Upper(r->name));
        if ((r->status.type & 0x10) != 0 && !dispatcher.names.empty()) found = dispatcher.names.begin();
        if (found == dispatcher.names.end()) {
            Finish(r->start_waiters, kErrorNotInExe);
            Stopped(*r, kErrorNotInExe);
            continue;
        }
        r->connected = true;
        s.clock().Cancel(r->start_timer);
        r->start_timer = 0;
        std::string order = r->name + '\0';
        for (const std::string& arg : r->args) order += arg + '\0';
        // Tells the process which `ServiceMain` to call: with the table A, B, a shared-process
        // service named b gets index 1.
        auto index = static_cast<std::uint32_t>(found - dispatcher.names.begin());
        dispatcher.orders.push_back({proto::DispatchOrder::Start, index, order});
        Finish(r->start_waiters, 0);
    }
    // If no service was found in the table, an Exit order is now waiting, and the dispatcher's
    // first `DispatcherNext` returns with it.
    ExitIfIdle(pid);
    s.Reply<proto::DispatcherJoin>(c, 0);
}

void On(Connection& c, const proto::DispatcherNext& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto& m = TheManager();
    std::uint32_t pid = c.thread->process->id;
    auto it = m.dispatchers.find(pid);
    // Orders go to the thread that joined; another thread of the same process gets 1063.
    if (it == m.dispatchers.end() || it->second.thread.lock() != c.thread)
        return s.Fail<proto::DispatcherNext>(c, kErrorNoDispatcher);
    Dispatcher& d = it->second;
    // Done before an order is taken, so the next queued control of that service can be sent and
    // picked up within this same call.
    if (request.handled != 0) ControlHandled(d);
    if (!d.orders.empty()) {
        Order order = std::move(d.orders.front());
        d.orders.pop_front();
        // Remembered so that the next call with `handled` set can be matched to the service whose
        // control it finishes.
        if (order.kind == proto::DispatchOrder::Control) d.control_service = Upper(order.data.substr(0, order.data.find('\0')));
        // Erasing destroys `d`, which is why the order was moved out first and the reply uses that
        // copy.
        if (order.kind == proto::DispatchOrder::Exit) m.dispatchers.erase(it);
        return s.Reply<proto::DispatcherNext>(c, 0, {order.kind, order.control}, wire::AsBytes(order.data));
    }
    auto block = std::make_unique<WaitBlock>();
    block->kind = WaitBlock::Kind::Message;
    // Holds the process id and not a reference, since the dispatcher may be erased during the
    // wait. A missing one counts as ready, so the thread wakes and is told 1063 instead of waiting
    // on.
    block->ready = [pid] {
        auto& dispatchers = TheManager().dispatchers;
        auto found = dispatchers.find(pid);
        return found == dispatchers.end() || !found->second.orders.empty();
    };
    block->finish = [](Connection& c, std::uint32_t, std::uint32_t error) {
        if (error != 0) return TheServer().Fail<proto::DispatcherNext>(c, error);
        std::vector<int> none;
        // Runs the request again to take the order, with `handled` 0 because the finished control
        // was already reported before the wait.
        On(c, proto::DispatcherNext{0}, {}, none);
    };
    s.Block(*c.thread, std::move(block), 0xFFFFFFFFu);
}

void On(Connection& c, const proto::ServiceRegisterHandler&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    if (!ParseName(data, name) || !ValidServiceName(name))
        return s.Fail<proto::ServiceRegisterHandler>(c, kErrorInvalidName);
    std::uint32_t pid = c.thread->process->id;
    Runtime* r = FindRuntime(Upper(name));
    // A match by name holds only for a service that runs in the calling process and whose start
    // the dispatcher has taken.
    if (r == nullptr || r->process_id != pid || !r->connected) {
        // The one service of an own-process service process answers to any name.
        r = nullptr;
        int hosted = 0;
        for (auto& [upper, candidate] : TheManager().runtimes)
            if (candidate.process_id == pid && candidate.connected) {
                ++hosted;
                if ((candidate.status.type & 0x10) != 0) r = &candidate;
            }
        // With two or more services connected in the process the wrong name would be ambiguous, so
        // the fallback needs exactly one, and that one must be of the own-process type.
        if (hosted != 1) r = nullptr;
    }
    if (r == nullptr) return s.Fail<proto::ServiceRegisterHandler>(c, kErrorDoesNotExist);
    // Registering again in the same run returns the same handle. `Stopped` clears it, so the next
    // run gets a new one.
    if (r->status_handle == 0) r->status_handle = TheManager().next_status_handle += 4;
    s.Reply<proto::ServiceRegisterHandler>(c, 0, {r->status_handle}, wire::AsBytes(r->name));
}

void On(Connection& c, const proto::ServiceSetStatus& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    Runtime* r = nullptr;
    // Both the handle and the calling process must match, so a process cannot set the status of a
    // service hosted elsewhere. The test for zero keeps a request with handle 0 from matching a
    // service that has no handler yet.
    for (auto& [upper, candidate] : TheManager().runtimes)
        if (candidate.status_handle != 0 && candidate.status_handle == request.status_handle &&
            candidate.process_id == c.thread->process->id)
            r = &candidate;
    if (r == nullptr) return s.Fail<proto::ServiceSetStatus>(c, 6);
    const proto::ServiceStatus& st = request.status;
    // States run from 1 (stopped) to 7 (paused), and the type must name a Win32 service. The check
    // comes before the assignment, so a bad report leaves the old status in place.
    if (st.state < kStopped || st.state > 7 || (st.type & 0x30) == 0 ||
        (st.controls_accepted & ~0xFFu) != 0)
        return s.Fail<proto::ServiceSetStatus>(c, 87);
    r->status = st;
    r->reported_ms = s.clock().Now();
    s.Reply<proto::ServiceSetStatus>(c, 0);
    // Passing 0 keeps the exit code the service has just reported; the rest of the clean-up,
    // including the dispatcher's Exit, follows from there.
    if (st.state == kStopped) Stopped(*r, 0);
}

void On(Connection& c, const proto::ToolService& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string name;
    if (!ParseName(data, name)) return s.Fail<proto::ToolService>(c, kErrorInvalidName);
    // The tool may disconnect before the answer is due, so the descriptor and the peer's process
    // id are kept instead of a reference to the connection.
    int fd = c.fd;
    pid_t peer = c.peer_pid;
    // The tool has no thread to park: its connection is answered later.
    auto answer = [fd, peer, name, start = request.start != 0](std::uint32_t error) {
        Connection* tool = TheServer().FindConnection(fd);
        // The descriptor may have been given to a new connection in the meantime; the kind and the
        // peer must still fit, or the answer is dropped.
        if (tool == nullptr || tool->kind != Connection::Kind::Tool || tool->peer_pid != peer) return;
        std::string text;
        if (error == 0) {
            auto key = ServiceKeyName(name);
            Runtime* r = key ? FindRuntime(Upper(*key)) : nullptr;
            static const char* const kStates[] = {"?", "stopped", "start-pending", "stop-pending", "running",
                                                  "continue-pending", "pause-pending", "paused"};
            std::uint32_t state = r ? r->status.state : kStopped;
            text = (key ? *key : name) + (start ? ": started, " : ": stop sent, ") + (state < 8 ? kStates[state] : "?") + "\n";
        }
        TheServer().Reply<proto::ToolService>(*tool, error, {}, wire::AsBytes(text));
    };
    std::uint32_t error = request.start != 0 ? StartService(name, {}, answer)
                                             : ControlServiceNamed(name, kControlStop, answer);
    // An error return means the callback was dropped, so it is called here. `answer` was copied
    // into the Done, not moved, and is still usable.
    if (error != 0) answer(error);
}

}  // namespace server
