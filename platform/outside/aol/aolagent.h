// The Alert on LAN agent's COM interfaces, in their slot order (the slot
// counts the three IUnknown ones). Every method answers an HRESULT and, in
// its last argument, the agent's error code; a call succeeded when both are
// 0. Error 37 ends an enumeration. Slots 3-6 are the dispatch slots of a
// dual interface; they and the other unnamed slots are not used by any
// caller on the machine and answer E_NOTIMPL in the stand-in.
#pragma once

#include <objbase.h>

inline constexpr DWORD kAolEndOfList = 37;

// {29239950-7241-11D2-999B-00A0C932EE54}
inline constexpr CLSID CLSID_AOLAgent = {0x29239950, 0x7241, 0x11D2, {0x99, 0x9B, 0x00, 0xA0, 0xC9, 0x32, 0xEE, 0x54}};
// {2923994F-7241-11D2-999B-00A0C932EE54}
inline constexpr IID IID_IAOLConfig = {0x2923994F, 0x7241, 0x11D2, {0x99, 0x9B, 0x00, 0xA0, 0xC9, 0x32, 0xEE, 0x54}};
// {BD190C20-83AF-11D2-B8BD-00A0C9CC0012}
inline constexpr IID IID_IAOLEvents = {0xBD190C20, 0x83AF, 0x11D2, {0xB8, 0xBD, 0x00, 0xA0, 0xC9, 0xCC, 0x00, 0x12}};
// {B4A7E1B0-8BB1-11D2-A52A-00A0C91EBE7E}
inline constexpr IID IID_IAOLClientControl = {0xB4A7E1B0, 0x8BB1, 0x11D2, {0xA5, 0x2A, 0x00, 0xA0, 0xC9, 0x1E, 0xBE, 0x7E}};

#define AOL_METHOD virtual HRESULT STDMETHODCALLTYPE

// Slots 3-6.
struct IAOLDualSlots : IUnknown {
    AOL_METHOD Slot3() = 0;
    AOL_METHOD Slot4() = 0;
    AOL_METHOD Slot5() = 0;
    AOL_METHOD Slot6() = 0;
};

struct IAOLConfig : IAOLDualSlots {
    AOL_METHOD Initialize(DWORD* error) = 0;                                                          // 7
    AOL_METHOD GetClientInfo(BSTR* t1, BSTR* t2, BSTR* t3, BSTR* t4, BSTR* t5, DWORD* error) = 0;    // 8
    AOL_METHOD GetFirstEventInfo(DWORD* id, BSTR* name, DWORD* enabled, DWORD* other, DWORD* error) = 0;  // 9
    AOL_METHOD GetNextEventInfo(DWORD* id, BSTR* name, DWORD* enabled, DWORD* other, DWORD* error) = 0;   // 10
    AOL_METHOD GetEventStatus(DWORD id, DWORD* enabled, DWORD* status, DWORD* error) = 0;             // 11
    AOL_METHOD Slot12() = 0;
    AOL_METHOD Slot13() = 0;
    AOL_METHOD Slot14() = 0;
    AOL_METHOD Slot15() = 0;
    AOL_METHOD GetControlFunctionStatus(DWORD capability, DWORD* status, DWORD* error) = 0;           // 16
    AOL_METHOD Slot17() = 0;
    AOL_METHOD GetHeartbeatInfo(DWORD* h1, DWORD* h2, DWORD* h3, DWORD* h4, DWORD* error) = 0;       // 18
    AOL_METHOD Slot19() = 0;
    AOL_METHOD GetWatchdogInfo(DWORD* w1, DWORD* w2, DWORD* w3, DWORD* w4, DWORD* w5, DWORD* error) = 0;  // 20
    AOL_METHOD Slot21() = 0;
    AOL_METHOD GetRetransmitInfo(DWORD* r1, DWORD* r2, DWORD* r3, DWORD* r4, DWORD* r5, DWORD* r6,
                                 DWORD* error) = 0;                                                   // 22
    AOL_METHOD Slot23() = 0;
    AOL_METHOD GetMonitoringInfo(DWORD* m1, DWORD* m2, DWORD* m3, DWORD* m4, DWORD* error) = 0;      // 24
    AOL_METHOD Slot25() = 0;
    AOL_METHOD GetEventDestinationInfo(BSTR* address, DWORD* port, DWORD* error) = 0;                // 26
    AOL_METHOD Slot27() = 0;
    AOL_METHOD GetGlobalEnableStatus(DWORD* status, DWORD* error) = 0;                               // 28
};

struct IAOLEvents : IAOLDualSlots {
    AOL_METHOD Initialize(DWORD first, DWORD second, DWORD* error) = 0;  // 7
};

struct IAOLClientControl : IAOLDualSlots {
    AOL_METHOD GetFirstClientCapability(BSTR client, DWORD* position, DWORD* id, BSTR* name, BSTR* description,
                                        DWORD lcid, DWORD* has_sub_capabilities, DWORD* error) = 0;  // 7
    AOL_METHOD GetNextClientCapability(BSTR client, DWORD* position, DWORD* id, BSTR* name, BSTR* description,
                                       DWORD lcid, DWORD* has_sub_capabilities, DWORD* error) = 0;   // 8
    AOL_METHOD GetFirstClientSubCapability(BSTR client, DWORD capability, DWORD* position, DWORD* id, BSTR* name,
                                           BSTR* description, DWORD lcid, DWORD* error) = 0;         // 9
    AOL_METHOD GetNextClientSubCapability(BSTR client, DWORD capability, DWORD* position, DWORD* id, BSTR* name,
                                          BSTR* description, DWORD lcid, DWORD* error) = 0;          // 10
};

#undef AOL_METHOD
