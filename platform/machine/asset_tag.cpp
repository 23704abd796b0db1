/*
 * Keeps one asset tag in step between its bytes in extended CMOS and the string in the SMBIOS
 * table in memory. CMOS is the source: StoreAssetTag writes there first and fills the table from
 * what it reads back. FollowAssetTag watches later CMOS writes and does the same for them, so it
 * must be set up for writes made elsewhere to reach the table.
 */
#include "asset_tag.h"

#include <algorithm>

#include "cmos.h"
#include "description.h"
#include "firmware.h"
#include "machine.h"

namespace simpc {

std::string InitialAssetTag(const MachineDescription& d) {
    return (d.bios.asset_tag.empty() ? d.chassis.asset_tag : d.bios.asset_tag).substr(0, kAssetTagRoom);
}

std::string AssetTagSlot(const std::string& tag) {
    std::string slot = tag.substr(0, kAssetTagRoom);
    slot.resize(kAssetTagRoom, ' ');
    return slot;
}

std::string StoredAssetTag(const Machine& machine) {
    const Cmos& cmos = machine.cmos();
    const std::size_t length = cmos.Extended(kAssetTagLengthByte);
    // A length over 16 cannot be a tag and reads as none.
    if (length > kAssetTagRoom) return {};
    std::string tag;
    for (std::size_t i = 0; i < length; ++i) tag += static_cast<char>(cmos.Extended(kAssetTagTextByte + i));
    return tag;
}

namespace {

// Rewrites type 3's asset-tag slot in place.
void PutInTable(Machine& machine, const std::string& tag) {
    const std::uint32_t chassis = firmware::FindSmbiosStructure(machine, 3);
    if (chassis == 0) return;
    std::span<std::uint8_t> mem = machine.Physical();
    const std::uint8_t length = mem[chassis + 1];
    // The string number is at offset 8, so a shorter structure has no such field.
    if (length <= 8) return;
    int number = mem[chassis + 8];
    if (number == 0) return;
    std::uint32_t at = chassis + length;
    const std::uint32_t end = static_cast<std::uint32_t>(mem.size());
    // Strings follow the structure and count from 1; number 3 passes two terminators.
    while (--number > 0 && at < end) {
        while (at < end && mem[at] != 0) ++at;
        ++at;
    }
    const std::string slot = AssetTagSlot(tag);
    // Only a slot of the table's own width is rewritten.
    if (at + slot.size() >= end || mem[at + slot.size()] != 0) return;
    std::copy(slot.begin(), slot.end(), mem.begin() + at);
}

}  // namespace

void StoreAssetTag(Machine& machine, const std::string& tag) {
    Cmos& cmos = machine.cmos();
    const std::string kept = tag.substr(0, kAssetTagRoom);
    // Unused bytes become zero, so nothing of a longer old tag remains.
    for (std::size_t i = 0; i < kAssetTagRoom; ++i)
        cmos.FirmwareWriteExtended(kAssetTagTextByte + i, i < kept.size() ? static_cast<std::uint8_t>(kept[i]) : 0);
    cmos.FirmwareWriteExtended(kAssetTagLengthByte, static_cast<std::uint8_t>(kept.size()));
    PutInTable(machine, StoredAssetTag(machine));
}

void FollowAssetTag(Machine& machine, std::function<void(const std::string&)> changed) {
    Machine* owner = &machine;
    // The machine is held by pointer and must outlive this callback. Bytes arrive singly, so last
    // suppresses reports of an unchanged tag.
    machine.cmos().OnExtendedWrite([owner, changed, last = StoredAssetTag(machine)](std::size_t index) mutable {
        if (index < kAssetTagLengthByte || index >= kAssetTagTextByte + kAssetTagRoom) return;
        const std::string tag = StoredAssetTag(*owner);
        PutInTable(*owner, tag);
        if (tag != last) {
            last = tag;
            if (changed) changed(tag);
        }
    });
}

}  // namespace simpc
