// Requests of the command-line tool: what runs on the machine, its named
// objects, the log and shutting the machine down.
#include <sys/mman.h>
#include <unistd.h>

#include "server.h"
#include "services.h"

namespace server {

// Returns a descriptor for an anonymous memory file that holds the text, or -1 if a step failed.
// Nothing here keeps the descriptor, so closing it falls to the caller. An empty text skips the
// loop and gives an empty file.
int ListingFile(const std::string& text) {
    int fd = ::memfd_create("listing", MFD_CLOEXEC);
    if (fd < 0) return -1;
    // write may take only part of the text, so each pass goes on from what was taken. A result of
    // 0 counts as failure, or the loop could spin forever.
    for (std::size_t at = 0; at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        at += static_cast<std::size_t>(n);
    }
    // Reading starts at the file offset, which the writes left at the end; without the rewind a
    // reader would get nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void On(Connection& c, const proto::ListProcesses&, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    std::string text;
    for (const auto& [id, process] : s.processes()) {
        text += "process " + std::to_string(id) + " parent " + std::to_string(process->parent_id) +
                " linux " + std::to_string(process->linux_pid) + " " +
                (process->account == proto::Account::System ? "SYSTEM" : s.config().user) + " " +
                process->image + " requests " + std::to_string(process->requests);
        // Counted by kind only while MACHINE_REQUEST_KINDS is set.
        if (!process->requests_by_kind.empty()) {
            text += " by kind";
            for (const auto& [code, count] : process->requests_by_kind)
                text += std::string(" ") + proto::CodeName(code) + " " + std::to_string(count);
        }
        text += "\n";
        for (const auto& thread : process->threads) text += "  " + thread->Describe() + "\n";
    }
    ReplyListing<proto::ListProcesses>(c, text);
}

void On(Connection& c, const proto::ListObjects&, wire::Bytes, std::vector<int>&) {
    std::string text;
    for (const auto& object : Names().All()) text += object->Describe() + "\n";
    ReplyListing<proto::ListObjects>(c, text);
}

void On(Connection& c, const proto::Shutdown&, wire::Bytes, std::vector<int>&) {
    Server& s = TheServer();
    // The request is logged and answered first, because the step after it goes on to end
    // processes.
    s.Log("shutdown requested");
    s.Reply<proto::Shutdown>(c, 0);
    // Services that accept it hear of the shutdown before their processes end.
    StopServicesThenShutdown(s);
}

void On(Connection& c, const proto::MachineLog&, wire::Bytes data, std::vector<int>&) {
    Server& s = TheServer();
    std::string line(reinterpret_cast<const char*>(data.data()), data.size());
    // Line breaks become blanks so that one request stays one line of the log: "a\r\nb" is logged
    // as "a", two blanks, "b".
    for (char& ch : line)
        if (ch == '\n' || ch == '\r') ch = ' ';
    s.Log(line);
    s.Reply<proto::MachineLog>(c, 0);
}

}  // namespace server
