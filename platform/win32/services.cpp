// The service control manager's calls, the service side (the dispatcher,
// the handler, the status) and RegisterServiceProcess of Windows 9x. The
// manager lives in the machine server; the dispatcher thread asks it for
// orders and runs them here: a ServiceMain on a thread of its own, a
// handler call on the dispatcher thread itself.
#include <windows.h>

#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "client.h"

using win32::Call;
using win32::Succeeded;

namespace {

// A service handle is the server's 32-bit number widened to pointer size, and ScValue turns it
// back. Zero becomes the null handle.
SC_HANDLE AsScHandle(std::uint32_t value) { return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(value)); }

std::uint32_t ScValue(SC_HANDLE handle) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle)); }

// An entry's position matters: a start order names the service by its index in the table, not by
// its name.
struct TableEntry {
    std::string name;
    LPSERVICE_MAIN_FUNCTIONA main = nullptr;
};

struct Handler {
    std::string service;  // as the manager names it
    LPHANDLER_FUNCTION proc = nullptr;
};

// The lock guards both vectors, because the dispatcher thread reads them while ServiceMain threads
// register their handlers. It is held for short lookups and changes, not across server calls or
// service code.
struct ServiceTable {
    std::mutex lock;
    std::vector<TableEntry> entries;
    std::vector<Handler> handlers;
};

ServiceTable& Table() {
    // The table is never deleted, so service threads that still run while the process exits can go
    // on using it.
    static ServiceTable* table = new ServiceTable;  // the process's one dispatcher
    return *table;
}

// The caller must hold the table's lock and drop the pointer before releasing it, since a later
// push_back can move the handlers. Names match without regard to case, and null means none is
// registered.
Handler* FindHandler(ServiceTable& table, const std::string& service) {
    for (Handler& handler : table.handlers)
        if (::strcasecmp(handler.service.c_str(), service.c_str()) == 0) return &handler;
    return nullptr;
}

// The zero-ended strings of an order.
std::vector<std::string> Split(const std::string& data) {
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < data.size();) {
        std::size_t end = data.find('\0', at);
        // A last string without its ending zero is still taken. Empty strings between others are
        // kept: "a\0\0b\0" gives "a", "" and "b", while empty data gives no parts at all.
        if (end == std::string::npos) end = data.size();
        parts.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// The dispatcher allocates this block, and the new thread owns and deletes it once CreateThread
// has succeeded.
struct MainStart {
    LPSERVICE_MAIN_FUNCTIONA main;
    std::vector<std::string> args;  // the service name first
};

DWORD WINAPI RunServiceMain(LPVOID parameter) {
    auto* start = static_cast<MainStart*>(parameter);
    std::vector<char*> argv;
    // These pointers lead into the strings of the start block, so the block has to live until the
    // service's main function returns.
    for (std::string& arg : start->args) argv.push_back(arg.data());
    // The closing null is not part of the count passed on: two arguments give a count of 2 and
    // three pointers.
    argv.push_back(nullptr);
    start->main(static_cast<DWORD>(start->args.size()), argv.data());
    delete start;
    return 0;
}

bool MachineNameIsLocal(LPCSTR machine) { return machine == nullptr || machine[0] == '\0'; }

}  // namespace

extern "C" {

SC_HANDLE WINAPI OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess) {
    // Null and an empty string both mean this machine. Any other name is refused before the server
    // is asked, even if it is this machine's own.
    if (!MachineNameIsLocal(lpMachineName)) {
        ::SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: no other machine is reachable
        return nullptr;
    }
    proto::ScmOpen::Reply reply{};
    if (!Succeeded(Call(proto::ScmOpen{dwDesiredAccess}, win32::NameBytes(lpDatabaseName), &reply))) return nullptr;
    return AsScHandle(reply.handle);
}

SC_HANDLE WINAPI OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess) {
    if (lpServiceName == nullptr) {
        ::SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    proto::ScmOpenService::Reply reply{};
    if (!Succeeded(Call(proto::ScmOpenService{ScValue(hSCManager), dwDesiredAccess}, win32::NameBytes(lpServiceName),
                        &reply)))
        return nullptr;
    return AsScHandle(reply.handle);
}

BOOL WINAPI StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors) {
    // A null array is fine as long as the count is zero.
    if (dwNumServiceArgs > 0 && lpServiceArgVectors == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string data;
    for (DWORD i = 0; i < dwNumServiceArgs; ++i) {
        if (lpServiceArgVectors[i] == nullptr) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        data += lpServiceArgVectors[i];
        // The ending zero keeps the arguments apart, so "a" and "bc" travel as five bytes and an
        // empty argument still counts as one byte.
        data += '\0';
    }
    // The limit covers the ending zeros too: 32768 bytes in all still pass, one more is refused.
    if (data.size() > 32 * 1024) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Succeeded(Call(proto::ScmStart{ScValue(hService)}, wire::AsBytes(data)));
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
    if (lpServiceStatus == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    proto::ScmControl::Reply reply{};
    // The raw error is kept, because the status must be copied for some failures as well, before
    // Succeeded turns the error into the result.
    DWORD error = Call(proto::ScmControl{ScValue(hService), dwControl}, {}, &reply);
    // The status is copied as raw bytes here and in the other status calls, which needs both
    // structures to have the same size.
    static_assert(sizeof(SERVICE_STATUS) == sizeof(proto::ServiceStatus));
    // NT fills the status for these refusals too.
    if (error == 0 || error == 1052 || error == 1061 || error == 1062)
        std::memcpy(lpServiceStatus, &reply.status, sizeof reply.status);
    return Succeeded(error);
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
    if (lpServiceStatus == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    proto::ScmQuery::Reply reply{};
    // On failure the caller's structure is left untouched.
    if (!Succeeded(Call(proto::ScmQuery{ScValue(hService)}, {}, &reply))) return FALSE;
    std::memcpy(lpServiceStatus, &reply.status, sizeof reply.status);
    return TRUE;
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) { return Succeeded(Call(proto::ScmClose{ScValue(hSCObject)})); }

// The call keeps its thread for as long as the process serves: it records the table, joins the
// manager, then runs orders until an Exit order (TRUE) or a failed request (FALSE).
BOOL WINAPI StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* lpServiceStartTable) {
    if (lpServiceStartTable == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ServiceTable& table = Table();
    std::string names;
    {
        std::lock_guard guard(table.lock);
        // What an earlier call recorded is dropped, handlers included, so services register their
        // handlers after the dispatcher has started.
        table.entries.clear();
        table.handlers.clear();
        // The table ends at the first entry with a null name. Names are sent in the same order as
        // the entries are stored, so the manager's index fits both.
        for (const SERVICE_TABLE_ENTRYA* entry = lpServiceStartTable; entry->lpServiceName != nullptr; ++entry) {
            if (entry->lpServiceProc == nullptr || std::strlen(entry->lpServiceName) > proto::kMaxServiceName) {
                ::SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            table.entries.push_back({entry->lpServiceName, entry->lpServiceProc});
            names += entry->lpServiceName;
            names += '\0';
        }
    }
    if (!Succeeded(Call(proto::DispatcherJoin{}, wire::AsBytes(names)))) return FALSE;
    // This goes out with the next request: 1 says that the control order just received has been
    // dealt with.
    std::uint32_t handled = 0;
    for (;;) {
        proto::DispatcherNext::Reply order{};
        std::string data;
        if (!Succeeded(Call(proto::DispatcherNext{handled}, {}, &order, &data))) return FALSE;
        // The flag is cleared once it has been sent, so each control order is reported a single
        // time.
        handled = 0;
        std::vector<std::string> parts = Split(data);
        // Exit is tested before the parts are, because it needs no service name. The other orders
        // are skipped without one.
        if (order.order == proto::DispatchOrder::Exit) return TRUE;
        if (parts.empty()) continue;
        if (order.order == proto::DispatchOrder::Start) {
            LPSERVICE_MAIN_FUNCTIONA main = nullptr;
            {
                // The manager says which entry of the table runs the service.
                std::lock_guard guard(table.lock);
                // An index beyond the table leaves main null and the order is dropped: with two
                // entries, 0 and 1 are valid and 2 is ignored.
                if (order.control < table.entries.size()) main = table.entries[order.control].main;
            }
            if (main == nullptr) continue;
            auto* start = new MainStart{main, parts};
            DWORD id = 0;
            // If no thread starts, nobody else would free the block, so it is deleted here.
            // Otherwise the handle is closed at once, which does not stop the thread.
            HANDLE thread = ::CreateThread(nullptr, 0, RunServiceMain, start, 0, &id);
            if (thread == nullptr) delete start;
            else ::CloseHandle(thread);
        } else if (order.order == proto::DispatchOrder::Control) {
            LPHANDLER_FUNCTION handler = nullptr;
            {
                // Only the pointer is fetched under the lock. The handler runs after its release,
                // so it may register a handler itself without blocking on this non-recursive
                // mutex.
                std::lock_guard guard(table.lock);
                if (Handler* found = FindHandler(table, parts[0])) handler = found->proc;
            }
            // The handler runs here, on the dispatcher thread.
            if (handler != nullptr) handler(order.control);
            // This is set even if no handler was found for the service.
            handled = 1;
        }
    }
}

SERVICE_STATUS_HANDLE WINAPI RegisterServiceCtrlHandlerA(LPCSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc) {
    if (lpServiceName == nullptr || lpHandlerProc == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    proto::ServiceRegisterHandler::Reply reply{};
    std::string service;
    // The reply brings back the service's name as the manager writes it. That name is stored, not
    // the caller's, because control orders are looked up by it.
    if (!Succeeded(Call(proto::ServiceRegisterHandler{}, win32::NameBytes(lpServiceName), &reply, &service))) return 0;
    ServiceTable& table = Table();
    std::lock_guard guard(table.lock);
    // Registering again replaces the function, so a service has at most one handler in the list.
    if (Handler* found = FindHandler(table, service)) found->proc = lpHandlerProc;
    else table.handlers.push_back({service, lpHandlerProc});
    return reply.status_handle;
}

BOOL WINAPI SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus) {
    if (lpServiceStatus == nullptr) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The status starts empty and is then filled as raw bytes from the caller's structure, relying
    // on the size check in ControlService.
    proto::ServiceSetStatus request{hServiceStatus, {}};
    std::memcpy(&request.status, lpServiceStatus, sizeof request.status);
    return Succeeded(Call(request));
}

DWORD WINAPI RegisterServiceProcess(DWORD dwProcessId, DWORD dwType) {
    // The result is a plain 1 or 0, not an error code.
    return Succeeded(Call(proto::RegisterServiceProcess{dwProcessId, dwType})) ? 1 : 0;
}

}  // extern "C"
