// PC Card sockets: the `pccard` list of the description, one item per
// socket (at most four), each with the card in it or none. The maker's PC
// Card library reports them; each socket is a device the scenario and the
// tool change.
#include "description.h"
#include "machine.h"
#include "machine/pccard.h"

namespace simpc {
namespace {

// Reads the sockets with their cards and turns them into devices. Parse makes one
// PcCardSocketConfig per item and calls ReadCard when the item has a card. Build then makes one
// device that owns the socket model and a further device per socket, all working on that shared
// model.
struct PcCardSection : FamilyConfig {
    std::vector<PcCardSocketConfig> sockets;
};

void ReadCard(Reader& c, PcCardConfig& card) {
    // Having a `card` entry is what puts a card in the socket; there is no separate key for it.
    card.present = true;
    c.String("manufacturer", card.manufacturer, kPcCardTextLength);
    c.String("product", card.product, kPcCardTextLength);
    c.String("serial", card.serial, kPcCardTextLength);
    c.String("asset_tag", card.asset_tag, kPcCardTextLength);
    c.Number("socket_type", card.socket_type);
    c.String("device_data", card.device_data, kPcCardDeviceDataLength);
    c.Bool("powered", card.powered);
    c.Number("thermal", card.thermal, 2, 4);
    c.String("info", card.info, kPcCardTextLength);
    c.Number("manfid", card.manfid);
    c.Bytes("funcid", card.funcid, 8);
    c.Bytes("cis", card.cis, 512);
    c.String("class", card.node_class, 32);
    c.Finish();
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<PcCardSection>();
    if (!section.Present()) return config;
    if (!section.IsList()) {
        section.Error("", "expected a list of PC Card sockets");
        return config;
    }
    section.Items([&](Reader& item, std::size_t index) {
        // Tested before anything is read, so an item beyond the limit adds its error and no
        // socket.
        if (index >= kMaxPcCardSockets) {
            item.Error("", "at most four PC Card sockets");
            return;
        }
        PcCardSocketConfig socket;
        // The slot defaults to the item's position counted from 1. The limit test above keeps the
        // cast within a byte.
        socket.system_slot = static_cast<std::uint8_t>(index + 1);
        item.String("location", socket.location, kPcCardLocationLength);
        item.Number("slot", socket.system_slot, 1, 255);
        item.Number("width", socket.width, 4, 5);
        Reader card = item.Child("card");
        if (card.Present()) ReadCard(card, socket.card);
        item.Finish();
        config->sockets.push_back(std::move(socket));
    });
    return config;
}

void Build(const FamilyConfig& base, Machine& machine) {
    const auto& config = static_cast<const PcCardSection&>(base);
    // Parse gives an empty list both for a missing section and for one that is not a list, so such
    // a machine gets no PC Card devices.
    if (config.sockets.empty()) return;
    auto device = std::make_unique<PcCardDevice>(config.sockets);
    // Taken before the move, which leaves `device` null. The model stays where it is on the heap,
    // so the reference holds as long as the machine keeps the device.
    PcCardSockets& model = device->Model();
    machine.AddDevice(std::move(device));
    for (unsigned n = 0; n < model.Sockets().size(); ++n)
        machine.AddDevice(std::make_unique<PcCardSocketDevice>(model, n));
}

}  // namespace
}  // namespace simpc

SIMPC_FAMILY(pccard, "pccard", &simpc::Parse, &simpc::Build)
