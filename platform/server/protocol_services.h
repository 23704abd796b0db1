// Requests of the service control manager and the event log; part of
// protocol.h.
//
// Service handles (SC_HANDLE) are numbers of the calling process's own
// service-handle table, not kernel handles: CloseServiceHandle closes them.
#pragma once

#include <cstdint>

namespace proto {

inline constexpr std::uint32_t kMaxServiceName = 256;

// SERVICE_STATUS as the calls pass it.
struct ServiceStatus {
    std::uint32_t type;
    std::uint32_t state;
    std::uint32_t controls_accepted;
    std::uint32_t win32_exit_code;
    std::uint32_t service_exit_code;
    std::uint32_t check_point;
    std::uint32_t wait_hint;
};
static_assert(sizeof(ServiceStatus) == 28);

// OpenSCManagerA. Data: the database name (empty: the active one).
struct ScmOpen {
    std::uint32_t access;
    struct Reply {
        std::uint32_t handle;
    };
};

// OpenServiceA. Data: the service name.
struct ScmOpenService {
    std::uint32_t manager;
    std::uint32_t access;
    struct Reply {
        std::uint32_t handle;
    };
};

// StartServiceA: answers once the service's dispatcher has taken the start
// (or 1053 after 30 s). Data: the arguments, each ended by a zero byte.
struct ScmStart {
    std::uint32_t service;
    using Reply = Empty;
};

// ControlService: answers once the handler has run. The reply's status is
// filled for the errors that NT fills it for too.
struct ScmControl {
    std::uint32_t service;
    std::uint32_t control;
    struct Reply {
        ServiceStatus status;
    };
};

struct ScmQuery {
    std::uint32_t service;
    struct Reply {
        ServiceStatus status;
    };
};

struct ScmClose {
    std::uint32_t handle;
    using Reply = Empty;
};

// StartServiceCtrlDispatcherA: the calling thread becomes the process's
// dispatcher. Data: the names of its table, each ended by a zero byte.
struct DispatcherJoin {
    using Reply = Empty;
};

enum class DispatchOrder : std::uint32_t { Start = 1, Control, Exit };

// The dispatcher's next order; `handled` says the previous Control order's
// handler has returned. Data of the reply: for Start the service name and
// its arguments, for Control the service name, each ended by a zero byte.
struct DispatcherNext {
    std::uint32_t handled;
    struct Reply {
        DispatchOrder order;
        std::uint32_t control;
    };
};

// RegisterServiceCtrlHandlerA. Data: the service name.
struct ServiceRegisterHandler {
    struct Reply {
        std::uint32_t status_handle;
    };
};

struct ServiceSetStatus {
    std::uint32_t status_handle;
    ServiceStatus status;
    using Reply = Empty;
};

// RegisterServiceProcess on Windows 9x: type 1 registers, 0 unregisters.
struct RegisterServiceProcess {
    std::uint32_t process_id;
    std::uint32_t type;
    using Reply = Empty;
};

// ---- the event log ------------------------------------------------------------

inline constexpr std::uint32_t kMaxEventStrings = 256;
inline constexpr std::uint32_t kMaxEventStringChars = 32 * 1024;
// What one entry carries at most (strings, data and SID together), so that
// a request and a record both fit a message.
inline constexpr std::uint32_t kMaxEventBytes = 96 * 1024;

// RegisterEventSourceA (reading 0) or OpenEventLogA (reading 1). Data: the
// source or log name.
struct EventOpen {
    std::uint32_t reading;
    struct Reply {
        std::uint32_t handle;
    };
};

struct EventClose {
    std::uint32_t handle;
    std::uint32_t reading;
    using Reply = Empty;
};

// ReportEventA. Data: the user SID (sid_size bytes), the strings (each
// ended by a zero byte), then the data bytes.
struct EventReport {
    std::uint32_t source;
    std::uint16_t type;
    std::uint16_t category;
    std::uint32_t event_id;
    std::uint32_t string_count;
    std::uint32_t sid_size;
    std::uint32_t data_size;
    using Reply = Empty;
};

// ReadEventLogA: as many whole records as fit `size` bytes. Data of the
// reply: the records in EVENTLOGRECORD form.
struct EventRead {
    std::uint32_t handle;
    std::uint32_t flags;
    std::uint32_t record;
    std::uint32_t size;
    struct Reply {
        std::uint32_t needed;  // with 122: the size of the next record
    };
};

// ---- the tool -----------------------------------------------------------------

// Data of the reply: one line per service (NT) or service process (9x).
struct ListServices {
    using Reply = Empty;
};

// `machine service start|stop NAME`. Data: the name. Data of the reply: a
// line that says how it went.
struct ToolService {
    std::uint32_t start;
    using Reply = Empty;
};

// Data: the source to list (empty: every one). The reply passes the text in
// a memory file.
struct ListEvents {
    using Reply = Empty;
};

}  // namespace proto

#define PROTOCOL_SERVICES(X)                                                    \
    X(ScmOpen) X(ScmOpenService) X(ScmStart) X(ScmControl) X(ScmQuery)          \
    X(ScmClose) X(DispatcherJoin) X(DispatcherNext) X(ServiceRegisterHandler)   \
    X(ServiceSetStatus) X(RegisterServiceProcess)                              \
    X(EventOpen) X(EventClose) X(EventReport) X(EventRead)                      \
    X(ListServices) X(ToolService) X(ListEvents)
