#pragma once

namespace simpc {
class Machine;
}

namespace server {

// The machine's simulated PC, its time caught up with the machine clock.
simpc::Machine& Hardware();

}  // namespace server
