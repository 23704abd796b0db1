// The serial ports: "COMn" for each port address the BIOS data area lists
// (40:00h, four words; 0 is no port). Each is the UART the description's
// `ports` section gives it (a 16550A when it gives none), and the one
// request served is the port's communications properties. Choices of this
// stand-in: on the usual 1.8432 MHz clock an 8250 is good to 9600 bits per
// second, a 16450 to 38400, a 16550 (whose FIFO cannot be trusted) to
// 57600 and a 16550A to 115200.
#include <cstddef>
#include <cstring>
#include <string>

#include "devices.h"
#include "devnodes.h"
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

// The fastest rate of a UART (BAUD_*) and every rate up to it.
struct UartRates {
    std::uint32_t max, settable;
};
UartRates RatesOf(simpc::Uart uart) {
    switch (uart) {
        case simpc::Uart::i8250: return {0x00000800, 0x10000FFF};   // 9600
        case simpc::Uart::i16450: return {0x00004000, 0x10007FFF};  // 38400
        case simpc::Uart::i16550: return {0x00040000, 0x1004FFFF};  // 57600
        case simpc::Uart::i16550A: break;
    }
    return {0x00020000, 0x1006FFFF};  // 115200: every rate but 128000
}

Properties PropertiesOf(simpc::Uart uart) {
    Properties p{};
    p.packet_length = sizeof p;
    p.packet_version = 2;
    p.service_mask = 1;                         // SP_SERIALCOMM
    p.max_baud = RatesOf(uart).max;
    p.provider_subtype = 1;                     // PST_RS232
    p.provider_capabilities = 0xFF;             // DTR/DSR, RTS/CTS, RLSD, parity check, XON/XOFF, timeouts
    p.settable_params = 0x7F;                   // parity, baud, data bits, stop bits, handshaking, RLSD
    p.settable_baud = RatesOf(uart).settable;   // and BAUD_USER
    p.settable_data = 0x000F;                   // 5 to 8 data bits
    p.settable_stop_parity = 0x1F07;            // 1, 1.5, 2 stop bits; none, odd, even, mark, space
    p.current_rx_queue = 4096;
    return p;
}

// The port of BIOS data area slot `slot`.
template <unsigned slot>
std::uint32_t SerialControl(std::uint32_t message, vmm::ControlRegs& regs) {
    if (message != vmm::W32_DeviceIoControl) return 0;
    auto& p = *vmm::FromLinear<vmm::DIOCParams>(regs.esi);
    if (p.dwIoControlCode == vmm::DIOC_OPEN || p.dwIoControlCode == vmm::DIOC_CLOSEHANDLE) return 0;
    if (p.dwIoControlCode != kGetProperties) return kErrorNotSupported;
    if (p.lpvOutBuffer == 0 || p.cbOutBuffer < sizeof(Properties)) return kErrorInsufficientBuffer;
    Properties properties = PropertiesOf(simpc::FindPorts(Hardware().Description()).UartOf(slot));
    std::memcpy(vmm::FromLinear<void>(p.lpvOutBuffer), &properties, sizeof properties);
    *vmm::FromLinear<std::uint32_t>(p.lpcbBytesReturned) = sizeof properties;
    return 0;
}

vmm::DDB g_ports[kMaxPorts] = {
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl<0>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl<1>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl<2>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
    {vmm::Name8("SERIAL"), 4, 0, 0, 0, SerialControl<3>, nullptr, nullptr, nullptr, sizeof(vmm::DDB)},
};

}  // namespace

void RegisterSerialPorts() {
    std::uint8_t words[2 * kMaxPorts] = {};
    if (!Hardware().ReadPhysical(0x400, words)) return;
    for (unsigned n = 0; n < kMaxPorts; ++n)
        if ((words[2 * n] | words[2 * n + 1]) != 0) vmm::devices::AddBuiltin("COM" + std::to_string(n + 1), &g_ports[n]);
}

}  // namespace server
