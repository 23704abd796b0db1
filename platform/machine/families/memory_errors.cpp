// The chip set's correctable-memory-error report: the `memory_errors`
// section. The memory modules family serves it through INT 15h E827h BH 2.
#include "description.h"
#include "machine/memory_module.h"

namespace simpc {
namespace {

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<MemoryErrorsSection>();
    if (!section.Present()) return config;
    section.Bool("reporting", config->errors.reporting);
    section.Bool("per_bank", config->errors.per_bank);
    return config;
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(memory_errors, "memory_errors", &simpc::Parse, nullptr)
