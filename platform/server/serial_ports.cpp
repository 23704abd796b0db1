// The serial ports: "COMn" for each port address the BIOS data area lists
// (40:00h, four words; 0 is no port). Every port is a 16550, and the one
// request served is the port's communications properties.
#include <cstddef>
#include <cstring>
#include <string>

#include "devices.h"
#include "hardware.h"
#include "machine.h"
#include "system_devices.h"
#include "vmm.h"
#include "../shared/win32_errors.h"

namespace server {

namespace {

constexpr std::uint32_t kGetProperties = 0x001B0074;  // IOCTL_SERIAL_GET_PROPERTIES
using namespace win32_errors;
constexpr unsigned kMaxPorts = 4;

// The caller's COMMPROP.
#pragma pack(push, 1)
struct Properties {
    std::uint16_t packet_length, packet_version;
    std::uint32_t service_mask, reserved1, max_tx_queue, max_rx_queue, max_baud, provider_subtype,
        provider_capabilities, settable_params, settable_baud;
    std::uint16_t settable_data, settable_stop_parity;
    std::uint32_t current_tx_queue, current_rx_queue, provider_spec1, provider_spec2;
    std::uint16_t provider_char, padding;
};
#pragma pack(pop)
static_assert(sizeof(Properties) == 64);
static_assert(offsetof(Properties, max_baud) == 20 && offsetof(Properties, settable_data) == 40);
static_assert(offsetof(Properties, current_rx_queue) == 48 && offsetof(Properties, provider_char) == 60);

// A 16550 on the usual 1.8432 MHz clock: 75 to 115200 bits per second.
Properties Uart16550() {
    Properties p{};
    p.packet_length = sizeof p;
    p.packet_version = 2;
    p.service_mask = 1;                         // SP_SERIALCOMM
    p.max_baud = 0x00020000;                    // BAUD_115200
    p.provider_subtype = 1;                     // PST_RS232
    p.provider_capabilities = 0xFF;             // DTR/DSR, RTS/CTS, RLSD, parity check, XON/XOFF, timeouts
    p.settable_params = 0x7F;                   // parity, baud, data bits, stop bits, handshaking, RLSD
    p.settable_baud = 0x1006FFFF;               // every rate to 115200 but 128000, and BAUD_USER
    p.settable_data = 0x000F;                   // 5 to 8 data bits
    p.settable_stop_parity = 0x1F07;            // 1, 1.5, 2 stop bits; none, odd, even, mark, space
    p.current_rx_queue = 4096;
    return p;
}

std::uint32_t SerialControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != kGetProperties) return kErrorNotSupported;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(Properties)) return kErrorInsufficientBuffer;
    Properties properties = Uart16550();
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &properties, sizeof properties);
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof properties;
    return 0;
}

vmm::DDB g_ports[kMaxPorts] = {
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
};

}  // namespace

void RegisterSerialPorts() {
    std::uint8_t words[2 * kMaxPorts] = {};
    if (!Hardware().ReadPhysical(0x400, words)) return;
    for (unsigned n = 0; n < kMaxPorts; ++n)
        if ((words[2 * n] | words[2 * n + 1]) != 0) vmm::devices::AddBuiltin("COM" + std::to_string(n + 1), &g_ports[n]);
}

}  // namespace server
