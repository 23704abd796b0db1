// The `ports` section (devnodes.h): what the machine's serial ports are
// built of, the modem on one of them and the infrared port. The device
// tree makes their nodes; the serial ports' devices answer from the UARTs.
#include "description.h"
#include "devnodes.h"
#include "machine.h"

namespace simpc {
namespace {

// Only reads and hands out settings: Parse fills a PortsConfig with the UART types in list order,
// the modem and the infrared port, and FindPorts gives other code a reference to it. Build adds
// nothing to the machine.
struct PortsSection : FamilyConfig {
    PortsConfig ports;
};

void ParseModem(Reader modem, ModemConfig& m) {
    if (!modem.Present()) return;
    // Describing a modem makes it present, while an explicit `present: false` keeps the
    // description with the modem absent. The port is demanded in both cases.
    m.present = true;
    modem.Bool("present", m.present);
    modem.String("port", m.port, 8);
    modem.String("description", m.description, 120);
    modem.Number("device_type", m.device_type);
    if (m.port.empty()) modem.Error("port", "a modem needs its port");
    modem.Finish();
}

void ParseInfrared(Reader ir, InfraredConfig& i) {
    if (!ir.Present()) return;
    i.present = true;
    ir.Bool("present", i.present);
    ir.String("description", i.description, 120);
    ir.Number("base", i.base);
    ir.Number("irq", i.irq, 0, 15);
    ir.Number("dma", i.dma, -1, 7);
    ir.String("virtual_com", i.virtual_com, 8);
    ir.String("virtual_lpt", i.virtual_lpt, 8);
    // These three fields accept -1 as well as every unsigned 32-bit value, so they need a signed
    // type wider than 32 bits to tell -1 from 0xFFFFFFFF.
    ir.Int("ir_enabled", i.ir_enabled, -1, 0xFFFFFFFFll);
    ir.Int("limit_speed", i.limit_speed, -1, 0xFFFFFFFFll);
    ir.Int("speed_limit", i.speed_limit, -1, 0xFFFFFFFFll);
    ir.Finish();
}

std::unique_ptr<FamilyConfig> Parse(Reader& section, const MachineDescription&) {
    auto config = std::make_unique<PortsSection>();
    if (!section.Present()) return config;
    PortsConfig& p = config->ports;
    section.List("serial", [&](Reader& item, std::size_t) {
        // An item that names no UART counts as a 16550A. The numbers in the Choice list are cast
        // straight to Uart, so they must match its enumerators.
        int uart = static_cast<int>(Uart::i16550A);
        item.Choice("uart", uart, {{"8250", 0}, {"16450", 1}, {"16550", 2}, {"16550A", 3}});
        item.Finish();
        p.uart.push_back(static_cast<Uart>(uart));
    });
    // Checked once after the list, so there is one error however many items are too many.
    if (p.uart.size() > 4) section.Error("serial", "at most 4 serial ports");
    ParseModem(section.Child("modem"), p.modem);
    ParseInfrared(section.Child("infrared"), p.infrared);
    section.Finish();
    return config;
}

void Build(const FamilyConfig&, Machine&) {}

}  // namespace

const PortsConfig& FindPorts(const MachineDescription& description) {
    // Static, so that the returned reference stays valid and callers need no null test when the
    // section is missing.
    static const PortsConfig kNone;
    const PortsSection* section = FindConfig<PortsSection>(description, "ports");
    return section == nullptr ? kNone : section->ports;
}

}  // namespace simpc

SIMPC_FAMILY(ports, "ports", &simpc::Parse, &simpc::Build)
