// The hostile client of the protocol fuzz: it speaks only the raw protocol
// (no Win32 header here: the request names are the protocol's own).
#include "protocol_fuzzer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "connect.h"
#include "protocol.h"
#include "wire.h"

namespace survival {
namespace {

// Hostile fills the fixed bytes with words of its own and puts variable data behind them.
struct RequestType {
    proto::Code code;
    std::size_t fixed;  // size of its fixed part
};

// The rows come from the protocol's own list, so a request added there is fuzzed with no change
// here. An empty struct has a sizeof of at least 1 in C++, so it is entered as 0 bytes.
constexpr RequestType kRequests[] = {
#define FUZZ_ROW(name) {proto::Code::name, std::is_empty_v<proto::name> ? 0 : sizeof(proto::name)},
    PROTOCOL_REQUESTS(FUZZ_ROW)
#undef FUZZ_ROW
};

// Decides the route in Hostile: these codes go on a fresh connection greeted with HelloTool, and a
// code not listed goes on the thread connection.
bool IsTool(proto::Code code) {
    switch (code) {
    case proto::Code::ListProcesses: case proto::Code::ListObjects: case proto::Code::MachineLog:
    case proto::Code::ListDevices: case proto::Code::ChangeDevice: case proto::Code::DumpHardware:
    case proto::Code::RegistryExport: case proto::Code::RegistryImport: case proto::Code::RegistryShow:
    case proto::Code::ListAllWindows: case proto::Code::ToolMessage:
        return true;
    default:
        return false;
    }
}

// readlink does not terminate its text, so the length is passed on; a failed read gives an empty
// path.
std::string ServerProgram() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return machine::ServerPath(std::string(self, n > 0 ? static_cast<std::size_t>(n) : 0));
}

}  // namespace

// Two exchanges share one reply: the greeting's answer is overwritten by the request's, whose
// first four bytes are the result. A step that fails skips the rest and leaves -1.
long ToolCall(const std::string& dir, ToolRequest request) {
    proto::Code code = request == ToolRequest::kProcesses ? proto::Code::ListProcesses : proto::Code::ListObjects;
    std::string error;
    int fd = machine::Connect(dir, true, ServerProgram(), error);
    if (fd < 0) return -1;
    wire::Message reply;
    long status = -1;
    if (wire::Send(fd, proto::Code::HelloTool, proto::kRequest, {}) && wire::Receive(fd, reply) &&
        wire::Send(fd, code, proto::kRequest, {}) && wire::Receive(fd, reply) && reply.payload.size() >= 4) {
        std::uint32_t got;
        std::memcpy(&got, reply.payload.data(), 4);
        // Where long has 64 bits, a status of 0xFFFFFFFF becomes 4294967295 and stays distinct
        // from -1.
        status = got;
    }
    wire::CloseAll(reply.fds);
    ::close(fd);
    return status;
}

namespace {

// Keeps one process connection and one thread connection from request to request, with -1 for
// none. The choices all draw on one generator, so a seed repeats a run as long as answers and
// timeouts fall the same way.
class Fuzzer {
public:
    Fuzzer(std::string dir, std::uint32_t seed) : dir_(std::move(dir)), random_(seed) {}

    int Run(int passes) {
        for (int pass = 0; pass < passes; ++pass) {
            for (const RequestType& type : kRequests) {
                // The test compares the server's process id before and after, so a shutdown that
                // was obeyed would fail it.
                if (type.code == proto::Code::Shutdown) continue;  // the tool's right
                Hostile(type);
            }
            // The driver's requests, the richest in fields.
            for (int i = 0; i < 40; ++i) Hostile({proto::Code::DeviceIoControl, sizeof(proto::DeviceIoControl)});
            for (int i = 0; i < 40; ++i) Malformed();
        }
        ::close(thread_);
        ::close(process_);
        return 0;
    }

private:
    // Gives 0 to n - 1. n must be at least 1: with 0 the upper bound would wrap to 0xFFFFFFFF.
    std::uint32_t Pick(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(random_); }

    int Dial() {
        std::string error;
        return machine::Connect(dir_, false, "", error);
    }

    // A frame; the answer, or none within a moment (a wait that blocks).
    // Callbacks of a driver call are answered, badly at times.
    bool Exchange(int fd, proto::Code code, std::uint16_t flags, std::initializer_list<wire::Bytes> parts,
                  wire::Message& reply, std::span<const int> fds = {}) {
        if (!wire::Send(fd, code, flags, parts, fds)) return false;
        // The 40 ms run anew for each message, so a call with several callbacks may take longer in
        // all.
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 40) <= 0) return false;
            // The same message is received into again, so the descriptors of the previous one are
            // closed first.
            wire::CloseAll(reply.fds);
            if (!wire::Receive(fd, reply)) return false;
            if (reply.header.flags != proto::kCallback) return true;
            // One callback in three gets status 0, with up to 63 bytes of junk behind it; one in
            // eight goes back flagged as a request instead of an answer.
            std::uint32_t status = Pick(3) == 0 ? 0 : 1;
            std::vector<std::uint8_t> junk(Pick(64), 0xCC);
            wire::Send(fd, code, Pick(8) == 0 ? proto::kRequest : proto::kCallbackAnswer,
                       {wire::AsBytes(status), wire::Bytes(junk)});
        }
    }

    // A process connection and a thread connection of it, as the library makes them.
    bool Join() {
        ::close(thread_);
        thread_ = -1;
        // A live process connection is tried first with just a new thread. Only when there is
        // none, or the thread is refused, is the process joined afresh.
        if (process_ < 0 || !NewThread()) {
            ::close(process_);
            process_ = Dial();
            proto::HelloProcess hello{static_cast<std::uint32_t>(::getpid()), 0, proto::Account::User};
            std::string image = "C:\\FUZZ.EXE";
            wire::Message reply;
            if (!Exchange(process_, proto::Code::HelloProcess, proto::kRequest,
                          {wire::AsBytes(hello), wire::AsBytes(image)}, reply) ||
                reply.payload.size() < 4 + sizeof(proto::HelloProcess::Reply))
                return false;
            wire::CloseAll(reply.fds);
            proto::HelloProcess::Reply joined;
            std::memcpy(&joined, reply.payload.data() + 4, sizeof joined);
            process_id_ = joined.process_id;
            // Must be set before NewThread, which sends it once and clears it; later threads of
            // this process send 0.
            main_token_ = joined.main_thread_token;
            if (!NewThread()) return false;
            OpenDriver();
        }
        return true;
    }

    bool NewThread() {
        thread_ = Dial();
        proto::HelloThread hello{process_id_, main_token_, static_cast<std::uint32_t>(::syscall(SYS_gettid))};
        main_token_ = 0;
        wire::Message reply;
        // Starts as a failure, so that a missing or short answer counts as a refusal.
        std::uint32_t status = 1;
        if (Exchange(thread_, proto::Code::HelloThread, proto::kRequest, {wire::AsBytes(hello)}, reply) &&
            reply.payload.size() >= 4)
            std::memcpy(&status, reply.payload.data(), 4);
        wire::CloseAll(reply.fds);
        if (status == 0) return true;
        ::close(thread_);
        thread_ = -1;
        return false;
    }

    // The answer is a status word followed by the handle, hence the 8 bytes and the offset of 4. A
    // shorter answer leaves device_ as it was.
    void OpenDriver() {
        proto::OpenDevice open{0xC0000000u, 0x04000000u};
        std::string name = "QUILBRAX.VXD";
        wire::Message reply;
        if (Exchange(thread_, proto::Code::OpenDevice, proto::kRequest, {wire::AsBytes(open), wire::AsBytes(name)},
                     reply) &&
            reply.payload.size() >= 8)
            std::memcpy(&device_, reply.payload.data() + 4, 4);
        wire::CloseAll(reply.fds);
    }

    // A quarter of the words are random, 3/4 * 1/5 = 15% are the driver's handle, and the
    // remaining 60% are edge values, 4% for each of the fifteen.
    std::uint32_t HostileWord() {
        static constexpr std::uint32_t kWords[] = {0,          1,          4,          8,          12,
                                                   0xFFFFFFFF, 0xFFFFFFFE, 0x7FFFFFFF, 0x80000000, 0xFFFF,
                                                   0x10000,    0xF0000,    0x1000,     260,        96 * 1024 + 1};
        if (Pick(4) == 0) return static_cast<std::uint32_t>(random_());
        if (Pick(5) == 0) return device_;
        return kWords[Pick(std::size(kWords))];
    }

    std::vector<std::uint8_t> HostileData() {
        static constexpr std::uint32_t kSizes[] = {0, 1, 3, 4, 8, 16, 260, 261, 4096, 60 * 1024, 100 * 1024};
        std::vector<std::uint8_t> data(kSizes[Pick(std::size(kSizes))]);
        switch (Pick(4)) {
        case 0: break;  // zeros
        case 1: std::fill(data.begin(), data.end(), 'A'); break;
        case 2:
            // Only whole words are written: of 261 bytes the last stays zero, and 3 bytes stay
            // zero altogether.
            for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
                std::uint32_t word = HostileWord();
                std::memcpy(data.data() + i, &word, 4);
            }
            break;
        default:
            for (auto& byte : data) byte = static_cast<std::uint8_t>(random_());
        }
        return data;
    }

    void Hostile(const RequestType& type) {
        std::vector<std::uint8_t> fixed(type.fixed);
        for (std::size_t i = 0; i < fixed.size(); i += 4) {
            std::uint32_t word = HostileWord();
            // The last word is cut to what is left: a fixed part of 6 bytes takes 4, then 2.
            std::memcpy(fixed.data() + i, &word, std::min<std::size_t>(4, fixed.size() - i));
        }
        std::vector<std::uint8_t> data = HostileData();
        if (type.code == proto::Code::DeviceIoControl && Pick(2) == 0) {
            // A call that reaches the driver: its handle, sizes that match the data.
            proto::DeviceIoControl call;
            static_assert(sizeof call == 24);
            std::memcpy(&call, fixed.data(), sizeof call);
            call.handle = device_;
            // Gives codes from 0x80002000 to 0x8000215C in steps of 4; otherwise the hostile code
            // stays.
            if (Pick(2) == 0) call.code = 0x80002000u + 4 * Pick(0x58);
            call.in_size = Pick(4) == 0 ? 0 : call.in_size % 4096;
            call.out_size = Pick(4) == 0 ? 0 : call.out_size % 4096;
            std::memcpy(fixed.data(), &call, sizeof call);
            // A buffer counts only when its address is not zero: with in_size 100, out_size 50 and
            // a zero in_address, 50 bytes are sent.
            data.assign(std::size_t(call.in_address ? call.in_size : 0) + (call.out_address ? call.out_size : 0), 0x5A);
        }
        bool tool = IsTool(type.code);
        if (tool) {
            int fd = Dial();
            wire::Message reply;
            if (Exchange(fd, proto::Code::HelloTool, proto::kRequest, {}, reply)) {
                // An import's text comes as a descriptor: now and then a real one.
                int text[1] = {::open("/proc/self/stat", O_RDONLY | O_CLOEXEC)};
                // The descriptor may go with any tool request, not just an import.
                std::span<const int> fds = Pick(2) == 0 ? std::span<const int>(text) : std::span<const int>();
                Exchange(fd, type.code, proto::kRequest, {wire::Bytes(fixed), wire::Bytes(data)}, reply, fds);
                ::close(text[0]);
            }
            wire::CloseAll(reply.fds);
            ::close(fd);
            return;
        }
        if (thread_ < 0 && !Join()) return;
        wire::Message reply;
        if (!Exchange(thread_, type.code, proto::kRequest, {wire::Bytes(fixed), wire::Bytes(data)}, reply)) {
            // Blocked or refused: this thread is done with.
            ::close(thread_);
            // A late answer on this connection could pass for the next request's. The process
            // connection is kept, so Join usually needs only a new thread.
            thread_ = -1;
        }
        wire::CloseAll(reply.fds);
    }

    void Malformed() {
        // On a new connection, the process's or a thread's.
        int which = static_cast<int>(Pick(3));
        if (which != 0 && thread_ < 0 && !Join()) return;
        int fd = which == 0 ? Dial() : which == 1 ? process_ : thread_;
        std::vector<std::uint8_t> frame;
        switch (Pick(5)) {
        case 0:  // garbage
            frame.resize(Pick(300));
            for (auto& byte : frame) byte = static_cast<std::uint8_t>(random_());
            break;
        case 1: {  // a header that claims more than follows
            // Claims 100 to 1099 bytes while at most 99 follow, so the frame is always short.
            proto::MessageHeader header{static_cast<std::uint32_t>(100 + Pick(1000)),
                                        kRequests[Pick(std::size(kRequests))].code, proto::kRequest};
            frame.assign(reinterpret_cast<std::uint8_t*>(&header), reinterpret_cast<std::uint8_t*>(&header) + 8);
            frame.resize(8 + Pick(100));
            break;
        }
        case 2:  // shorter than a header
            frame.resize(Pick(8), 0xFF);
            break;
        case 3: {  // oversized
            frame.resize(proto::kMaxMessage + 8 + Pick(4096), 0x11);
            // The length leaves out the 8 bytes of the header, so it agrees with the frame and
            // only its size is extreme, from kMaxMessage to kMaxMessage + 4095.
            proto::MessageHeader header{static_cast<std::uint32_t>(frame.size() - 8), proto::Code::Wait,
                                        proto::kRequest};
            std::memcpy(frame.data(), &header, 8);
            break;
        }
        default: {  // a code past the last, or a reply's flags
            // The length of 4 matches the 12 bytes sent, so only the code and the flags are out of
            // order.
            proto::MessageHeader header{4, static_cast<proto::Code>(Pick(2) == 0 ? 0xFFFF : 3), proto::kReply};
            frame.assign(reinterpret_cast<std::uint8_t*>(&header), reinterpret_cast<std::uint8_t*>(&header) + 8);
            frame.resize(12, 0);
        }
        }
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Gives the server up to 20 ms to react before the connection is closed.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
        // The server drops a connection that breaks the protocol: start again.
        if (which == 0) {
            ::close(fd);
        } else {
            ::close(thread_);
            ::close(process_);
            // Both are forgotten, so the next Join dials a new process instead of using a closed
            // descriptor.
            thread_ = process_ = -1;
        }
    }

    std::string dir_;
    std::mt19937 random_;
    int process_ = -1, thread_ = -1;
    std::uint32_t process_id_ = 0, main_token_ = 0, device_ = 0;
};

}  // namespace

int RunFuzzer(const std::string& dir, std::uint32_t seed, int passes) {
    try {
        return Fuzzer(dir, seed).Run(passes);
    } catch (...) {
        // The forked child exits with this value, and the test accepts only 0.
        return 3;  // the fuzzer's own fault, not the server's
    }
}

}  // namespace survival
