// TESTVXD.VXD: a driver that exercises the kernel services the real
// drivers use; every control message it receives goes to the machine log.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "configmg.h"
#include "memory.h"

#include "test_driver_codes.h"
#include "vmm.h"

using namespace vmm;
using namespace test_driver;

namespace {

// Written by kKeepEvent and waited on by kWaitEvent. SignalLater reads it after its sleep, so a
// handle kept in the meantime is the one that gets signalled.
std::uint32_t g_event = 0;
MUTEXHANDLE g_mutex = 0;
// Both change only while g_mutex is held. g_most_inside is a high-water mark that later requests
// do not reset; 1 means no two holders overlapped.
int g_inside = 0, g_most_inside = 0;

// The format must hold exactly one unsigned conversion. Longer text is cut to 95 characters and a
// terminator.
void Note(const char* format, unsigned value) {
    char line[96];
    std::snprintf(line, sizeof line, format, value);
    Out_Debug_String(line);
}

// The reference is the delay itself, not a pointer, so the thread needs nothing from the request
// that started it, which has usually ended by then.
void SignalLater(void* reference) {
    auto delay = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(reference));
    std::uint32_t start = Get_System_Time();
    Time_Slice_Sleep(delay);
    Note("TESTVXD: thread slept %u ms", Get_System_Time() - start);
    _VWIN32_SetWin32Event(g_event);
}

// Makes the same firmware call two ways and reports both sets of registers. The carry flag stays
// in the answer and does not become an error; 8 means no full translation buffer, 31 that the far
// call found nothing at its target.
std::uint32_t Firmware(FirmwareAnswer& answer) {
    std::memset(&answer, 0, sizeof answer);
    constexpr std::uint32_t kSize = sizeof answer.v86_text;

    // Nested V86: DS:SI is a translation buffer below 1 MB.
    ClientState saved;
    // Restored after each run, so the second starts from the caller's registers and the caller
    // gets them back unchanged.
    Save_Client_State(&saved);
    std::uint32_t granted = 0;
    std::uint32_t v86 = V86MMGR_Allocate_Buffer(kSize, nullptr, &granted);
    if (v86 == 0 || granted != kSize) return 8;
    Begin_Nest_V86_Exec();
    Client().eax = 0xE819;
    // The V86 address splits into segment and offset: 12340010h gives DS 1234h and SI 0010h, which
    // is linear 12350h.
    Client().ds = static_cast<std::uint16_t>(v86 >> 16);
    Client().esi = v86 & 0xFFFF;
    Exec_Int(0x15);
    // The results must be read here, because restoring the saved state overwrites them.
    answer.v86_eax = Client().eax;
    answer.v86_flags = Client().eflags;
    End_Nest_Exec();
    V86MMGR_Free_Buffer(kSize, answer.v86_text);
    Restore_Client_State(&saved);

    // Protected mode: a data selector over a heap block, and a code
    // selector over the system ROM segment for the far call.
    void* block = _HeapAllocate(kSize, PAGEZEROINIT);
    std::uint32_t high, low;
    // A limit is the last valid offset, so 32 bytes give 31. Access byte 93h is present, ring-0,
    // writable data; 9Bh below is readable code.
    _BuildDescriptorDWORDs(Linear(block), kSize - 1, 0x93, 0, &high, &low);
    std::uint32_t data = _Allocate_GDT_Selector(high, low, 0);
    _BuildDescriptorDWORDs(0xF0000, 0xFFFF, 0x9B, 0, &high, &low);
    std::uint32_t code = _Allocate_GDT_Selector(high, low, 0);
    std::uint32_t result = 0;
    Begin_Nest_Exec();
    Client().eax = 0xE819;
    Client().ds = static_cast<std::uint16_t>(data);
    // The selector's base is the block itself, so the text starts at offset 0.
    Client().esi = 0;
    // With base F0000h the target is linear FF859h. The call takes place in Resume_Exec; a false
    // answer only sets the result, so the clean-up below still runs.
    Simulate_Far_Call(static_cast<std::uint16_t>(code), 0xF859);
    if (!Resume_Exec()) result = 31;
    answer.pm_eax = Client().eax;
    answer.pm_flags = Client().eflags;
    End_Nest_Exec();
    Restore_Client_State(&saved);
    std::memcpy(answer.pm_text, block, kSize);
    // The selectors go before the block, so no descriptor is left over freed memory.
    _Free_GDT_Selector(code, 0);
    _Free_GDT_Selector(data, 0);
    _HeapFree(block, 0);
    return result;
}

// Answers 0 or a Win32 error: 87 bad parameter, 122 output buffer too small, 998 address not
// reachable, 50 unknown request. Requests without output leave the returned count alone.
std::uint32_t IoControl(DIOCParams& p) {
    auto* in = FromLinear<std::uint8_t>(p.lpvInBuffer);
    auto* out = FromLinear<std::uint8_t>(p.lpvOutBuffer);
    auto& returned = *FromLinear<std::uint32_t>(p.lpcbBytesReturned);
    switch (p.dwIoControlCode) {
    case DIOC_OPEN: Note("TESTVXD: open %u", p.hDevice != 0); return 0;
    case DIOC_CLOSEHANDLE: Note("TESTVXD: close %u", p.hDevice != 0); return 0;
    case kEcho: {
        // The shorter buffer decides, and only that much input is reversed: "abcd" into two bytes
        // gives "ba".
        std::uint32_t n = p.cbInBuffer < p.cbOutBuffer ? p.cbInBuffer : p.cbOutBuffer;
        if (in == nullptr || out == nullptr) return 87;
        for (std::uint32_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
        returned = n;
        return 0;
    }
    case kUppercaseAt: {
        if (in == nullptr || p.cbInBuffer < sizeof(UppercaseRequest)) return 87;
        UppercaseRequest request;
        std::memcpy(&request, in, sizeof request);
        char text[256];
        // Checked before the copy, since the length comes from the caller and the buffer holds 256
        // bytes.
        if (request.length > sizeof text) return 87;
        if (!CopyFromCaller(request.address, text, request.length)) return 998;
        // The cast to unsigned char matters: toupper is undefined for negative values other than
        // EOF.
        for (std::uint32_t i = 0; i < request.length; ++i)
            text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        if (!CopyToCaller(request.address, text, request.length)) return 998;
        return 0;
    }
    case kKeepEvent:
        if (in == nullptr || p.cbInBuffer < 4) return 87;
        std::memcpy(&g_event, in, 4);
        return 0;
    case kSignalLater: {
        if (in == nullptr || p.cbInBuffer < 4) return 87;
        std::uint32_t delay;
        std::memcpy(&delay, in, 4);
        // The delay travels inside the pointer value, as SignalLater expects.
        void* reference = reinterpret_cast<void*>(static_cast<std::uintptr_t>(delay));
        return _VWIN32_CreateRing0Thread(4096, SignalLater, reference) != 0 ? 0 : 8;
    }
    case kCallPeer: {
        DDB* peer = Get_DDB(0, "TESTPEER");
        if (peer == nullptr) return 2;
        char local_in[64] = {}, local_out[64] = {};
        // Input beyond 64 bytes is cut off; shorter input leaves zeros behind it.
        std::uint32_t n = p.cbInBuffer < sizeof local_in ? p.cbInBuffer : sizeof local_in;
        if (in != nullptr) std::memcpy(local_in, in, n);
        std::uint32_t peer_bytes = 0;
        DIOCParams block{};
        block.dwIoControlCode = 1;
        block.lpvInBuffer = Linear(local_in);
        block.cbInBuffer = n;
        block.lpvOutBuffer = Linear(local_out);
        block.cbOutBuffer = sizeof local_out;
        block.lpcbBytesReturned = Linear(&peer_bytes);
        ControlRegs regs;
        // ESI carries the request block, the same convention TestVxdControl uses for its own
        // requests. The block and its buffers live on this stack frame, so they are valid only
        // during the call.
        regs.esi = Linear(&block);
        regs.edi = Linear(&Client());
        std::uint32_t result = Directed_Sys_Control(peer, kPrivateMessage, regs);
        if (out != nullptr) {
            // Output is passed on even when the peer answers an error. A peer that reports no
            // bytes leaves the count at 0.
            std::uint32_t m = peer_bytes < p.cbOutBuffer ? peer_bytes : p.cbOutBuffer;
            std::memcpy(out, local_out, m);
            returned = m;
        }
        return result;
    }
    case kFirmware:
        if (out == nullptr || p.cbOutBuffer < sizeof(FirmwareAnswer)) return 122;
        returned = sizeof(FirmwareAnswer);
        return Firmware(*reinterpret_cast<FirmwareAnswer*>(out));
    case kWaitEvent: {
        if (in == nullptr || p.cbInBuffer < 4 || out == nullptr || p.cbOutBuffer < 8) return 87;
        std::uint32_t timeout;
        std::memcpy(&timeout, in, 4);
        std::uint32_t start = Get_System_Time();
        // A time-out or failed wait is reported in the first word, while the request itself still
        // succeeds.
        std::uint32_t answer[2] = {_VWIN32_WaitSingleObject(g_event, timeout, false), 0};
        answer[1] = Get_System_Time() - start;
        std::memcpy(out, answer, sizeof answer);
        returned = sizeof answer;
        return 0;
    }
    case kReadSetting: {
        if (in == nullptr || p.cbInBuffer == 0 || p.cbInBuffer > 64 || out == nullptr) return 87;
        // One byte more than the longest name, so a name sent without a terminator still ends in
        // zero.
        char name[65] = {};
        std::memcpy(name, in, p.cbInBuffer);
        VMMHKEY key = 0;
        std::uint32_t error = _RegOpenKey(HKEY_LOCAL_MACHINE_0, kSettingsKey, &key);
        if (error != 0) return error;
        // Holds the buffer's capacity going in and the data's size coming out.
        std::uint32_t type = 0, size = p.cbOutBuffer;
        error = _RegQueryValueEx(key, name, nullptr, &type, out, &size);
        // Closed before the error is examined, so both outcomes release the key.
        _RegCloseKey(key);
        if (error == 0) returned = size;
        return error;
    }
    case kDevnodeWalk: {
        std::vector<DevnodeStep> steps;
        std::vector<DEVNODE> stack;
        DEVNODE root = 0, first = 0;
        if (_CONFIGMG_Locate_DevNode(&root, nullptr, 0) != CR_SUCCESS) return 31;
        if (_CONFIGMG_Get_Child(&first, root, 0) == CR_SUCCESS) stack.push_back(first);
        // The root is not listed. The sibling is pushed before the child, so the child's subtree
        // comes first: A with child B and sibling C gives A, B, C. The limit of 256 steps also
        // ends a walk over looping links.
        while (!stack.empty() && steps.size() < 256) {
            DevnodeStep step{};
            step.node = stack.back();
            stack.pop_back();
            step.parent_result = _CONFIGMG_Get_Parent(&step.parent, step.node, 0);
            if (_CONFIGMG_Get_Child(&step.child, step.node, 0) != CR_SUCCESS) step.child = 0;
            if (_CONFIGMG_Get_Sibling(&step.sibling, step.node, 0) != CR_SUCCESS) step.sibling = 0;
            _CONFIGMG_Get_DevNode_Status(&step.status, &step.problem, step.node, 0);
            if (step.sibling != 0) stack.push_back(step.sibling);
            if (step.child != 0) stack.push_back(step.child);
            steps.push_back(step);
        }
        std::uint32_t bytes = static_cast<std::uint32_t>(steps.size() * sizeof(DevnodeStep));
        // The size is known only after the walk; a short buffer gets nothing, not a partial list.
        if (out == nullptr || p.cbOutBuffer < bytes) return 122;
        std::memcpy(out, steps.data(), bytes);
        returned = bytes;
        return 0;
    }
    case kDeviceList: {
        std::string names;
        // A blank precedes each name but the first, and no terminator is sent: "A" and "BC" give 4
        // bytes.
        for (DeviceInfo* d = VXDLDR_GetDeviceList(); d != nullptr; d = d->next)
            names += std::string(names.empty() ? "" : " ") + d->module_name;
        if (out == nullptr || p.cbOutBuffer < names.size()) return 122;
        std::memcpy(out, names.data(), names.size());
        returned = static_cast<std::uint32_t>(names.size());
        return 0;
    }
    case kLowPages: {
        if (out == nullptr || p.cbOutBuffer < sizeof(LowPagesAnswer)) return 122;
        LowPagesAnswer answer{};
        answer.linear = _PageAllocate(2, kBelow1MbPages, PAGEZEROINIT, &answer.physical);
        if (answer.linear == 0) return 8;
        std::memset(LinearToHost(answer.linear, 2 * kPageSize), 'Z', 2 * kPageSize);
        answer.mapped = _MapPhysToLinear(answer.physical, 2 * kPageSize, 0);
        // Only the mapping goes; the pages stay allocated and are still in the count taken next.
        UnmapPhysToLinear(answer.mapped, 2 * kPageSize);
        answer.pages_held = Counts().pages;
        std::memcpy(out, &answer, sizeof answer);
        returned = sizeof answer;
        return 0;
    }
    case kFreePages: {
        std::uint32_t linear;
        if (in == nullptr || p.cbInBuffer < 4) return 87;
        std::memcpy(&linear, in, 4);
        return _PageFree(linear, 0) ? 0 : 87;
    }
    case kSerialized: {
        if (out == nullptr || p.cbOutBuffer < 4) return 122;
        if (g_mutex == 0) g_mutex = _CreateMutex(0, 0);
        _EnterMutex(g_mutex, Block_Svc_Ints);
        if (++g_inside > g_most_inside) g_most_inside = g_inside;
        // Sleeping inside the mutex gives other threads the chance to enter; if the mutex failed
        // to hold them out, g_inside would reach 2.
        Time_Slice_Sleep(100);
        --g_inside;
        _LeaveMutex(g_mutex);
        std::memcpy(out, &g_most_inside, 4);
        returned = 4;
        return 0;
    }
    case kSerialInto: {
        // The caller's pages, locked, under a data selector; INT 15h E819h
        // in protected mode writes through it.
        if (in == nullptr || p.cbInBuffer < sizeof(UppercaseRequest)) return 87;
        UppercaseRequest request;
        std::memcpy(&request, in, sizeof request);
        if (request.length == 0) return 87;
        std::uint32_t first = request.address / kPageSize;
        // Counts from the first byte's page to the last byte's: address 1FF0h with length 20h ends
        // at 200Fh, so first is 1 and pages is 2. A zero length was refused above because the
        // subtraction needs at least one byte.
        std::uint32_t pages = (request.address + request.length - 1) / kPageSize - first + 1;
        if (_PageCheckLinRange(first, pages, 0) != pages || _LinPageLock(first, pages, PAGEMAPGLOBAL) == 0) return 87;
        std::uint32_t high, low;
        // The limit confines the firmware's write to the bytes the caller named.
        _BuildDescriptorDWORDs(request.address, request.length - 1, 0x93, 0, &high, &low);
        std::uint32_t selector = _Allocate_GDT_Selector(high, low, 0);
        Begin_Nest_Exec();
        Client().eax = 0xE819;
        Client().ds = static_cast<std::uint16_t>(selector);
        Client().esi = 0;
        Exec_Int(0x15);
        // The firmware's carry flag marks failure and becomes error 31.
        std::uint32_t carry = Client().eflags & 1;
        End_Nest_Exec();
        _Free_GDT_Selector(selector, 0);
        _LinPageUnLock(first, pages, 0);
        return carry ? 31 : 0;
    }
    // Does not return, so control cannot fall into the next case.
    case kEndThread: VMMTerminateThread();
    case kThrow: {
        // A buffer sized from the caller's word without a bound, under a
        // section: the allocation throws.
        std::uint32_t words = 0;
        if (in == nullptr || p.cbInBuffer < 4) return 87;
        std::memcpy(&words, in, 4);
        Begin_Critical_Section(0);
        // Each word asks for 1024 four-byte elements: 3 gives 12288 bytes. Zero gives an empty
        // vector and error 87.
        std::vector<std::uint32_t> buffer(std::size_t(words) * 1024);
        End_Critical_Section();
        return buffer.empty() ? 87 : 0;
    }
    case kClientDs: {
        if (out == nullptr || p.cbOutBuffer < 8) return 122;
        auto& client = *FromLinear<ClientRegs>(p.internal1);
        std::uint32_t high = 0, low = 0;
        _GetDescriptor(client.ds, &high, &low);
        // The access byte is bits 8 to 15 of the high dword: 00CFF300h gives F3h.
        std::uint32_t answer[2] = {client.ds, (high >> 8) & 0xFF};
        std::memcpy(out, answer, sizeof answer);
        returned = sizeof answer;
        return 0;
    }
    default: return 50;
    }
}

// Requests go to IoControl and are not logged here; other messages are logged and answered with 0.
std::uint32_t TestVxdControl(std::uint32_t message, ControlRegs& regs) {
    if (message == W32_DeviceIoControl) return IoControl(*FromLinear<DIOCParams>(regs.esi));
    Note("TESTVXD: message %02Xh", message);
    if (message == Sys_Dynamic_Device_Exit) g_event = 0;
    return 0;
}

}  // namespace

VXD_DESCRIPTOR(TESTVXD, "TESTVXD", 1, 0, 0, 0x80000000, TestVxdControl, nullptr, nullptr, nullptr);
