#include "volumes.h"

#include <algorithm>

#include "description.h"
#include "machine.h"
#include "machine/ata.h"

namespace simpc {

std::vector<Volume> MachineVolumes(Machine& machine) {
    std::vector<Volume> out;
    const DisketteDescription& diskettes = machine.Description().diskettes;
    unsigned diskette_count = 0;
    for (unsigned n = 0; n < 2; ++n) {
        if ((n == 0 ? diskettes.a : diskettes.b) == 0) continue;
        Volume v;
        v.letter = static_cast<char>('A' + n);
        v.kind = Volume::Kind::kDiskette;
        v.drive = v.index = n;
        out.push_back(v);
        ++diskette_count;
    }
    AtaController* ide = FindAtaController(machine);
    bool c_claimed = false;
    for (unsigned n = 0; ide != nullptr && n < 8; ++n)
        if (AtaDevice* d = ide->Drive(n))
            for (const AtaDeviceConfig::Volume& v : d->Config().volumes) c_claimed |= v.letter == 'C';
    unsigned disks = 0, cdroms = 0, removables = 0, volumes = 0;
    for (unsigned n = 0; ide != nullptr && n < 8; ++n) {
        AtaDevice* d = ide->Drive(n);
        if (d == nullptr) continue;
        const AtaDeviceConfig& c = d->Config();
        if (c.atapi) {
            unsigned& count = c.packet_type == 5 ? cdroms : removables;
            for (const AtaDeviceConfig::Volume& described : c.volumes) {
                Volume v;
                v.letter = described.letter;
                v.kind = c.packet_type == 5 ? Volume::Kind::kCdRom : Volume::Kind::kRemovable;
                v.drive = n;
                v.index = count + (c.packet_type == 5 ? 0 : diskette_count);
                out.push_back(v);
            }
            ++count;
            continue;
        }
        std::vector<AtaDeviceConfig::Volume> partitions = c.volumes;
        if (!c_claimed && disks == 0) {
            std::uint64_t sectors =
                c.total_sectors != 0 ? c.total_sectors : std::uint64_t{c.cylinders} * c.heads * c.sectors;
            partitions.insert(partitions.begin(), {'C', static_cast<std::uint32_t>(sectors * 512 >> 20)});
        }
        unsigned partition = 0;
        for (const AtaDeviceConfig::Volume& described : partitions) {
            Volume v;
            v.letter = described.letter;
            v.kind = Volume::Kind::kHardDisk;
            v.drive = n;
            v.index = disks;
            v.partition = ++partition;
            v.volume = ++volumes;
            v.size_mb = described.size_mb;
            out.push_back(v);
        }
        ++disks;
    }
    std::sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) { return a.letter < b.letter; });
    return out;
}

}  // namespace simpc
