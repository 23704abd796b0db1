// The tool's picture of the screen; part of protocol.h.
#pragma once

#include <cstdint>

namespace proto {

// One window of the picture, followed by its class name, title and state
// (class_length, title_length and state_length bytes; the state as the
// controls publish it: "checkbox checked", "progress 40 range 0..120",
// ...). Rectangles are in screen coordinates.
struct ScreenWindowRecord {
    std::uint32_t handle;
    std::uint32_t parent;  // 0: a top-level window
    std::uint32_t style;
    std::uint32_t ex_style;
    std::uint32_t id;
    std::uint32_t foreground;  // 1: the foreground window
    std::int32_t window[4];    // left, top, right, bottom
    std::int32_t client[4];
    std::uint32_t class_length;
    std::uint32_t title_length;
    std::uint32_t state_length;
};
static_assert(sizeof(ScreenWindowRecord) == 68);

// The reply's file: the records of the visible top-level windows from the
// bottom of the z-order up, each followed by those of its children (from
// the top of their z-order down, before their own children). Texts are in
// the machine's code page, which the reply names.
struct ScreenWindows {
    struct Reply {
        std::uint32_t code_page;
    };
};
static_assert(sizeof(ScreenWindows::Reply) == 4);

}  // namespace proto

#define PROTOCOL_SCREEN(X) X(ScreenWindows)
