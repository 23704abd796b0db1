#include "registry_seed.h"

#include "registry_store.h"

namespace nimbarko_test {

bool SeedVersionNumber(const std::string& machine_dir, const std::string& version) {
    auto store = registry::RegistryStore::Open(machine_dir + "/registry.db", registry::Personality::win9x,
                                               [] { return registry::FileTime{0}; });
    if (!store) return false;
    auto root = (*store)->Root(registry::Hive::local_machine);
    if (!root) return false;
    auto key = (*store)->CreateKey(*root, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    if (!key) return false;
    std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(version.c_str()), version.size() + 1);
    return (*store)->SetValue(key->key, "VersionNumber", 1 /* REG_SZ */, data) == 0;
}

}  // namespace nimbarko_test
