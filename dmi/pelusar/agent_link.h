// The library's one connection to the Alert on LAN agent. The agent's
// interface pointers belong to the apartment that made them, while
// attribute requests come from the command thread and from query callers
// on threads of their own (some without COM, some gone after their call).
// So the connection lives on a thread of the library's own, which
// initialises COM, makes the agent and runs every agent call; a caller
// hands it the call and waits for it, at most kAgentCallTimeout. A call
// that does not answer in time fails, and while it is still out every
// further call fails at once; its outputs live in the call, not the caller.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "aolagent.h"

namespace pelusar {

inline constexpr DWORD kAgentCallTimeout = 5000;  // ms

// What a call gets: the agent, on the agent's thread.
using AgentCall = std::function<HRESULT(IAOLConfig* agent)>;

// Connects once per process: COM on the agent's thread, the agent made with
// class context 7 asking for IAOLConfig, its Initialize called. False when
// any of it failed; it is never tried again.
bool ConnectAgent();

// Runs `call` on the agent's thread; its HRESULT, RPC_E_TIMEOUT when it did
// not answer in time or an earlier call is still out, CO_E_NOTINITIALIZED
// without a connection. Whatever `call` writes must be owned by it (capture
// a shared_ptr), since a late call may finish after its caller went.
HRESULT CallAgent(AgentCall call);

// Ends the agent's thread (the agent released, COM uninitialised there),
// waiting at most 5 s; at process end nothing is done, since the thread and
// the agent go with the process.
void StopAgent(bool process_ending);

// Forgets the connection so that the next ConnectAgent tries again (tests:
// each process connects once).
void ResetAgentForTests();

}  // namespace pelusar
