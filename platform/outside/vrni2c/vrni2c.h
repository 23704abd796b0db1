// VRNI2C.DLL: the maker's smart-battery library, a stand-in of our own over
// the machine's smart batteries. Its caller binds the exports by name with
// GetProcAddress through the pointer types below; every export is stdcall.
//
// Battery calls take the battery number (its low byte counts) and pointers
// to what they fill, and answer a value whose bit 0 means success; an absent
// battery or a null pointer answers 0 and writes nothing. Texts are 7-byte
// blocks, zero-padded and not terminated when seven characters long.
//
//   InitI2CDll()                                  opens the bus; 1
//   BatteryPoll(n, u16* status)                   nonzero when the battery is there
//   BatteryCapacity(n, u16* full, u16* remaining) in 1/64 Wh
//   BatteryScaleFactor(n, float* s0..s3)          s0 volts, s1 amperes, s3 Wh per word
//   BatteryChargeParms(n, u16* w0..w3)            charging mV and mA while charging, else 0
//   BatteryBattSerialNo(n, u8 block[7])           serial word, date word (days from 1980)
//   BatteryCellManufacturer(n, char[7])
//   BatteryCellChemistry(n, char[7])              "Li-Ion", "Ni-Cd", "Ni-MH", ...
//   BatteryRevision(n, u8*)
//   BatteryGetAssetTagEx(n, char[16]), BatteryGetAssetTag(n, char[16])
//   BatteryGetDesignCapacity(n, u32*)             in 1/64 Wh
//   AcpiIsEnabled(u32*)                           1 on an ACPI machine, else 0
#pragma once

#include <windows.h>

#include <cstdint>

inline constexpr char kSmartBatteryLibraryName[] = "VRNI2C.DLL";

using InitI2CDllFn = DWORD(WINAPI*)();
using BatteryPollFn = DWORD(WINAPI*)(DWORD battery, WORD* status);
using BatteryCapacityFn = DWORD(WINAPI*)(DWORD battery, WORD* full, WORD* remaining);
using BatteryScaleFactorFn = DWORD(WINAPI*)(DWORD battery, float* s0, float* s1, float* s2, float* s3);
using BatteryChargeParmsFn = DWORD(WINAPI*)(DWORD battery, WORD* w0, WORD* w1, WORD* w2, WORD* w3);
using BatteryBlockFn = DWORD(WINAPI*)(DWORD battery, BYTE* block);
using BatteryRevisionFn = DWORD(WINAPI*)(DWORD battery, BYTE* revision);
using BatteryDesignCapacityFn = DWORD(WINAPI*)(DWORD battery, DWORD* capacity);
using AcpiIsEnabledFn = DWORD(WINAPI*)(DWORD* enabled);
