/*
 * Builds the machine's list of lettered volumes from its diskette settings and up to eight IDE
 * drives. IdeDriveVolumes settles the letters of each drive first; MachineVolumes then walks the
 * drives in number order, numbers them by kind and sorts the result by letter. Both work on
 * copies, so the drive configurations stay as they were.
 */
#include "volumes.h"

#include <algorithm>
#include <set>

#include "description.h"
#include "machine.h"
#include "machine/ata.h"

namespace simpc {

std::array<std::vector<AtaDeviceConfig::Volume>, 8> IdeDriveVolumes(
    const std::array<const AtaDeviceConfig*, 8>& drives) {
    // Letters the description gives; the drives that give none take the
    // lowest free ones, hard disks first (one partition filling the disk),
    // then the packet devices.
    std::set<char> used;
    // All given letters are reserved before one is handed out, so a drive without letters cannot
    // take one that a later drive names.
    for (const AtaDeviceConfig* c : drives)
        if (c != nullptr)
            for (const AtaDeviceConfig::Volume& v : c->volumes) used.insert(v.letter);
    auto next_free = [&] {
        // The search starts at C, so A and B are not handed out here. With C and E given, the next
        // two are D and F.
        char letter = 'C';
        while (letter <= 'Z' && used.count(letter)) ++letter;
        if (letter <= 'Z') used.insert(letter);
        // 0 says the letters ran out; the drive then stays without a volume.
        return letter <= 'Z' ? letter : 0;
    };
    auto described = [&](const AtaDeviceConfig& c, bool disks) {
        std::vector<AtaDeviceConfig::Volume> volumes = c.volumes;
        if (!volumes.empty() || c.atapi == disks) return volumes;
        if (char letter = next_free())
            volumes.push_back({letter, c.atapi ? 0 : DiskSizeMb(c)});
        return volumes;
    };
    std::array<std::vector<AtaDeviceConfig::Volume>, 8> of;
    // Two passes put disks ahead of packet devices whatever their drive numbers: a packet device
    // at 0 and a disk at 1, both without letters, get D and C.
    for (bool disks : {true, false})
        for (unsigned n = 0; n < 8; ++n)
            if (drives[n] != nullptr && drives[n]->atapi != disks) of[n] = described(*drives[n], disks);
    return of;
}

std::uint32_t DiskSizeMb(const AtaDeviceConfig& c) {
    // Widened to 64 bits before multiplying. 1024 cylinders, 16 heads and 63 sectors make
    // 1,032,192 sectors, which is 504 units.
    std::uint64_t sectors = c.total_sectors != 0 ? c.total_sectors : std::uint64_t{c.cylinders} * c.heads * c.sectors;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(sectors * 512 >> 20, 0xFFFFFFFFu));
}

std::vector<Volume> MachineVolumes(Machine& machine) {
    std::vector<Volume> out;
    const DisketteDescription& diskettes = machine.Description().diskettes;
    AtaController* ide = FindAtaController(machine);
    std::array<const AtaDeviceConfig*, 8> configs{};
    for (unsigned n = 0; ide != nullptr && n < 8; ++n)
        if (AtaDevice* d = ide->Drive(n)) configs[n] = &d->Config();
    const std::array<std::vector<AtaDeviceConfig::Volume>, 8> of = IdeDriveVolumes(configs);
    std::set<char> packet_letters;
    for (unsigned n = 0; n < 8; ++n)
        if (configs[n] != nullptr && configs[n]->atapi)
            for (const AtaDeviceConfig::Volume& v : of[n]) packet_letters.insert(v.letter);
    // One past the last diskette listed, so B alone still gives 2.
    unsigned floppy_base = 0;
    for (unsigned n = 0; n < 2; ++n) {
        // A letter a packet device stands in for is that device's.
        if ((n == 0 ? diskettes.a : diskettes.b) == 0 || packet_letters.count(static_cast<char>('A' + n))) continue;
        Volume v;
        v.letter = static_cast<char>('A' + n);
        v.kind = Volume::Kind::kDiskette;
        v.drive = v.index = n;
        out.push_back(v);
        // The removable packet devices' floppy numbers follow the diskettes'.
        floppy_base = n + 1;
    }
    unsigned disks = 0, cdroms = 0, removables = 0, volumes = 0;
    for (unsigned n = 0; ide != nullptr && n < 8; ++n) {
        AtaDevice* d = ide->Drive(n);
        if (d == nullptr) continue;
        const AtaDeviceConfig& c = d->Config();
        if (c.atapi) {
            unsigned& count = c.packet_type == 5 ? cdroms : removables;
            for (const AtaDeviceConfig::Volume& given : of[n]) {
                Volume v;
                v.letter = given.letter;
                v.kind = c.packet_type == 5 ? Volume::Kind::kCdRom : Volume::Kind::kRemovable;
                v.drive = n;
                v.index = count + (c.packet_type == 5 ? 0 : floppy_base);
                out.push_back(v);
            }
            // Counted per device, not per letter: the letters of one device share an index, and a
            // device without letters still uses one up.
            ++count;
            continue;
        }
        unsigned partition = 0;
        for (const AtaDeviceConfig::Volume& given : of[n]) {
            Volume v;
            v.letter = given.letter;
            v.kind = Volume::Kind::kHardDisk;
            v.drive = n;
            v.index = disks;
            // The partition number restarts on each disk while the volume number runs on. On two
            // disks of two partitions, the last has index 1, partition 2, volume 4.
            v.partition = ++partition;
            v.volume = ++volumes;
            v.size_mb = given.size_mb;
            out.push_back(v);
        }
        ++disks;
    }
    std::sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
    return out;
}

}  // namespace simpc
