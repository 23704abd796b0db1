// Messages over the machine's sockets: one SOCK_SEQPACKET datagram is one
// message, descriptors travel beside it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol.h"

namespace wire {

using Bytes = std::span<const std::uint8_t>;

template <class T>
Bytes AsBytes(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

inline Bytes AsBytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Message {
    proto::MessageHeader header{};
    std::vector<std::uint8_t> payload;
    std::vector<int> fds;  // owned by the receiver
    // The receive buffer: a whole frame, made on first use and kept, so a
    // message object used again costs no allocation.
    std::unique_ptr<std::uint8_t[]> frame;
};

// Sends one message made of the parts; false when the peer is gone.
bool Send(int socket, proto::Code code, std::uint16_t flags, std::initializer_list<Bytes> parts,
          std::span<const int> fds = {});

// Receives one message; false at end of stream, on error, or on a message
// that does not fit the protocol's frame.
bool Receive(int socket, Message& message);

void CloseAll(std::vector<int>& fds);

}  // namespace wire
