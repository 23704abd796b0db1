// The machine's one asset tag. The firmware keeps it in extended CMOS (its
// length at byte 31, the text at 32-47), answers it through INT 15h
// D820h/D8A0h and D821h, and shows it as SMBIOS type 3's asset-tag string,
// which it lays out as a slot of 16 characters padded with blanks so that
// a new tag takes its place in the table. Whoever writes the CMOS bytes
// (the BIOS service, the ports, the NT driver), the table follows.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace simpc {

class Machine;
struct MachineDescription;

inline constexpr std::size_t kAssetTagLengthByte = 31, kAssetTagTextByte = 32, kAssetTagRoom = 16;

// The tag a new machine starts with: `bios.asset_tag`, else `chassis.asset_tag`.
std::string InitialAssetTag(const MachineDescription& description);
// The SMBIOS string of a tag: the tag padded with blanks to its room.
std::string AssetTagSlot(const std::string& tag);

// The tag in CMOS now ("" when its length byte is out of range).
std::string StoredAssetTag(const Machine& machine);
// Writes the tag as the firmware does (CMOS and its checksum, the table).
void StoreAssetTag(Machine& machine, const std::string& tag);
// Keeps the table in step with the CMOS bytes and tells `changed` the new
// tag after each change.
void FollowAssetTag(Machine& machine, std::function<void(const std::string&)> changed = {});

}  // namespace simpc
