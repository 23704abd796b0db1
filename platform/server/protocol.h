// Every request between a client and the machine server, declared once.
//
// A request is a fixed struct followed by variable data (names, buffers); its
// reply is a Win32 error code, the request's Reply struct and variable data,
// with file descriptors passed beside it where the reply says so. The client
// stubs (platform/win32) and the server dispatch (platform/server) are both
// made from PROTOCOL_REQUESTS, so the two sides cannot drift.
#pragma once

#include <cstddef>
#include <cstdint>

namespace proto {

enum class Code : std::uint16_t;

// Framing: every message starts with this header. A reply carries the code
// of its request and kReply; the payload of a reply starts with the error.
struct MessageHeader {
    std::uint32_t size;  // bytes that follow the header
    Code code;
    std::uint16_t flags;
};
static_assert(sizeof(MessageHeader) == 8);

inline constexpr std::uint16_t kRequest = 0;
inline constexpr std::uint16_t kReply = 1;
// In the middle of a request the server may ask the client to serve a
// callback (a driver reaching the caller's memory); the client answers it
// on the same connection before the reply comes.
inline constexpr std::uint16_t kCallback = 2;
inline constexpr std::uint16_t kCallbackAnswer = 3;

// The largest message either side sends; bigger data travels in mappings.
inline constexpr std::uint32_t kMaxMessage = 128 * 1024;

// Error the server answers a waiting thread with when TerminateThread ended
// it: the client stub ends the thread instead of returning.
inline constexpr std::uint32_t kThreadTerminated = 0xE0000001u;

struct Empty {};

// ---- connections ----------------------------------------------------------

// Account a process runs as. A service runs as the system account, a
// desktop program as the logged-on user.
enum class Account : std::uint32_t { User = 0, System = 1 };

// The first connection of a process: it stands for the process until the
// process ends. Data: the Windows path of the image.
struct HelloProcess {
    std::uint32_t linux_pid;
    std::uint32_t token;  // from the server when it started the process, else 0
    Account account;      // asked for by a process the server did not start
    struct Reply {
        std::uint32_t process_id;
        std::uint32_t main_thread_token;  // for the first HelloThread, 0 if none
        std::uint32_t platform;           // 1 Windows 9x, 2 Windows NT
        std::uint32_t arena_size;         // the arena arrives as a descriptor
        // What GetMessageSender says of a message one of its threads sends
        // to its own windows (kFrom bits), so that such a send needs no request.
        std::uint32_t own_sender_rights;
    };
};

// One connection per thread. A token names a thread the server made in
// NewThread; 0 adopts a thread that appeared on its own.
struct HelloThread {
    std::uint32_t process_id;
    std::uint32_t token;
    std::uint32_t linux_tid;
    struct Reply {
        std::uint32_t thread_id;
    };
};

// A connection of the command-line tool: it is not a thread of the machine.
struct HelloTool {
    struct Reply {
        std::uint32_t server_pid;
    };
};

// ---- processes and threads ------------------------------------------------

struct NewThread {
    std::uint32_t suspended;
    struct Reply {
        std::uint32_t handle;
        std::uint32_t thread_id;
        std::uint32_t token;
    };
};

struct ExitThread {
    std::uint32_t exit_code;
    using Reply = Empty;
};

struct ExitProcess {
    std::uint32_t exit_code;
    using Reply = Empty;
};

// Data: the Linux path of the program, then the Windows command line, the
// Windows path of the image, the Linux current folder and the environment
// block, each ended by a zero byte (the environment by two).
struct CreateProcess {
    std::uint32_t inherit_handles;
    std::uint32_t flags;
    std::uint32_t show_window;
    struct Reply {
        std::uint32_t process_handle;
        std::uint32_t thread_handle;
        std::uint32_t process_id;
        std::uint32_t thread_id;
    };
};

struct TerminateThread {
    std::uint32_t handle;
    std::uint32_t exit_code;
    using Reply = Empty;
};

struct TerminateProcess {
    std::uint32_t handle;
    std::uint32_t exit_code;
    using Reply = Empty;
};

struct ResumeThread {
    std::uint32_t handle;
    struct Reply {
        std::uint32_t previous_count;
    };
};

// Exit code of a thread or process handle (259 while it runs).
struct GetExitCode {
    std::uint32_t handle;
    struct Reply {
        std::uint32_t exit_code;
    };
};

struct SetAffinity {
    std::uint32_t handle;
    std::uint32_t mask;
    struct Reply {
        std::uint32_t previous_mask;
    };
};

struct GetProcessAffinity {
    std::uint32_t handle;
    struct Reply {
        std::uint32_t process_mask;
        std::uint32_t system_mask;
    };
};

// The CPUID instruction (and the EFLAGS.ID test before it) on the simulated
// processor the calling thread runs on: the lowest processor of its
// affinity mask.
struct Cpuid {
    std::uint32_t leaf;
    struct Reply {
        std::uint32_t id_toggles;  // 0: no CPUID (the registers are 0)
        std::uint32_t eax, ebx, ecx, edx;
    };
};

// A process snapshot: a handle whose entries are read one by one.
struct Snapshot {
    std::uint32_t flags;
    struct Reply {
        std::uint32_t handle;
    };
};

// Data of the reply: the image name as the machine's platform shows it.
struct SnapshotNext {
    std::uint32_t handle;
    std::uint32_t first;
    struct Reply {
        std::uint32_t process_id;
        std::uint32_t parent_process_id;
        std::uint32_t threads;
    };
};

// ---- handles and kernel objects --------------------------------------------

struct CloseHandle {
    std::uint32_t handle;
    using Reply = Empty;
};

struct DuplicateHandle {
    std::uint32_t source_process;
    std::uint32_t source_handle;
    std::uint32_t target_process;
    std::uint32_t access;
    std::uint32_t inherit;
    std::uint32_t options;
    struct Reply {
        std::uint32_t handle;
    };
};

// Attributes every named-object creation carries. Data: the name.
struct ObjectAttributes {
    std::uint32_t access;
    std::uint32_t inherit;
    std::uint32_t null_dacl;  // a security descriptor with a NULL DACL
};

// Replies of the creations: `existed` is the 183 rule.
struct CreatedReply {
    std::uint32_t handle;
    std::uint32_t existed;
    std::uint32_t slot;  // its slot in the arena (sync_slots.h), 0: none
};

enum class ObjectType : std::uint32_t {
    Event = 1, Mutex, Semaphore, Mapping, Process, Thread, Snapshot, Device, Pipe, Token
};

struct CreateEvent {
    ObjectAttributes attributes;
    std::uint32_t manual_reset;
    std::uint32_t initial_state;
    using Reply = CreatedReply;
};

// OpenEventA, OpenMutexA, OpenSemaphoreA, OpenFileMappingA. Data: the name.
struct OpenObject {
    ObjectType type;
    std::uint32_t access;
    std::uint32_t inherit;
    struct Reply {
        std::uint32_t handle;
        std::uint32_t slot;  // as CreatedReply's
    };
};

enum class EventAction : std::uint32_t { Set = 1, Reset, Pulse };

struct EventOp {
    std::uint32_t handle;
    EventAction action;
    using Reply = Empty;
};

struct CreateMutex {
    ObjectAttributes attributes;
    std::uint32_t initial_owner;
    using Reply = CreatedReply;
};

struct ReleaseMutex {
    std::uint32_t handle;
    using Reply = Empty;
};

struct CreateSemaphore {
    ObjectAttributes attributes;
    std::int32_t initial_count;
    std::int32_t maximum_count;
    using Reply = CreatedReply;
};

struct ReleaseSemaphore {
    std::uint32_t handle;
    std::int32_t count;
    struct Reply {
        std::int32_t previous_count;
    };
};

// A mapping backed by memory (the page file): its bytes live in a memfd
// that every process maps.
struct CreateMapping {
    ObjectAttributes attributes;
    std::uint32_t protect;
    std::uint32_t size;
    using Reply = CreatedReply;
};

// The reply passes the mapping's descriptor.
struct MapView {
    std::uint32_t handle;
    std::uint32_t access;
    struct Reply {
        std::uint32_t size;
        std::uint32_t writable;
    };
};

// ---- waits and time --------------------------------------------------------

inline constexpr std::uint32_t kMaxWaitObjects = 64;

// Data: the handles (std::uint32_t each).
struct Wait {
    std::uint32_t wait_all;
    std::uint32_t timeout_ms;  // 0xFFFFFFFF waits for ever
    struct Reply {
        std::uint32_t result;  // WAIT_OBJECT_0 + n, WAIT_ABANDONED_0 + n, WAIT_TIMEOUT
    };
};

struct Sleep {
    std::uint32_t ms;
    using Reply = Empty;
};

// ---- the tool ---------------------------------------------------------------

// Data of the reply: one line of text per process and thread.
struct ListProcesses {
    using Reply = Empty;
};

// Data of the reply: one line of text per named object.
struct ListObjects {
    using Reply = Empty;
};

// Ends every process of the machine and the server.
struct Shutdown {
    using Reply = Empty;
};

// Data: a line the server writes to the machine log.
struct MachineLog {
    using Reply = Empty;
};

}  // namespace proto

// Each family of requests beyond the core is declared in a header of its
// own, which defines PROTOCOL_<FAMILY>(X) and the family's structs.
#include "protocol_drivers.h"
#include "protocol_files.h"
#include "protocol_inventory.h"
#include "protocol_modules.h"
#include "protocol_pipes.h"
#include "protocol_security.h"
#include "protocol_shell.h"
#include "protocol_registry.h"
#include "protocol_screen.h"
#include "protocol_services.h"
#include "protocol_windows.h"

namespace proto {


#define PROTOCOL_REQUESTS(X)                                                   \
    PROTOCOL_CORE(X)                                                           \
    PROTOCOL_REGISTRY(X)                                                       \
    PROTOCOL_FILES(X)                                                          \
    PROTOCOL_MODULES(X)                                                        \
    PROTOCOL_WINDOWS(X)                                                        \
    PROTOCOL_DRIVERS(X)                                                        \
    PROTOCOL_SERVICES(X)                                                       \
    PROTOCOL_INVENTORY(X)                                                      \
    PROTOCOL_SCREEN(X)                                                         \
    PROTOCOL_PIPES(X)                                                          \
    PROTOCOL_SECURITY(X)                                                       \
    PROTOCOL_SHELL(X)

#define PROTOCOL_CORE(X)                                                       \
    /* connections */                                                          \
    X(HelloProcess) X(HelloThread) X(HelloTool)                                \
    /* processes and threads */                                                \
    X(NewThread) X(ExitThread) X(ExitProcess) X(CreateProcess)                 \
    X(TerminateThread) X(TerminateProcess) X(ResumeThread)                     \
    X(GetExitCode) X(SetAffinity) X(GetProcessAffinity) X(Snapshot)            \
    X(SnapshotNext) X(Cpuid)                                                   \
    /* handles and kernel objects */                                           \
    X(CloseHandle) X(DuplicateHandle) X(CreateEvent) X(OpenObject)             \
    X(EventOp) X(CreateMutex) X(ReleaseMutex) X(CreateSemaphore)               \
    X(ReleaseSemaphore) X(CreateMapping) X(MapView)                            \
    /* waits and time */                                                       \
    X(Wait) X(Sleep)                                                           \
    /* the tool */                                                             \
    X(ListProcesses) X(ListObjects) X(Shutdown) X(MachineLog)                 \
    X(ListDevices) X(ChangeDevice) X(DumpHardware)

enum class Code : std::uint16_t {
#define PROTOCOL_ENUM(name) name,
    PROTOCOL_REQUESTS(PROTOCOL_ENUM)
#undef PROTOCOL_ENUM
    Count
};

inline const char* CodeName(Code code) {
    static const char* const names[] = {
#define PROTOCOL_NAME(name) #name,
        PROTOCOL_REQUESTS(PROTOCOL_NAME)
#undef PROTOCOL_NAME
    };
    auto i = static_cast<std::size_t>(code);
    return i < static_cast<std::size_t>(Code::Count) ? names[i] : "?";
}

// Data of the reply: the simulated PC's devices, one name per line.
struct ListDevices {
    using Reply = Empty;
};

// Data: device, key and value, each ended by a zero byte. Data of the
// reply: the device's error text when the change failed (error 87).
struct ChangeDevice {
    using Reply = Empty;
};

enum class DumpKind : std::uint32_t { Memory = 1, Smbios, Cmos, Pci, FirmwareEntry, Ide, PcCard, Spd, Devnodes, Cpuid, Edid, Usb };

// Data of the reply: hex rows (memory, CMOS, a PCI function, an IDE drive's
// IDENTIFY, SMART data and threshold sectors, a memory module's SPD bytes in
// the rows `decode-dimms -x` reads), or the bytes of the SMBIOS table in the
// form `dmidecode --from-dump` reads, or the device-node tree as the
// machine's platform shows it, or a processor's CPUID leaves in the raw form
// `cpuid -f` reads, a monitor's EDID as hex rows `edid-decode` reads, or the
// USB tree with its descriptors. Data of an IDE dump: the drive's device
// name; of an EDID dump the display's device name, a zero and the source
// ("" any, "firmware", "escape", "registry").
struct DumpHardware {
    DumpKind kind;
    std::uint32_t a, b, c;  // memory: address, length; PCI: bus, device, function; SPD: socket; CPUID: processor
    using Reply = Empty;
};
// PCI bus FFFFFFFFh: every function, in the listing `lspci -F` reads.
inline constexpr std::uint32_t kDumpEveryPciFunction = 0xFFFFFFFFu;

// The code of a request type.
template <class R>
struct CodeOf;
#define PROTOCOL_CODE_OF(name) \
    template <>                \
    struct CodeOf<name> {      \
        static constexpr Code value = Code::name; \
    };
PROTOCOL_REQUESTS(PROTOCOL_CODE_OF)
#undef PROTOCOL_CODE_OF

}  // namespace proto
