// Processes: the ones the server starts (CreateProcess) and the ones that
// connect on their own (a test, a program started from a shell). A process
// ends with its last thread, with ExitProcess or TerminateProcess, or when
// its Linux process dies; its handles close and its mutexes are abandoned.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "../shared/arena.h"
#include "server.h"
#include "program_start.h"
#include "window.h"

extern char** environ;

namespace server {

namespace {

constexpr std::uint32_t kCreateSuspended = 0x4;
constexpr std::uint32_t kProcessAllAccess = 0x001F0FFF;
constexpr std::uint32_t kThreadAllAccess = 0x001F03FF;

// Splits the data of a request into its zero-ended strings.
bool SplitStrings(wire::Bytes data, std::size_t count, std::vector<std::string>& out,
                  wire::Bytes& rest) {
    // Each string must have its zero within the data; if one lacks it the whole request is
    // refused. For a count of 2, the bytes a, 0, 0, x give "a", an empty string and x as the rest.
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const void* end = std::memchr(data.data() + at, 0, data.size() - at);
        if (end == nullptr) return false;
        std::size_t len = static_cast<const std::uint8_t*>(end) - (data.data() + at);
        out.emplace_back(reinterpret_cast<const char*>(data.data() + at), len);
        at += len + 1;
    }
    rest = data.subspan(at);
    return true;
}

// The arguments of a Windows command line after the program's own name:
// blanks separate them, double quotes group them.
std::vector<std::string> CommandLineArguments(const std::string& line) {
    std::vector<std::string> args;
    std::string current;
    // The second flag records that an argument has begun, so a pair of quotes gives an empty
    // argument while a run of blanks gives none. The line p "a b" "" yields p, a b and an empty
    // one, and p is then dropped.
    bool quoted = false, any = false;
    for (char ch : line) {
        if (ch == '"') {
            quoted = !quoted;
            any = true;
        } else if ((ch == ' ' || ch == '\t') && !quoted) {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += ch;
            any = true;
        }
    }
    if (any) args.push_back(current);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

// Picks out entries to be kept from a child's inherited environment. The names include the equals
// sign, so MACHINE_DIRX=1 does not match.
bool IsMachineVariable(const std::string& entry) {
    for (const char* name : {"MACHINE_DIR=", "MACHINE_PROCESS_TOKEN=", "MACHINE_COMMAND_LINE=",
                             "MACHINE_SHOW_WINDOW=", "MACHINE_ACCOUNT=", "MACHINE_IMAGE="})
        if (entry.rfind(name, 0) == 0) return true;
    return false;
}

// Copies of the process data, with the cursor of the walk. Processes that end later stay in the
// list.
struct Snapshot : Object {
    static constexpr proto::ObjectType kType = proto::ObjectType::Snapshot;
    Snapshot() : Object(kType) {}
    struct Entry {
        std::uint32_t id, parent, threads;
        std::string name;
    };
    std::vector<Entry> entries;
    std::size_t next = 0;
};

}  // namespace

std::string Process::Describe() const {
    return "process " + std::to_string(id) + " " + image + (ended ? " ended" : "");
}

std::uint32_t Server::ProcessorMask() const {
    // Four processors give 0xF. The case of 32 or more stands apart because shifting a 32-bit
    // value by its full width is undefined.
    return config_.processors >= 32 ? 0xFFFFFFFFu : (1u << config_.processors) - 1;
}

// Ended processes are not found, as EndProcess takes them out of the map, though a handle may
// still keep the object alive.
std::shared_ptr<Process> Server::FindProcess(std::uint32_t id) const {
    auto it = processes_.find(id);
    return it == processes_.end() ? nullptr : it->second;
}

void Server::EndProcess(Process& process, std::uint32_t exit_code) {
    // A process ends once: the mark is set before the threads are ended, so a call that comes back
    // here meanwhile returns at once.
    if (process.ended) return;
    // Closing handles and erasing the map entry may drop the last other references, while the
    // process is still used below.
    std::shared_ptr<Process> keep = std::static_pointer_cast<Process>(process.shared_from_this());
    process.ended = true;
    // 259 is the still-active code, so it stands for no code yet; one set by ExitProcess or
    // TerminateProcess stays.
    if (process.exit_code == 259) process.exit_code = exit_code;
    if (!process.requests_by_kind.empty()) {
        std::string line = "process " + std::to_string(process.id) + " requests by kind:";
        for (const auto& [code, count] : process.requests_by_kind)
            line += std::string(" ") + proto::CodeName(code) + " " + std::to_string(count);
        Log(line);
        // The machine folder of a test goes with it: the counts go to the file named too.
        if (std::FILE* out = std::fopen(::getenv("MACHINE_REQUEST_KINDS"), "a")) {
            std::fprintf(out, "%s %s\n", process.image.c_str(), line.c_str());
            std::fclose(out);
        }
    }
    // The loop runs over a copy, so ending a thread may change the process's own list.
    for (auto& thread : std::vector(process.threads)) {
        if (thread->exit_code == 259) thread->exit_code = process.exit_code;
        EndThread(*thread, process.exit_code);
    }
    RunProcessEndHooks(process);
    process.handles.Clear();
    processes_.erase(process.id);
    // Waiters are woken last, when the exit code is final and the handles are closed.
    WakeWaiters(process);
    Log("process " + std::to_string(process.id) + " " + process.image + " ended, exit code " +
        std::to_string(process.exit_code));
}

void Server::OnChildExit(pid_t pid, int status) {
    // The copy is needed because EndProcess erases from the map. A process that already ended
    // through a request is no longer in it, so its reported exit code stands.
    for (auto& [id, process] : std::map(processes_)) {
        if (process->linux_pid != pid) continue;
        process->reaped = true;
        // Linux keeps just the low eight bits of an exit status, so a full 32-bit code arrives
        // only through a request. Any death by signal is shown as an access violation.
        std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status))
                                               : 0xC0000005u;  // died of a signal
        EndProcess(*process, code);
    }
}

void On(Connection& c, const proto::HelloProcess& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::shared_ptr<Process> process;
    // The token is the process id that SpawnProgram put in the child's environment. It counts
    // once, and only from the Linux process that was started.
    if (request.token != 0) {
        // A process the server started: it proves it by its Linux process id.
        process = s.FindProcess(request.token);
        if (process == nullptr || !process->spawned || process->connected ||
            process->linux_pid != c.peer_pid)
            return s.Fail<proto::HelloProcess>(c, 5);
    } else {
        process = std::make_shared<Process>();
        process->id = s.NewId();
        process->linux_pid = c.peer_pid;
        process->account = request.account;
        process->image.assign(reinterpret_cast<const char*>(data.data()), data.size());
        process->affinity = s.ProcessorMask();
        s.NewThreadRecord(process, false);
        s.AddProcess(process);
        s.Log("process " + std::to_string(process->id) + " " + process->image + " connected");
    }
    process->connected = true;
    process->connection = &c;
    c.kind = Connection::Kind::Process;
    c.process = process;
    // A record with neither connection nor Linux thread id has not been claimed yet, and its id
    // becomes the token for HelloThread.
    std::uint32_t main_token = 0;
    for (const auto& thread : process->threads)
        if (thread->connection == nullptr && thread->linux_tid == 0) main_token = thread->id;
    proto::HelloProcess::Reply reply{process->id, main_token, s.config().platform, arena::kSize,
                                     windows::OwnSenderRights(*process)};
    int arena = s.arena_fd();
    s.Reply<proto::HelloProcess>(c, 0, reply, {}, std::span<const int>(&arena, 1));
}

void On(Connection& c, const proto::HelloThread& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto process = s.FindProcess(request.process_id);
    if (process == nullptr || process->linux_pid != c.peer_pid)
        return s.Fail<proto::HelloThread>(c, 5);
    std::shared_ptr<Thread> thread;
    if (request.token != 0) {
        // A token claims its record once, since the claim fills in both fields tested here. A
        // thread without a token gets a fresh record instead.
        for (const auto& candidate : process->threads)
            if (candidate->id == request.token && candidate->connection == nullptr &&
                candidate->linux_tid == 0)
                thread = candidate;
        if (thread == nullptr) return s.Fail<proto::HelloThread>(c, 5);
    } else {
        thread = s.NewThreadRecord(process, false);
    }
    thread->connection = &c;
    thread->linux_tid = static_cast<pid_t>(request.linux_tid);
    c.kind = Connection::Kind::Thread;
    c.thread = thread;
    c.process = process;
    // For a suspended thread no reply is sent here; a Start block without a time limit takes its
    // place.
    if (thread->suspend_count > 0) {
        auto block = std::make_unique<WaitBlock>();
        block->kind = WaitBlock::Kind::Start;
        s.Block(*thread, std::move(block), 0xFFFFFFFFu);
        return;
    }
    s.Reply<proto::HelloThread>(c, 0, {thread->id});
}

void On(Connection& c, const proto::HelloTool&, wire::Bytes, std::vector<int>&) {
    c.kind = Connection::Kind::Tool;
    TheServer().Reply<proto::HelloTool>(c, 0, {static_cast<std::uint32_t>(::getpid())});
}

std::vector<std::string> ServerEnvironment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!IsMachineVariable(*entry)) env.emplace_back(*entry);
    return env;
}

// Returns 0 or a Windows error. The early access test leaves both out parameters untouched, and a
// failed start resets them, so they count only with 0.
std::uint32_t SpawnProgram(const SpawnSpec& spec, std::shared_ptr<Process>& process,
                           std::shared_ptr<Thread>& thread) {
    Server& s = TheServer();
    if (::access(spec.linux_path.c_str(), X_OK) != 0) return 2;
    process = std::make_shared<Process>();
    process->id = s.NewId();
    process->parent_id = spec.parent_id;
    process->account = spec.account;
    process->image = spec.image;
    process->spawned = true;
    process->affinity = s.ProcessorMask();
    // Both records exist before the child does, because its environment must carry the process id.
    thread = s.NewThreadRecord(process, spec.suspended);

    std::vector<std::string> env = spec.env;
    env.push_back("MACHINE_DIR=" + s.machine_dir());
    env.push_back("MACHINE_PROCESS_TOKEN=" + std::to_string(process->id));
    env.push_back("MACHINE_COMMAND_LINE=" + spec.command_line);
    env.push_back("MACHINE_SHOW_WINDOW=" + std::to_string(spec.show_window));
    env.push_back("MACHINE_IMAGE=" + process->image);
    std::vector<char*> envp;
    // These are pointers into the strings, so env must not change again before the spawn; the same
    // goes for args below.
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = CommandLineArguments(spec.command_line);
    // The program's own name was dropped from the command line and the Linux path takes its place:
    // /opt/p with the line p /x gives the arguments /opt/p and /x.
    args.insert(args.begin(), spec.linux_path);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The server blocks these for its signalfd; the child must not inherit that.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    int failed = ::posix_spawn(&pid, spec.linux_path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        process.reset();
        thread.reset();
        // posix_spawn returns its error rather than setting errno. A missing file becomes 2 and
        // everything else 8.
        return failed == ENOENT ? 2 : 8;
    }
    // HelloProcess and OnChildExit recognise the child by this id, so it is set before the process
    // is added.
    process->linux_pid = pid;
    s.AddProcess(process);
    s.Log("process " + std::to_string(process->id) + " " + process->image + " started: " + spec.command_line);
    return 0;
}

void On(Connection& c, const proto::CreateProcess& request, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::vector<std::string> strings;
    wire::Bytes env_data;
    if (!SplitStrings(data, 4, strings, env_data)) return s.Fail<proto::CreateProcess>(c, 87);
    SpawnSpec spec;
    spec.linux_path = strings[0];
    spec.command_line = strings[1];
    spec.image = strings[2];
    spec.cwd = strings[3];
    spec.parent_id = c.thread->process->id;
    spec.account = c.thread->process->account;  // a child runs as its creator
    spec.suspended = (request.flags & kCreateSuspended) != 0;
    spec.show_window = request.show_window;
    for (std::size_t at = 0; at < env_data.size();) {
        const char* entry = reinterpret_cast<const char*>(env_data.data() + at);
        // The block ends at an empty string or at the end of the data, and strnlen keeps a last
        // entry without its zero within bounds.
        std::size_t len = ::strnlen(entry, env_data.size() - at);
        if (len == 0) break;
        std::string text(entry, len);
        // Markers inherited from the parent are left out, so they cannot stand beside the values
        // SpawnProgram adds.
        if (!IsMachineVariable(text)) spec.env.push_back(std::move(text));
        at += len + 1;
    }
    std::shared_ptr<Process> process;
    std::shared_ptr<Thread> thread;
    if (std::uint32_t error = SpawnProgram(spec, process, thread)) return s.Fail<proto::CreateProcess>(c, error);
    proto::CreateProcess::Reply reply{};
    reply.process_handle = s.AddHandle(*c.thread->process, process, kProcessAllAccess, false);
    reply.thread_handle = s.AddHandle(*c.thread->process, thread, kThreadAllAccess, false);
    reply.process_id = process->id;
    reply.thread_id = thread->id;
    s.Reply<proto::CreateProcess>(c, 0, reply);
}

void On(Connection& c, const proto::ExitProcess& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto process = c.process;
    // The client leaves at once; its waiters learn of it now, not at the close.
    process->exit_code = request.exit_code;
    // The reply goes out before EndProcess ends the threads of this very client.
    s.Reply<proto::ExitProcess>(c, 0);
    s.EndProcess(*process, request.exit_code);
}

void On(Connection& c, const proto::TerminateProcess& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto process = s.LookupAs<Process>(c, request.handle);
    if (process == nullptr) return s.Fail<proto::TerminateProcess>(c, 6);
    if (process->ended) return s.Fail<proto::TerminateProcess>(c, 5);
    process->exit_code = request.exit_code;
    // A process ending itself gets its reply first and is sent no signal, so it can still receive
    // that reply.
    if (process.get() == c.thread->process.get()) {
        s.Reply<proto::TerminateProcess>(c, 0);
        s.EndProcess(*process, request.exit_code);
        return;
    }
    // The check keeps an unset id from reaching kill, where 0 would mean the server's whole
    // process group.
    if (process->linux_pid > 0) ::kill(process->linux_pid, SIGKILL);
    // Ending the record now fixes the requested code. When the killed child is reported later,
    // OnChildExit no longer finds it and cannot put 0xC0000005 in its place.
    s.EndProcess(*process, request.exit_code);
    s.Reply<proto::TerminateProcess>(c, 0);
}

void On(Connection& c, const proto::GetExitCode& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto object = s.Lookup(c, request.handle);
    if (object != nullptr && object->type() == proto::ObjectType::Thread)
        return s.Reply<proto::GetExitCode>(c, 0, {static_cast<Thread&>(*object).exit_code});
    if (object != nullptr && object->type() == proto::ObjectType::Process)
        return s.Reply<proto::GetExitCode>(c, 0, {static_cast<Process&>(*object).exit_code});
    s.Fail<proto::GetExitCode>(c, 6);
}

void On(Connection& c, const proto::GetProcessAffinity& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto process = s.LookupAs<Process>(c, request.handle);
    if (process == nullptr) return s.Fail<proto::GetProcessAffinity>(c, 6);
    s.Reply<proto::GetProcessAffinity>(c, 0, {process->affinity, s.ProcessorMask()});
}

void On(Connection& c, const proto::Snapshot& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    constexpr std::uint32_t kSnapProcess = 0x2;
    auto snapshot = std::make_shared<Snapshot>();
    // Without this flag the snapshot is empty, but the caller still gets a handle.
    if (request.flags & kSnapProcess) {
        for (const auto& [id, process] : s.processes()) {
            std::string name = process->image;
            // Windows NT shows the file name, Windows 9x the whole path.
            if (s.IsNt()) {
                // C:\APPS\A.EXE becomes A.EXE; a name without a slash stays whole.
                auto slash = name.find_last_of("\\/");
                if (slash != std::string::npos) name = name.substr(slash + 1);
            }
            snapshot->entries.push_back({id, process->parent_id,
                                         static_cast<std::uint32_t>(process->threads.size()), name});
        }
    }
    std::uint32_t handle = s.AddHandle(*c.thread->process, snapshot, 0, false);
    s.Reply<proto::Snapshot>(c, 0, {handle});
}

void On(Connection& c, const proto::SnapshotNext& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto found = s.LookupAs<Snapshot>(c, request.handle);
    if (found == nullptr) return s.Fail<proto::SnapshotNext>(c, 6);
    auto& snapshot = *found;
    // Asking with first set starts the walk again. Error 18 means no more files and ends it; an
    // empty snapshot gives 18 straight away.
    if (request.first) snapshot.next = 0;
    if (snapshot.next >= snapshot.entries.size()) return s.Fail<proto::SnapshotNext>(c, 18);
    const auto& entry = snapshot.entries[snapshot.next++];
    s.Reply<proto::SnapshotNext>(c, 0, {entry.id, entry.parent, entry.threads}, wire::AsBytes(entry.name));
}

}  // namespace server
