// The flash part's window: each access goes to the part, which answers its
// command protocol, so reads during an erase see the part's status.
#include "flash_part.h"
#include "host.h"
#include "vmm.h"

namespace vmm {

namespace {

// The part and the offset in it of `physical`, null outside its window.
simpc::FlashPart* PartAt(std::uint32_t physical, std::uint32_t& offset) {
    simpc::FlashPart* part = simpc::FindFlashPart(host::Machine());
    if (part == nullptr || part->Size() == 0) return nullptr;
    const std::uint32_t base = 0u - part->Size();
    if (physical < base) return nullptr;
    offset = physical - base;
    return part;
}

}  // namespace

bool FlashWindowRead8(std::uint32_t physical, std::uint8_t* value) {
    std::uint32_t offset = 0;
    simpc::FlashPart* part = PartAt(physical, offset);
    if (part == nullptr || value == nullptr) return false;
    *value = part->Read(offset);
    return true;
}

bool FlashWindowWrite8(std::uint32_t physical, std::uint8_t value) {
    std::uint32_t offset = 0;
    simpc::FlashPart* part = PartAt(physical, offset);
    if (part == nullptr) return false;
    part->Write(offset, value);
    return true;
}

}  // namespace vmm
