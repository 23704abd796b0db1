/*
 * Turns a machine description and the firmware's facts into the typed items of the "!SIT" table,
 * then packs them into bytes. Items gather in a map keyed by type: those made here go in first,
 * the description's own replace them, and its omit list takes types out last. The map also gives
 * the ascending order of the result, which BuildSit keeps while it adds signature, lengths and
 * ending item.
 */
#include "sit.h"

#include <algorithm>
#include <map>

#include "firmware_image.h"

namespace simpc::firmware {

namespace {

// A cache descriptor {flags: bit 0 present, bit 2 write-back; size / 16 KB; speed}.
void CacheDescriptor(Bytes& b, std::uint16_t kb) {
    // A size of 0 still writes three bytes, so the fields that follow keep their offsets. 32 KB
    // gives 05 02 00; from 4080 KB up the size byte stays at 255.
    if (kb == 0) {
        b.u8(0).u8(0).u8(0);
        return;
    }
    b.u8(0x05).u8(static_cast<std::uint8_t>(std::min<std::uint16_t>(kb / 16, 255))).u8(0);
}

}  // namespace

std::vector<SitItem> SitItems(const MachineDescription& d, const FirmwareFacts& facts) {
    std::map<std::uint8_t, std::vector<std::uint8_t>> items;
    const ProcessorFacts first = facts.processors.empty() ? ProcessorFacts{} : facts.processors.front();

    {  // Item 6: the boot processor's speed and cache, and the memory sizes in MB.
        Bytes b;
        b.u16(first.current_speed_mhz);
        CacheDescriptor(b, first.l1_cache_kb);
        b.u8(0);
        b.u16(d.bios.onboard_memory_mb).u16(d.bios.max_memory_mb);
        b.u16(0);
        const std::string& maker = first.manufacturer;
        b.u8(maker == "AuthenticAMD" ? 1 : maker == "CyrixInstead" ? 2 : 0);
        b.u8(0x03);  // cache error correction: none
        b.u8(0).u8(0x03);
        b.zeros(6);
        items[6] = b.data();
    }
    {  // Item 13: one 13-byte entry per processor.
        Bytes b;
        for (std::size_t i = 0; i < facts.processors.size() && i < 4; ++i) {
            const ProcessorFacts& p = facts.processors[i];
            b.u16(p.populated ? p.current_speed_mhz : 0).u16(p.max_speed_mhz).u16(p.external_clock_mhz);
            CacheDescriptor(b, p.l1_cache_kb);
            CacheDescriptor(b, p.l2_cache_kb);
            b.u8(static_cast<std::uint8_t>(i << 4));
        }
        items[13] = b.data();
    }
    {  // Item 129 (newer) or item 8 (older): the memory sockets, as many as an item holds.
        Bytes b;
        // The item's one-byte length sets both limits: 28 entries of 9 bytes or 63 of 4 bytes make
        // 252, and the count byte 253. One more entry of either kind would pass 255.
        const std::size_t sockets = std::min<std::size_t>(facts.memory_modules.size(), d.sit.new_module_format ? 28 : 63);
        b.u8(static_cast<std::uint8_t>(sockets));
        for (std::size_t i = 0; i < sockets; ++i) {
            const MemoryModuleFacts& m = facts.memory_modules[i];
            const std::uint8_t package = m.form_factor == 0x03 ? 0 : m.form_factor == 0x0D ? 4 : 3;
            const std::uint8_t technology = m.memory_type == 0x0F ? 0x03 : m.memory_type == 0x07 ? 0x01 : 0x00;
            const bool parity = m.total_width > m.data_width;
            if (d.sit.new_module_format) {
                // This format numbers sockets from 1 and has 16 bits for the size; the older one
                // below numbers from 0 and holds a size at 255 MB.
                b.u8(static_cast<std::uint8_t>(i + 1)).u8(0).u16(static_cast<std::uint16_t>(m.size_mb));
                b.u8(static_cast<std::uint8_t>(m.speed_ns)).u8(package).u8(technology).u8(parity ? 1 : 0).u8(0);
            } else {
                b.u8(static_cast<std::uint8_t>(i)).u8(static_cast<std::uint8_t>(std::min<std::uint32_t>(m.size_mb, 255)));
                b.u8(static_cast<std::uint8_t>(m.speed_ns)).u8(static_cast<std::uint8_t>(package | (technology << 5)));
            }
        }
        items[d.sit.new_module_format ? 129 : 8] = b.data();
    }
    if (!d.system.model.empty()) {  // Item 16: the model text.
        std::string text = d.system.model.substr(0, 127);
        items[16] = std::vector<std::uint8_t>(text.begin(), text.end());
        items[16].push_back(0);
    }
    if (facts.cover.present) {  // Item 19: the cover stamp and where its two flag bits live in CMOS.
        Bytes b;
        b.u32(facts.cover.stamp).u8(kCoverFlagsCmosIndex).u8(0x00).u8(kCoverFlagsCmosIndex).u8(0x01);
        items[19] = b.data();
    }
    // A described item replaces the whole generated one, and of two with the same type the later
    // stays. The omissions have to come after this, so that they remove described items too.
    for (const SitItem& item : d.sit.items) items[item.type] = item.data;
    for (std::uint8_t type : d.sit.omit) items.erase(type);

    std::vector<SitItem> list;
    for (auto& [type, data] : items) list.push_back({type, data});
    return list;
}

std::vector<std::uint8_t> BuildSit(const std::vector<SitItem>& items) {
    Bytes b;
    b.text("!SIT");
    for (const SitItem& item : items) {
        // The length is one byte, so an item's data must stay within 255 bytes. Type 16 with "AB"
        // and its zero becomes 10 03 41 42 00.
        b.u8(item.type).u8(static_cast<std::uint8_t>(item.data.size())).append(item.data);
    }
    b.u8(0).u8(0);
    return b.data();
}

}  // namespace simpc::firmware
