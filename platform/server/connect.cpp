/*
 * Turns a machine folder into a socket name and connects to the server listening there, starting
 * one first if asked. The name depends on nothing but the folder's path, so programs that share no
 * other state reach the same server. A started server is detached and reports through a pipe on
 * its standard output; only after its "ready" does the caller try the socket again.
 */
#include "connect.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace machine {

std::string MachineDir() {
    // A variable that is set but empty counts as unset.
    if (const char* dir = ::getenv("MACHINE_DIR"); dir != nullptr && *dir != '\0') return dir;
    const char* home = ::getenv("HOME");
    return std::string(home != nullptr ? home : "/tmp") + "/.machines/default";
}

std::string SocketName(const std::string& machine_dir) {
    char resolved[PATH_MAX];
    // Resolving links and relative parts gives two spellings of one folder the same name. A folder
    // that cannot be resolved is hashed as it was written.
    std::string path = ::realpath(machine_dir.c_str(), resolved) != nullptr ? resolved : machine_dir;
    // FNV-1a keeps the name short whatever the folder's path.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char name[40];
    // The name is 24 characters, "machine-" and 16 hex digits, so it fits both this buffer and a
    // socket address.
    std::snprintf(name, sizeof name, "machine-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

std::string ServerPath(const std::string& near) {
    if (const char* path = ::getenv("MACHINE_SERVER"); path != nullptr && *path != '\0') return path;
    std::string::size_type slash = near.rfind('/');
    // "/opt/app/tool" gives "/opt/app/machine-server"; a bare "tool" gives "./machine-server".
    std::string dir = slash == std::string::npos ? "." : near.substr(0, slash);
    return dir + "/machine-server";
}

namespace {

int TryConnect(const std::string& name) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Abstract namespace: the name starts with a zero byte and needs no file.
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The length must end with the name: in the abstract namespace, trailing zero bytes would
    // count as part of it and match no listener.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    ::close(fd);
    return -1;
}

// Starts a detached server and reads the one line it writes when it is ready
// ("ready") or cannot start ("error: ...").
}  // namespace

bool StartServer(const std::string& machine_dir, const std::string& server_path,
                 const std::vector<std::string>& options, std::string& error) {
    if (::access(server_path.c_str(), X_OK) != 0) {
        error = "no machine server at " + server_path;
        return false;
    }
    int pipe_fds[2];
    // Close-on-exec leaves the server only the copy on its standard output, so the pipe ends when
    // the server closes that or exits.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = "cannot start the machine server: " + std::string(std::strerror(errno));
        return false;
    }
    pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        error = "cannot start the machine server: " + std::string(std::strerror(errno));
        return false;
    }
    if (child == 0) {
        // Detach twice, so the server is nobody's child and outlives its starter.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 2);
        }
        ::dup2(pipe_fds[1], 1);
        std::vector<const char*> argv{server_path.c_str(), machine_dir.c_str()};
        for (const auto& option : options) argv.push_back(option.c_str());
        argv.push_back(nullptr);
        ::execv(server_path.c_str(), const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int status = 0;
    // Collects the middle process, which exits right after its own fork, so no zombie stays
    // behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::string line;
    char buffer[512];
    // One read may bring only part of the line, so the pieces are joined until a line end or the
    // end of the pipe.
    for (;;) {
        ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
        if (line.find('\n') != std::string::npos) break;
    }
    ::close(pipe_fds[0]);
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    if (line == "ready") return true;
    // Nothing at all arrives when, for example, the exec fails and the child exits with 127.
    error = line.empty() ? "the machine server of " + machine_dir + " did not start"
                         : "machine server: " + line;
    return false;
}

int Connect(const std::string& machine_dir, bool start, const std::string& server_path,
            std::string& error) {
    std::string name = SocketName(machine_dir);
    int fd = TryConnect(name);
    if (fd >= 0 || !start) {
        if (fd < 0) error = "no machine server runs for " + machine_dir;
        return fd;
    }
    struct stat st{};
    // A missing folder is an error here; it is not created.
    if (::stat(machine_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = "no machine folder " + machine_dir;
        return -1;
    }
    if (!StartServer(machine_dir, server_path, {}, error)) return -1;
    // Ready means listening; a server that lost the race to another one says
    // ready too, so allow the winner a moment.
    for (int attempt = 0; attempt < 500; ++attempt) {
        fd = TryConnect(name);
        if (fd >= 0) return fd;
        timespec pause{0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    error = "the machine server of " + machine_dir + " does not answer";
    return -1;
}

}  // namespace machine
