/*
 * Packs a header, some byte ranges and a few descriptors into one datagram, and unpacks such a
 * datagram on the other side. The header's size field counts the payload alone; sending fills it
 * in and receiving checks it against the length that really arrived. Both directions share one
 * limit on descriptors, so the control buffers match. A rejected message leaves its receiver no
 * descriptors to close.
 */
#include "wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace wire {

namespace {
constexpr std::size_t kMaxFds = 8;
}

bool Send(int socket, proto::Code code, std::uint16_t flags, std::initializer_list<Bytes> parts,
          std::span<const int> fds) {
    proto::MessageHeader header{};
    header.code = code;
    header.flags = flags;
    iovec iov[8];
    std::size_t count = 0;
    iov[count++] = {&header, sizeof header};
    std::size_t size = 0;
    for (Bytes part : parts) {
        if (part.empty()) continue;
        // The header holds one of the eight entries, so an eighth non-empty part fails the send;
        // empty parts use none.
        if (count == std::size(iov)) return false;
        iov[count++] = {const_cast<std::uint8_t*>(part.data()), part.size()};
        size += part.size();
    }
    if (size > proto::kMaxMessage || fds.size() > kMaxFds) return false;
    header.size = static_cast<std::uint32_t>(size);

    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        // The length leaves out the alignment padding that CMSG_SPACE adds, because Receive
        // derives the descriptor count from it; padding counted here could pass for another
        // descriptor.
        cmsg->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(cmsg), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // With MSG_NOSIGNAL a closed peer gives an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t sent = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent) == sizeof header + size;
        if (errno != EINTR) return false;
    }
}

bool Receive(int socket, Message& message) {
    constexpr std::size_t kFrame = sizeof(proto::MessageHeader) + proto::kMaxMessage;
    if (message.frame == nullptr) message.frame.reset(new std::uint8_t[kFrame]);
    std::uint8_t* frame = message.frame.get();
    // This forgets the numbers without closing them, so a caller reusing the message must first
    // take over or close the earlier descriptors.
    message.fds.clear();
    iovec iov{frame, kFrame};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int* in = reinterpret_cast<const int*>(CMSG_DATA(c));
            message.fds.insert(message.fds.end(), in, in + n);
        }
    }
    // Testing got first matters: -1 cast to size_t would be huge and pass the length test.
    if (got <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 ||
        static_cast<std::size_t>(got) < sizeof(proto::MessageHeader)) {
        CloseAll(message.fds);
        return false;
    }
    std::memcpy(&message.header, frame, sizeof message.header);
    // A header announcing 100 bytes is accepted only with exactly 100 bytes behind it.
    if (message.header.size != static_cast<std::size_t>(got) - sizeof(proto::MessageHeader)) {
        CloseAll(message.fds);
        return false;
    }
    const std::uint8_t* body = frame + sizeof(proto::MessageHeader);
    message.payload.assign(body, body + message.header.size);
    return true;
}

void CloseAll(std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
    // Emptying the list keeps a second call from closing numbers the system may have reused.
    fds.clear();
}

}  // namespace wire
