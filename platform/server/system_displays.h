#pragma once

#include "devnodes.h"
#include "registry_store.h"

namespace server {

// The displays' registry data beside their nodes (after the nodes' views).
void WriteDisplayViews(registry::RegistryStore& store, simpc::DeviceTree& tree, bool nt);

}  // namespace server
