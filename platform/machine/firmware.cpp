#include "firmware.h"

#include "machine.h"

namespace simpc::firmware {

bool Build(Machine& machine) {
    (void)machine;
    return true;
}

}  // namespace simpc::firmware
