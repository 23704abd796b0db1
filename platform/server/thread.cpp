// Threads: made by NewThread before the client starts them, so the machine
// knows every thread from the moment it exists; ended by their connection
// closing, ExitThread or TerminateThread.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "hardware.h"
#include "machine/cpu.h"
#include "mutex.h"
#include "server.h"

namespace server {

Thread::~Thread() = default;

std::string Thread::Describe() const {
    std::string text = "thread " + std::to_string(id);
    if (ended) return text + " ended, exit code " + std::to_string(exit_code);
    if (suspend_count > 0) return text + " suspended";
    if (wait != nullptr) {
        switch (wait->kind) {
        case WaitBlock::Kind::Sleep: return text + " sleeping";
        case WaitBlock::Kind::Start: return text + " starting";
        case WaitBlock::Kind::Message: return text + " waiting for messages";
        case WaitBlock::Kind::Wait: break;
        }
        text += " waiting on";
        for (const auto& object : wait->objects) text += " [" + object->Describe() + "]";
        return text;
    }
    return text + " running";
}

std::shared_ptr<Thread> Server::NewThreadRecord(const std::shared_ptr<Process>& process,
                                                bool suspended) {
    auto thread = std::make_shared<Thread>();
    thread->id = NewId();
    thread->process = process;
    thread->suspend_count = suspended ? 1 : 0;
    thread->affinity = process->affinity;
    process->threads.push_back(thread);
    return thread;
}

void Server::EndThread(Thread& thread, std::uint32_t exit_code) {
    if (thread.ended) return;
    // Keep the record alive while it is taken out of its process.
    std::shared_ptr<Thread> keep = std::static_pointer_cast<Thread>(thread.shared_from_this());
    thread.ended = true;
    if (thread.exit_code == 259) thread.exit_code = exit_code;
    CancelWait(thread);  // its reply has nowhere to go
    // Mutexes it still owns are abandoned; each passes to its next waiter.
    std::vector<std::shared_ptr<Mutex>> owned;
    owned.swap(thread.owned);
    for (const auto& mutex : owned) {
        mutex->Hold();
        if (mutex->owner != &thread) continue;
        mutex->Abandon();
        WakeWaiters(*mutex);
    }
    WakeWaiters(thread);
    RunThreadEndHooks(thread);
    auto process = thread.process;
    auto& threads = process->threads;
    std::erase_if(threads, [&](const std::shared_ptr<Thread>& t) { return t.get() == &thread; });
    // A process ends with its last thread, with that thread's exit code. A
    // thread that just went away was ended by its process leaving: a process
    // the server started then ends when it is reaped, with its own code; so
    // does one whose threads are going with it, whatever order their
    // connections close in.
    bool wait_for_reap = process->spawned && !process->reaped && (process->leaving || !thread.exit_code_given);
    if (threads.empty() && !process->ended && !wait_for_reap)
        EndProcess(*process, thread.exit_code);
}

void On(Connection& c, const proto::NewThread& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto thread = s.NewThreadRecord(c.thread->process, request.suspended != 0);
    std::uint32_t handle = s.AddHandle(*c.thread->process, thread, 0x001F03FF, false);
    s.Reply<proto::NewThread>(c, 0, {handle, thread->id, thread->id});
}

void On(Connection& c, const proto::ExitThread& request, wire::Bytes, std::vector<int>&) {
    // The thread's connection closes next; the code is kept until then.
    c.thread->exit_code = request.exit_code;
    c.thread->exit_code_given = true;
    TheServer().Reply<proto::ExitThread>(c, 0);
}

void On(Connection& c, const proto::TerminateThread& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto thread = s.LookupAs<Thread>(c, request.handle);
    if (thread == nullptr) return s.Fail<proto::TerminateThread>(c, 6);
    if (thread->ended) return s.Reply<proto::TerminateThread>(c, 0);
    thread->exit_code = request.exit_code;
    thread->exit_code_given = true;
    if (thread.get() == c.thread.get()) {
        // The client ends itself once it has the reply.
        return s.Reply<proto::TerminateThread>(c, 0);
    }
    if (thread->wait != nullptr && thread->connection != nullptr) {
        // Blocked in the server: the answer to its wait ends it.
        s.CompleteWait(*thread, 0, proto::kThreadTerminated);
    } else if (thread->linux_tid != 0) {
        // Running: the client's handler of this signal ends the thread.
        ::syscall(SYS_tgkill, thread->process->linux_pid, thread->linux_tid, SIGRTMIN + 3);
    }
    s.EndThread(*thread, request.exit_code);
    s.Reply<proto::TerminateThread>(c, 0);
}

void On(Connection& c, const proto::ResumeThread& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto found = s.LookupAs<Thread>(c, request.handle);
    if (found == nullptr) return s.Fail<proto::ResumeThread>(c, 6);
    auto& thread = *found;
    std::uint32_t previous = thread.suspend_count;
    if (thread.suspend_count > 0 && --thread.suspend_count == 0 && thread.wait != nullptr &&
        thread.wait->kind == WaitBlock::Kind::Start)
        s.CompleteWait(thread, 0);
    s.Reply<proto::ResumeThread>(c, 0, {previous});
}

void On(Connection& c, const proto::SetAffinity& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    auto found = s.LookupAs<Thread>(c, request.handle);
    if (found == nullptr) return s.Fail<proto::SetAffinity>(c, 6);
    auto& thread = *found;
    if (request.mask == 0 || (request.mask & ~thread.process->affinity) != 0)
        return s.Fail<proto::SetAffinity>(c, 87);
    std::uint32_t previous = thread.affinity;
    thread.affinity = request.mask;
    s.Reply<proto::SetAffinity>(c, 0, {previous});
}

void On(Connection& c, const proto::Cpuid& request, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    proto::Cpuid::Reply reply{};
    const std::uint32_t mask = c.thread != nullptr ? c.thread->affinity : 0;
    unsigned index = 0;
    while (index < 32 && (mask & (1u << index)) == 0) ++index;
    simpc::Processor* cpu = index < 32 ? simpc::FindProcessor(Hardware(), index) : nullptr;
    if (cpu != nullptr && cpu->IdFlagToggles()) {
        if (auto regs = cpu->Cpuid(request.leaf)) reply = {1, regs->eax, regs->ebx, regs->ecx, regs->edx};
    }
    s.Reply<proto::Cpuid>(c, 0, reply);
}

}  // namespace server
