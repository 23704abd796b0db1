// The management instrumentation stand-in inside the platform library: a
// locator that connects to the namespaces root\CIMV2 and root\default of
// the local machine, whose classes are made from the simulated PC and the
// machine's own state each time they are asked for.
#pragma once

#include <wbemcli.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wmi {

// Whether WMI is installed on this machine (Windows 2000, or `wmi: true`).
bool Installed();
// A new locator with one reference.
IWbemLocator* NewLocator();

// ---- values and classes --------------------------------------------------

// A property's value: its CIM type and, unless null, its value.
struct Value {
    CIMTYPE type = CIM_STRING;
    bool null = true;
    std::int64_t number = 0;  // integers and booleans (64-bit unsigned kept in the bits)
    double real = 0;
    std::wstring text;
    std::vector<std::wstring> texts;      // arrays of strings
    std::vector<std::int64_t> numbers;    // arrays of integers

    static Value Null(CIMTYPE type) { Value v; v.type = type; return v; }
    static Value Text(std::wstring text, CIMTYPE type = CIM_STRING);
    static Value Number(std::int64_t n, CIMTYPE type);
    static Value Bool(bool b);
    static Value Texts(std::vector<std::wstring> texts);
};

// The value as the platform hands it out: a fresh copy in the VARIANT
// type WMI gives its CIM type (32-bit and smaller unsigned numbers as
// VT_I4, 64-bit numbers as text, ...).
HRESULT ToVariant(const Value& value, VARIANT* out);

struct PropertyDef {
    std::wstring name;
    CIMTYPE type;
};

struct Instance {
    std::map<std::wstring, Value> values;  // by the property's name as defined
    void Set(const std::wstring& name, Value value) { values[name] = std::move(value); }
};

struct Inventory;

struct ClassDef {
    std::wstring name;
    std::vector<PropertyDef> properties;
    std::vector<std::wstring> keys;  // in the order the path names them
    void (*make)(const Inventory& inventory, std::vector<Instance>& out);

    const PropertyDef* Find(std::wstring_view name) const;
};

// The classes of root\CIMV2; null when there is no such class.
const ClassDef* FindClass(std::wstring_view name);

// ---- the machine's state ---------------------------------------------------

// What the machine server tells of the simulated PC, read once per query.
struct Inventory {
    using Fields = std::map<std::string, std::string>;
    std::vector<std::pair<std::string, Fields>> items;  // kind, fields
    std::wstring computer;  // the computer's name

    static bool Read(Inventory& out);
    std::vector<const Fields*> Of(const std::string& kind) const;
    // How long the service takes to make each object it answers.
    DWORD Delay() const;
};

std::uint64_t FieldNumber(const Inventory::Fields& fields, const std::string& key);
std::wstring FieldText(const Inventory::Fields& fields, const std::string& key);

// The computer's name, as paths and Win32_ComputerSystem give it.
std::wstring ComputerName();

// ---- objects -------------------------------------------------------------

// The namespace an object belongs to, for its __NAMESPACE and __PATH.
struct Location {
    std::wstring server;
    std::wstring name_space;  // "root\cimv2"
};

// An instance's relative path: Class.Key="value",...
std::wstring RelativePath(const ClassDef& cls, const Instance& instance);
std::wstring FullPath(const Location& where, const ClassDef& cls, const Instance& instance);

// A class object holding a copy of the instance; `selected` empty means
// every property. One reference.
IWbemClassObject* NewObject(const ClassDef& cls, const Instance& instance, const Location& where,
                            std::vector<std::wstring> selected);

// An enumerator over objects (each with one reference, owned by it), handed
// out one every `delay_ms` from now.
IEnumWbemClassObject* NewEnumerator(std::vector<IWbemClassObject*> objects, bool forward_only, DWORD delay_ms);

}  // namespace wmi
