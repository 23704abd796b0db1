/*
 * Runs calls on the agent one at a time on a single worker thread while callers wait a limited
 * time for the result. Run wraps a call in a Job, Post queues it and starts the thread if none
 * runs, and AgentThread takes jobs from the front, stores the result and signals the job's event.
 * g_lock covers the queue, both handles and the outstanding job, but is not held while a call
 * runs. ConnectAgent has to succeed before CallAgent passes anything on; StopAgent ends the thread
 * with a job marked quit.
 */
#include "agent_link.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace pelusar {

namespace {

// Shared by the waiting caller, the queue and the thread: whichever lets go last closes the event,
// so a late SetEvent still finds an open handle.
struct Job {
    AgentCall call;
    bool quit = false;
    HANDLE done = nullptr;
    std::atomic<bool> finished{false};
    HRESULT result = E_FAIL;
    ~Job() {
        if (done != nullptr) CloseHandle(done);
    }
};

std::mutex g_lock;
std::deque<std::shared_ptr<Job>> g_queue;
HANDLE g_wake = nullptr;
HANDLE g_thread = nullptr;
IAOLConfig* g_agent = nullptr;  // touched on the agent's thread only
bool g_tried = false;
bool g_connected = false;
std::shared_ptr<Job> g_outstanding;  // a call that did not answer in time

DWORD WINAPI AgentThread(LPVOID) {
    HRESULT com = CoInitialize(nullptr);
    for (;;) {
        WaitForSingleObject(g_wake, INFINITE);
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::lock_guard guard(g_lock);
                // The wake event resets itself and several posts can merge into one signal, so
                // each wake drains the queue until it is empty.
                if (g_queue.empty()) break;
                job = g_queue.front();
                g_queue.pop_front();
            }
            if (job->quit) {
                // The agent is released before COM goes, both on the thread that set them up.
                if (g_agent != nullptr) g_agent->Release();
                g_agent = nullptr;
                if (SUCCEEDED(com)) CoUninitialize();
                job->finished = true;
                SetEvent(job->done);
                return 0;
            }
            job->result = job->call(g_agent);
            job->finished = true;
            SetEvent(job->done);
        }
    }
}

// Hands the job to the agent's thread, started when there is none.
void ForgetThread() {
    // Needs g_lock held and the thread ended, since a live thread would still wait on g_wake.
    CloseHandle(g_thread);
    g_thread = nullptr;
    CloseHandle(g_wake);
    g_wake = nullptr;
    g_queue.clear();
}

bool Post(const std::shared_ptr<Job>& job) {
    std::lock_guard guard(g_lock);
    // A thread told to quit while its call was out has ended after it.
    if (g_thread != nullptr && WaitForSingleObject(g_thread, 0) == WAIT_OBJECT_0) ForgetThread();
    if (g_thread == nullptr) {
        if (g_wake == nullptr) g_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        DWORD id = 0;
        if (g_wake != nullptr) g_thread = CreateThread(nullptr, 0, AgentThread, nullptr, 0, &id);
        if (g_thread == nullptr) return false;
    }
    g_queue.push_back(job);
    SetEvent(g_wake);
    return true;
}

HRESULT Run(AgentCall call) {
    {
        std::lock_guard guard(g_lock);
        if (g_outstanding != nullptr) {
            if (!g_outstanding->finished) return RPC_E_TIMEOUT;
            g_outstanding.reset();
        }
    }
    auto job = std::make_shared<Job>();
    job->call = std::move(call);
    job->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (job->done == nullptr || !Post(job)) return E_OUTOFMEMORY;
    // The wait includes time spent queued behind other jobs. A job that times out is not withdrawn
    // and can still run later.
    if (WaitForSingleObject(job->done, kAgentCallTimeout) != WAIT_OBJECT_0) {
        std::lock_guard guard(g_lock);
        // If the job finishes just before this line, the next Run sees its flag and clears the
        // entry.
        g_outstanding = job;
        return RPC_E_TIMEOUT;
    }
    return job->result;
}

}  // namespace

bool ConnectAgent() {
    if (g_tried) return g_connected;
    g_tried = true;
    // Made and initialised on the agent's thread; the pointer stays there.
    HRESULT hr = Run([](IAOLConfig*) -> HRESULT {
        IAOLConfig* agent = nullptr;
        HRESULT made = CoCreateInstance(CLSID_AOLAgent, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER |
                                                                     CLSCTX_LOCAL_SERVER,
                                        IID_IAOLConfig, reinterpret_cast<void**>(&agent));
        if (FAILED(made) || agent == nullptr) return FAILED(made) ? made : E_NOINTERFACE;
        DWORD error = 0;
        HRESULT init = agent->Initialize(&error);
        if (init != S_OK || error != 0) {
            agent->Release();
            return init != S_OK ? init : E_FAIL;
        }
        g_agent = agent;
        return S_OK;
    });
    // Only S_OK counts, so a connect that times out stays false even if the agent turns up later;
    // the quit job still releases it.
    g_connected = hr == S_OK;
    return g_connected;
}

HRESULT CallAgent(AgentCall call) {
    if (!g_connected) return CO_E_NOTINITIALIZED;
    return Run(std::move(call));
}

void StopAgent(bool process_ending) {
    if (process_ending) return;
    HANDLE thread = nullptr;
    {
        std::lock_guard guard(g_lock);
        thread = g_thread;
    }
    if (thread == nullptr) return;
    auto quit = std::make_shared<Job>();
    quit->quit = true;
    quit->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!Post(quit)) return;
    // With a call still out the thread keeps its wake and its queue, the
    // quit at its end: it ends when that call returns.
    if (WaitForSingleObject(thread, 5000) != WAIT_OBJECT_0) return;
    // The thread's handle signals only after the agent's release and the COM clean-up, so the
    // handles and the queue can go now.
    std::lock_guard guard(g_lock);
    ForgetThread();
    g_outstanding.reset();
}

void ResetAgentForTests() {
    StopAgent(false);
    g_tried = false;
    g_connected = false;
}

}  // namespace pelusar
