// The list of device families, made by the build from the files under
// families/ (families_list.inc holds one SIMPC_FAMILY_ENTRY line per file).
#include "family.h"

#define SIMPC_FAMILY_ENTRY(stem) const ::simpc::Family& simpc_family_##stem();
#include "families_list.inc"
#undef SIMPC_FAMILY_ENTRY

namespace simpc {

const std::vector<const Family*>& Families() {
    static const std::vector<const Family*> list = {
#define SIMPC_FAMILY_ENTRY(stem) &simpc_family_##stem(),
#include "families_list.inc"
#undef SIMPC_FAMILY_ENTRY
    };
    return list;
}

}  // namespace simpc
