// A small description every test starts from and changes one thing in.
#pragma once

#include <string>

namespace simpc::test {

inline std::string MinimalYaml() {
    return R"(personality: windows98
system:
  maker: Varnel
  model: Lumora 7100
bios:
  vendor: Varnel
  version: "1.10"
  date: "03/15/99"
  system_id: 0x0850
processors:
  - speed_mhz: 366
memory_size: 64MB
memory_modules:
  - size: 64MB
)";
}

}  // namespace simpc::test
