// The machine's registry store, for the ring-0 registry of the drivers.
#pragma once

namespace registry {
class RegistryStore;
}

namespace server {

// Null until the machine has started.
registry::RegistryStore* MachineRegistryStore();

}  // namespace server
