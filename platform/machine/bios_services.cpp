#include "bios_services.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "cmos.h"
#include "display.h"
#include "firmware.h"
#include "machine.h"
#include "pci.h"

namespace simpc::firmware {

namespace {

constexpr std::uint32_t kSystemRom = 0xF0000;
constexpr std::uint32_t kLowBios32 = 0xEF000;
constexpr std::uint32_t kEdidArea = 128;
constexpr std::uint8_t kTextItem = 0x13;          // E845h item 19: an 80-character text
constexpr std::size_t kTextItemLength = 80;
// Extended CMOS bytes of the asset tag: its length at 31, the text at 32-47.
constexpr std::uint8_t kAssetTagLength = 31, kAssetTagText = 32;
constexpr std::size_t kAssetTagMax = 16;
// The serial number's block: 18 bytes on the Windows 9x path; the NT path
// reads a zero-terminated text from byte 1 of a larger one.
constexpr std::size_t kSerialBlock = 18;

// A counted text {u8 length, text} of `size` bytes, zero-padded: a reader
// of the zero-terminated form from byte 1 sees the same text while it is
// shorter than its room.
std::vector<std::uint8_t> CountedText(const std::string& text, std::size_t size) {
    const std::size_t length = std::min(text.size(), size - 1);
    std::vector<std::uint8_t> out(size, 0);
    out[0] = static_cast<std::uint8_t>(length);
    for (std::size_t i = 0; i < length; ++i) out[1 + i] = static_cast<std::uint8_t>(text[i]);
    return out;
}

class SystemServices {
public:
    explicit SystemServices(Machine& machine) : m_(machine) {}

    static void Register(const std::shared_ptr<SystemServices>& self) {
        Machine& m = self->m_;
        auto on = [&](int vector, std::uint16_t ax, void (SystemServices::*fn)(BiosCall&), std::uint16_t mask = 0xFFFF) {
            m.OnInterrupt(vector, ax, [self, fn](BiosCall& c) { ((*self).*fn)(c); }, mask);
        };
        on(0x15, 0xE800, &SystemServices::SystemId);
        on(0x15, 0xE880, &SystemServices::SystemId);
        on(0x15, 0xE801, &SystemServices::MemorySize);
        on(0x15, 0xE807, &SystemServices::SitPointer);
        on(0x15, 0xE814, &SystemServices::BoardRevision);
        on(0x15, 0xE819, &SystemServices::SerialNumber);
        on(0x15, 0xE830, &SystemServices::ModelText);
        on(0x15, 0xE842, &SystemServices::Protection);
        on(0x15, 0xE845, &SystemServices::BiosItem);
        on(0x15, 0xE84D, &SystemServices::ExtensionArea);
        on(0x15, 0xD820, &SystemServices::ReadAssetTag);
        on(0x15, 0xD8A0, &SystemServices::ReadAssetTag);
        on(0x15, 0xD821, &SystemServices::WriteAssetTag);
        on(0x15, 0xEA00, &SystemServices::SetControlByte, 0xFF00);
        on(0x15, 0xE843, &SystemServices::QueryControlByte);
        on(0x1A, 0xB100, &SystemServices::PciBios, 0xFF00);
    }

private:
    // E814h: BL the board revision.
    void BoardRevision(BiosCall& c) {
        c.regs.Succeed();
        c.regs.set_bl(m_.Description().bios.board_revision);
    }

    // E830h: the offset in segment F000h of the model text; Windows 9x
    // callers read DI, NT callers SI.
    void ModelText(BiosCall& c) {
        const std::uint16_t offset = static_cast<std::uint16_t>(m_.FirmwareLayout().model_text - kSystemRom);
        c.regs.Succeed();
        c.regs.set_di(offset);
        c.regs.set_si(offset);
    }

    // AH = EAh hands the BIOS a control byte in AL; E843h answers the byte
    // in AL. What the maker's firmware does with it is its own; ours keeps
    // the byte, so that the one reads back what the other set.
    void SetControlByte(BiosCall& c) {
        control_byte_ = c.regs.al();
        c.regs.Succeed();
    }
    void QueryControlByte(BiosCall& c) {
        c.regs.Succeed();
        c.regs.set_al(control_byte_);
    }

    // B1xxh: the PCI BIOS.
    void PciBios(BiosCall& c) {
        if (!m_.Description().pci.bios) {  // a machine without a PCI BIOS: function not supported
            c.regs.set_ah(0x81);
            c.regs.set_carry(true);
            return;
        }
        m_.pci().Serve(c, m_.FirmwareLayout().routing_entries, m_.Description().pci.exclusive_irqs);
    }

    // E800h, E880h: CH and CL the id bytes, BX the system id. An EISA
    // machine also answers the id in CX, which its protected-mode callers read.
    void SystemId(BiosCall& c) {
        const BiosDescription& bios = m_.Description().bios;
        c.regs.Succeed();
        c.regs.set_bx(bios.system_id);
        c.regs.set_ch(bios.id_byte1);
        c.regs.set_cl(bios.id_byte2);
        if (m_.Description().eisa) c.regs.set_cx(bios.system_id);
    }

    // E801h: AX = CX = KB between 1 and 16 MB, BX = DX = 64 KB blocks above 16 MB.
    void MemorySize(BiosCall& c) {
        const std::uint64_t size = m_.Description().memory_size;
        const std::uint64_t low_kb = size > (1u << 20) ? std::min<std::uint64_t>((size >> 10) - 1024, 15 * 1024) : 0;
        const std::uint64_t blocks = size > (16u << 20) ? std::min<std::uint64_t>((size - (16u << 20)) >> 16, 0xFFFF) : 0;
        c.regs.set_carry(false);
        c.regs.set_ax(static_cast<std::uint16_t>(low_kb));
        c.regs.set_cx(static_cast<std::uint16_t>(low_kb));
        c.regs.set_bx(static_cast<std::uint16_t>(blocks));
        c.regs.set_dx(static_cast<std::uint16_t>(blocks));
    }

    // E807h: ES:BX the information table.
    void SitPointer(BiosCall& c) {
        const std::uint32_t sit = m_.FirmwareLayout().sit;
        if (sit == 0) return c.regs.Fail(kBiosUnsupported);
        c.regs.Succeed();
        c.regs.es = static_cast<std::uint16_t>(sit >> 4 & 0xF000);
        c.regs.set_bx(static_cast<std::uint16_t>(sit & 0xFFFF));
    }

    // E819h: the system serial number as a counted text at DS:SI.
    void SerialNumber(BiosCall& c) {
        if (!c.Write(c.regs.ds, c.regs.esi, CountedText(m_.Description().system.serial, kSerialBlock))) {
            return c.regs.Fail(0x01);
        }
        c.regs.Succeed();
    }

    // E842h with EDX = "SECU": ECX the protection states reported, EBX their values.
    void Protection(BiosCall& c) {
        if (c.regs.edx != kSecuSignature) return c.regs.Fail(kBiosUnsupported);
        const BiosDescription& bios = m_.Description().bios;
        c.regs.Succeed();
        c.regs.ecx = bios.protection_mask;
        c.regs.ebx = bios.protection_state & bios.protection_mask;
        // A portable also reports its flash part's write protection in bit 6.
        if (Portable(m_)) {
            c.regs.ecx |= kFlashProtectedState;
            if (bios.rom_write_protected) c.regs.ebx |= kFlashProtectedState;
        }
    }

    // E845h: CL the item, BL 0 get / 1 set, BH the value (answered in BH).
    // Item 13h is the 80-character text, at DS:SI.
    void BiosItem(BiosCall& c) {
        BiosRegisters& r = c.regs;
        if (r.bl() > 1) return r.Fail(0x01);
        const bool set = r.bl() == 1;
        if (r.cl() == kTextItem) {
            if (set) {
                std::vector<std::uint8_t> text(kTextItemLength);
                if (!c.Read(r.ds, r.esi, text)) return r.Fail(0x01);
                text_item_.assign(text.begin(), text.end());
            } else {
                std::vector<std::uint8_t> text(kTextItemLength + 1, 0);
                std::copy_n(text_item_.begin(), std::min(text_item_.size(), kTextItemLength), text.begin());
                if (!c.Write(r.ds, r.esi, text)) return r.Fail(0x01);
            }
            return r.Succeed();
        }
        auto it = items_.find(r.cl());
        if (it == items_.end()) return r.Fail(kBiosUnsupported);
        if (set) it->second = r.bh();
        r.Succeed();
        r.set_bh(it->second);
    }

    // E84Dh: BX = 0 asks for the physical address of the BIOS's own area
    // (ECX); BX = 1 hands the BIOS a selector for it (ECX).
    void ExtensionArea(BiosCall& c) {
        firmware::Layout& layout = m_.FirmwareLayout();
        if (!m_.Description().bios.extension_area) return c.regs.Fail(kBiosUnsupported);
        if (c.regs.bx() == 0) {
            c.regs.Succeed();
            c.regs.ecx = layout.extension_area;
        } else if (c.regs.bx() == 1) {
            layout.extension_selector = static_cast<std::uint16_t>(c.regs.ecx);
            c.regs.Succeed();
        } else {
            c.regs.Fail(0x01);
        }
    }

    // D820h, D8A0h: the asset tag as a counted text at DS:SI; D821h writes it.
    // It lives in the extended CMOS, where the NT path reads it too.
    void ReadAssetTag(BiosCall& c) {
        const Cmos& cmos = m_.cmos();
        std::string tag;
        const std::size_t length = std::min<std::size_t>(cmos.Extended(kAssetTagLength), kAssetTagMax);
        for (std::size_t i = 0; i < length; ++i) tag += static_cast<char>(cmos.Extended(kAssetTagText + i));
        if (!c.Write(c.regs.ds, c.regs.esi, CountedText(tag, kAssetTagMax + 1))) return c.regs.Fail(0x01);
        c.regs.Succeed();
    }

    void WriteAssetTag(BiosCall& c) {
        std::vector<std::uint8_t> block(kAssetTagMax + 1, 0);
        if (!c.Read(c.regs.ds, c.regs.esi, block)) return c.regs.Fail(0x01);
        const std::size_t length = std::min<std::size_t>(block[0], kAssetTagMax);
        Cmos& cmos = m_.cmos();
        for (std::size_t i = 0; i < kAssetTagMax; ++i) {
            cmos.FirmwareWriteExtended(kAssetTagText + i, i < length ? block[1 + i] : 0);
        }
        cmos.FirmwareWriteExtended(kAssetTagLength, static_cast<std::uint8_t>(length));
        c.regs.Succeed();
    }

    Machine& m_;
    std::map<std::uint8_t, std::uint8_t> items_ = m_.Description().bios.items;
    std::string text_item_ = m_.Description().bios.text_item;
    std::uint8_t control_byte_ = 0;
};

}  // namespace

void RegisterSystemServices(Machine& machine) {
    // The handlers share one state (BIOS items, the text item), owned by
    // the handlers themselves.
    SystemServices::Register(std::make_shared<SystemServices>(machine));
    for (auto [entry, vector] : {std::pair{kInt13Entry, 0x13}, {kInt15Entry, 0x15}, {kInt16Entry, 0x16},
                                 {kInt1AEntry, 0x1A}}) {
        machine.OnEntry(entry, [&machine, vector = vector](BiosCall& c) {
            machine.Interrupt(vector, c.regs, c.addressing);
        });
    }
}

bool BuildBios32(Machine& machine, RomSpace& rom) {
    std::span<std::uint8_t> mem = machine.Physical();
    const BiosDescription& bios = machine.Description().bios;
    const std::uint32_t directory_entry = rom.Take(16);
    const std::uint32_t pci_entry = rom.Take(16);
    const std::uint32_t clm_entry = rom.Take(16);
    firmware::Layout& layout = machine.FirmwareLayout();

    // The DDC extension area: the EDID of the first display, read over DDC.
    layout.ddc_length = kEdidArea;
    layout.ddc = rom.Take(layout.ddc_length);
    if (layout.ddc == 0) return false;
    if (Display* display = FindDisplay(machine, 0))
        if (std::optional<EdidBlock> edid = display->Edid()) Put(mem, layout.ddc, *edid);

    Bytes b;
    b.text("_32_").u32(directory_entry).u8(0).u8(1).u8(0).zeros(5);
    b[10] = Checksum(b.data(), 10);
    if (bios.bios32 == BiosDescription::Bios32::kBadChecksum) ++b[10];
    // The maker's table right behind the directory header.
    b.text("32OS").u8(bios.os_table_entries ? 3 : 0);
    if (bios.os_table_entries) {
        b.text("$SIT").u32(layout.sit).u16(static_cast<std::uint16_t>(layout.sit_length));
        b.text("$ERB").u32(layout.erb).u16(static_cast<std::uint16_t>(layout.erb_length));
        b.text("$DDC").u32(layout.ddc).u16(static_cast<std::uint16_t>(layout.ddc_length));
    }
    // In E0000h it sits in the top page of the segment, below the ROM's identity copy.
    const std::uint32_t at = bios.bios32 == BiosDescription::Bios32::kE0000 ? kLowBios32 : rom.Take(b.size());
    if (directory_entry == 0 || clm_entry == 0 || at == 0) return false;
    Put(mem, at, b.data());
    machine.FirmwareLayout().bios32 = at;
    for (std::uint32_t entry : {directory_entry, pci_entry, clm_entry}) mem[entry] = 0xCB;  // RETF

    // The directory: EAX the service's name; AL 0 and EBX base, ECX length,
    // EDX the entry's offset from the base; AL 80h for an unknown service.
    machine.OnEntry(directory_entry, [pci_entry, clm_entry](BiosCall& c) {
        BiosRegisters& r = c.regs;
        std::uint32_t entry = r.eax == kServicePci ? pci_entry : r.eax == kServiceClm ? clm_entry : 0;
        if (entry == 0) {
            r.set_al(0x80);
            return;
        }
        r.set_al(0);
        r.ebx = kSystemRom;
        r.ecx = 0x10000;
        r.edx = entry - kSystemRom;
    });
    machine.OnEntry(pci_entry, [&machine](BiosCall& c) { machine.Interrupt(0x1A, c.regs, c.addressing); });
    machine.OnEntry(clm_entry, [&machine](BiosCall& c) { machine.Interrupt(0x15, c.regs, c.addressing); });
    return true;
}

}  // namespace simpc::firmware
