// The Plug and Play BIOS functions behind the "$PnP" entry: 0 the number of
// device nodes and the largest node's size, 1 one node, from the machine's
// device nodes. The caller's 8-byte frame is {function, offset, segment of
// the answer area, the BIOS data selector}.
#pragma once

namespace simpc {
class Machine;
namespace firmware {

void RegisterPnpServices(Machine& machine);

}  // namespace firmware
}  // namespace simpc
