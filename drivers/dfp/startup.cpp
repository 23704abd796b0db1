// NIMBARKO.VXD: the descriptor block, the IOS registration packet, the
// control procedure and the IOS events that tell it the drives.
#include <cctype>
#include <cstring>

#include "nimbarko.h"

using namespace vmm;

namespace nimbarko {

// Connects the driver to the system: control messages reach NimbarkoControlProc, which starts it,
// unloads it or passes on a DeviceIoControl request. Start clears the channels and registers with
// IOS, whose events then arrive at DfpVsdAsyncEvent. ClaimDcb and ReleaseDcb fill and empty the
// drive slots from these events, and SignalConfigChange tells the registered event about it. On
// the direct path, claiming a drive on channel 0 or 1 also hooks the interrupt, creates the mutex
// and inserts the calldown that the own commands rely on. UnhookAll takes hooks and calldowns out
// again before the registration ends.
std::uint32_t NimbarkoControlProc(std::uint32_t message, ControlRegs& regs);

namespace {

void DfpVsdAsyncEvent(AEP* aep);

// Zeroed, so service_request is null until IOS fills the block at registration; ClaimDcb tests the
// pointer before calling it.
ILB g_ilb{};
DRP g_drp = {{'X', 'X', 'X', 'X', 'X', 'X', 'X', 'X'},
             0x00020000,
             DfpVsdAsyncEvent,
             &g_ilb,
             {'V', 'A', 'R', 'N', 'E', 'L', ' ', 'D', 'F', 'P', ' ', 'V', 'S', 'D', ' ', ' '},
             0,
             0x00002000,
             0,
             0,
             0,
             0};

void DfpVsdAsyncEvent(AEP* aep) {
    // Success is preset, and only an event not listed below is answered with AEP_FAILURE.
    aep->result = 0;
    switch (aep->function) {
    case AEP_INITIALIZE: ReadOsVersion(); break;
    case AEP_BOOT_COMPLETE: SignalConfigChange(); break;
    case AEP_CONFIG_DCB: ClaimDcb(aep); break;
    case AEP_IOP_TIMEOUT:
        if (DirectPath()) IopTimeout();
        break;
    case AEP_1_SEC: OneSecondTick(); break;
    case AEP_UNINITIALIZE: break;
    case AEP_DROP_DCB: ReleaseDcb(aep->dcb); break;
    default: aep->result = AEP_FAILURE; break;
    }
}

std::uint32_t Start() {
    ReadOsVersion();
    // The channels are prepared before IOS_Register, since registration opens the way for events
    // that claim drives; clearing them later would wipe those claims.
    std::memset(D().channels, 0, sizeof D().channels);
    for (DfpChannel& c : D().channels) c.busy_timeout = kBusyTimeoutMs;
    IOS_Register(&g_drp);
    return g_drp.reg_result == DRP_REGISTERED || g_drp.reg_result == DRP_ALREADY_REGISTERED ? 0 : 1;
}

// Leaves nothing of ours in the system: interrupt hooks, calldown routines,
// held requests, the registration and the event.
std::uint32_t DfpVsdDynamicExit() {
    Out_Debug_String("NIMBARKO.VXD:  Dynamic Exit");
    // Calldowns and interrupt hooks go while the registration still stands. The event is closed
    // last, when no IOS event can lead to SignalConfigChange any more.
    UnhookAll();
    IOS_Unregister(&g_drp);
    if (D().config_event != kNoEvent) _VWIN32_CloseVxDHandle(D().config_event);
    D().config_event = kNoEvent;
    return 0;
}

// Digits at the front of a piece of the version text; false when none.
bool Digits(const char*& p, std::uint32_t* value) {
    // `p` is left at the first character after the digits, where the caller looks for the dot. The
    // cast is needed because isdigit is undefined for negative values.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    std::uint32_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) v = v * 10 + static_cast<std::uint32_t>(*p - '0');
    *value = v;
    return true;
}

}  // namespace

DRP& Registration() { return g_drp; }

Driver& D() {
    static Driver driver;
    return driver;
}

std::uint8_t MapByte(unsigned even) {
    const DfpChannel* c = D().channels;
    // Presence keeps the units in bits 0-1 and the ATAPI marks in bits 4-5. With 0x01 on the even
    // channel and 0x22 on the odd one, the result is 0x01 | 0x08 | 0x80 = 0x89.
    auto map = [](std::uint8_t presence) { return static_cast<std::uint8_t>((presence & 3) | (presence & 0x30)); };
    std::uint8_t even_map = map(c[even].presence), odd_map = map(c[even + 1].presence);
    // Units in bits 0-1 (even) and 2-3 (odd), their ATAPI marks 4 bits above.
    return static_cast<std::uint8_t>((even_map & 0x03) | (even_map & 0x30) | (odd_map & 0x03) << 2 |
                                     (odd_map & 0x30) << 2);
}

// "VersionNumber" is "4.00.950": major, minor, then the build after the
// second dot. Anything else leaves the defaults.
void ReadOsVersion() {
    VMMHKEY key = 0;
    if (_RegOpenKey(HKEY_LOCAL_MACHINE_0, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion", &key) != 0) return;
    char text[21] = {};
    std::uint32_t size = 20, type = 0;
    std::uint32_t error = _RegQueryValueEx(key, "VersionNumber", nullptr, &type, text, &size);
    _RegCloseKey(key);
    if (error != 0) return;
    // The buffer has one byte more than the size offered to the registry, so there is room for the
    // terminator even after 20 characters.
    text[size < 20 ? size : 20] = '\0';
    const char* p = text;
    std::uint32_t major = 0, minor = 0, build = 0;
    // All three numbers must parse before any is stored, so a malformed text cannot mix with the
    // defaults. Text after the build is ignored: "4.00.950 B" still gives 950, which keeps the
    // direct path, while 1111 selects the IOS path.
    if (!Digits(p, &major) || *p++ != '.' || !Digits(p, &minor) || *p++ != '.' || !Digits(p, &build)) return;
    D().os.major = major;
    D().os.minor = minor;
    D().os.build = build;
}

void ClaimDcb(AEP* aep) {
    DCB* dcb = aep->dcb;
    if (dcb == nullptr || (dcb->device_flags & (DCB_DEV_LOGICAL | DCB_DEV_NOT_CLAIMABLE))) return;
    bool atapi = dcb->device_flags2 & DCB_DEV2_ATAPI_DEVICE;
    // A physical disk on the ESDI bus type or an ATAPI device of whatever type passes.
    if (!(dcb->device_type == DCB_TYPE_DISK && dcb->bus_type == DCB_BUS_ESDI) && !atapi) return;
    // The slot comes from the unit number: only a master or a slave.
    if (dcb->unit > 1) return;
    DEVNODE parent = 0;
    CMCONFIG config{};
    // The port range is read from the parent devnode's allocated configuration, not the drive's
    // own; its first base identifies the channel.
    if (_CONFIGMG_Get_Parent(&parent, dcb->devnode, 0) != CR_SUCCESS ||
        _CONFIGMG_Get_Alloc_Log_Conf(&config, parent, ALLOC_LOG_CONF) != CR_SUCCESS || config.wNumIOPorts == 0)
        return;
    const std::uint16_t base = config.wIOPortBase[0];
    std::uint32_t index = kChannels;
    if (base == 0x1F0) {
        index = 0;
    } else if (base == 0x170) {
        index = 1;
    } else {
        // Other bases take slots 2 to 7 in order of appearance. ReleaseDcb leaves port_base set,
        // so a base finds its old slot before the first free one and never occupies two.
        for (std::uint32_t i = 2; i < kChannels && index == kChannels; ++i)
            if (D().channels[i].port_base == 0 || D().channels[i].port_base == base) index = i;
        if (index == kChannels) return;
    }
    DfpChannel& c = D().channels[index];
    // A unit already held keeps its first DCB, so a repeated event inserts no second calldown.
    if (c.dcb[dcb->unit] != nullptr) return;
    c.port_base = base;
    c.dcb[dcb->unit] = dcb;
    c.presence |= static_cast<std::uint8_t>(1u << dcb->unit);
    if (atapi) c.presence |= static_cast<std::uint8_t>(0x10u << dcb->unit);
    c.flags |= kClaimed;
    if (DirectPath() && index < 2) {
        // The hook belongs to the channel, so the second drive reuses it. After a failure
        // kHookFailed stops further tries, and ChannelReady reports it to callers.
        if (c.irq_handle == 0 && !(c.flags & kHookFailed)) {
            VPICD_IRQ_Descriptor d;
            d.irq = config.wNumIRQs ? config.bIRQRegisters[0] : 0;
            d.options = VPICD_OPT_CAN_SHARE;
            d.hw_int_proc = IrqHandler;
            d.reference = &c;
            d.iret_time_out_ms = 500;
            c.irq_handle = VPICD_Virtualize_IRQ(d);
            if (c.irq_handle == 0) {
                c.flags |= kHookFailed;
                return;
            }
            VPICD_Physically_Unmask(c.irq_handle);
        }
        if (c.flags & kHookFailed) return;
        if (c.mutex == 0) c.mutex = _CreateMutex(0, 1 /* must complete */);
    }
    // The change is only noted here; SignalConfigChange later refreshes the map and signals the
    // event.
    D().config_changed = 1;
    if (DirectPath() && index < 2) {
        // Inserted last, so the interrupt hook and the mutex exist before a request for this drive
        // can reach ChannelCalldown.
        ISP_Insert_Calldown isp{};
        isp.header.function = ISP_INSERT_CALLDOWN;
        isp.dcb = dcb;
        isp.proc = ChannelCalldown;
        isp.ddb = nullptr;
        isp.expansion_length = 4;
        isp.flags = dcb->demand_flags;
        isp.load_group = aep->load_group;
        if (g_ilb.service_request) g_ilb.service_request(&isp.header);
    }
}

void ReleaseDcb(DCB* dcb) {
    for (DfpChannel& c : D().channels)
        for (unsigned unit = 0; unit < 2; ++unit) {
            // Empty slots hold null, so a null argument would match them and must be skipped.
            if (c.dcb[unit] != dcb || dcb == nullptr) continue;
            c.dcb[unit] = nullptr;
            c.presence &= static_cast<std::uint8_t>(~(1u << unit));
            // Unit 1 loses bits 0x02 and 0x20. The port base, hook and mutex stay with the channel
            // for the next drive.
            if (dcb->device_flags2 & DCB_DEV2_ATAPI_DEVICE) c.presence &= static_cast<std::uint8_t>(~(0x10u << unit));
            D().config_changed = 1;
        }
}

void SignalConfigChange() {
    D().map01 = MapByte(0);
    if (!D().config_changed) return;
    // Several changes collapse into one signal. The flag is cleared before signalling, so a change
    // noted afterwards counts as a new one.
    D().config_changed = 0;
    if (D().config_event != kNoEvent) _VWIN32_SetWin32Event(D().config_event);
}

void UnhookAll() {
    // The calldowns go first, so no new request joins the held ones while DrainForExit empties
    // each channel.
    IOS_Remove_Calldowns(ChannelCalldown);
    for (DfpChannel& c : D().channels) {
        if (c.irq_handle) VPICD_Force_Default_Behavior(c.irq_handle);
        c.irq_handle = 0;
        DrainForExit(c);
    }
}

std::uint32_t NimbarkoControlProc(std::uint32_t message, ControlRegs& regs) {
    switch (message) {
    case Device_Init:
    case Sys_Dynamic_Device_Init: return Start();
    case Sys_Dynamic_Device_Exit: return DfpVsdDynamicExit();
    // For this message ESI holds the linear address of the parameter block.
    case W32_DeviceIoControl: return IoControl(*FromLinear<DIOCParams>(regs.esi));
    default: return 0;
    }
}

}  // namespace nimbarko

// The descriptor's reference data is the same packet that Start registers with IOS.
VXD_DESCRIPTOR(NIMBARKO, "NIMBARKO", 4, 0, 0, 0x80000000, nimbarko::NimbarkoControlProc, nullptr, nullptr,
               &nimbarko::g_drp);
