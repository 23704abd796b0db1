// Property values and their VARIANT form, and the paths of instances.
#include <cstdio>

#include "com_internal.h"
#include "wmi_internal.h"

namespace wmi {

// An empty text is still a value, not null. The type lets dates and references, which are also
// held as text, use the same form.
Value Value::Text(std::wstring text, CIMTYPE type) {
    Value v;
    v.type = type;
    v.null = false;
    v.text = std::move(text);
    return v;
}

// All integer types share the signed 64-bit field. A CIM_UINT64 above its positive range is kept
// as the same bits and read back as unsigned in NumberText.
Value Value::Number(std::int64_t n, CIMTYPE type) {
    Value v;
    v.type = type;
    v.null = false;
    v.number = n;
    return v;
}

Value Value::Bool(bool b) { return Number(b ? 1 : 0, CIM_BOOLEAN); }

// An empty list becomes an array of length zero, not a null.
Value Value::Texts(std::vector<std::wstring> texts) {
    Value v;
    v.type = CIM_STRING | CIM_FLAG_ARRAY;
    v.null = false;
    v.texts = std::move(texts);
    return v;
}

namespace {

std::wstring NumberText(std::int64_t n, CIMTYPE type) {
    wchar_t buffer[32];
    // A stored -1 prints as 18446744073709551615 for CIM_UINT64 and as -1 otherwise. Neither form
    // exceeds 20 characters, so the buffer has room to spare.
    if (type == CIM_UINT64) std::swprintf(buffer, 32, L"%llu", static_cast<unsigned long long>(n));
    else std::swprintf(buffer, 32, L"%lld", static_cast<long long>(n));
    return buffer;
}

// The VARIANT type of one element of a CIM type.
VARTYPE ElementType(CIMTYPE type) {
    switch (type) {
    case CIM_SINT8: case CIM_SINT16: return VT_I2;
    case CIM_UINT8: return VT_UI1;
    // CIM_UINT16 needs the wider type, as 65535 does not fit a VT_I2. CIM_UINT32 keeps its bits:
    // 4294967295 arrives as -1 in lVal, and the caller casts it back.
    case CIM_UINT16: case CIM_SINT32: case CIM_UINT32: return VT_I4;
    case CIM_REAL32: return VT_R4;
    case CIM_REAL64: return VT_R8;
    case CIM_BOOLEAN: return VT_BOOL;
    default: return VT_BSTR;  // texts, dates, references and 64-bit numbers
    }
}

// Writes the one field the type calls for; the arguments of the other forms are ignored. What
// `out` held before is overwritten, not freed.
HRESULT Scalar(CIMTYPE type, std::int64_t n, double real, const std::wstring& text, VARIANT* out) {
    VARTYPE vt = ElementType(type);
    out->vt = vt;
    switch (vt) {
    case VT_I2: out->iVal = static_cast<SHORT>(n); return S_OK;
    case VT_UI1: out->bVal = static_cast<BYTE>(n); return S_OK;
    case VT_I4: out->lVal = static_cast<LONG>(n); return S_OK;
    case VT_R4: out->fltVal = static_cast<FLOAT>(real); return S_OK;
    case VT_R8: out->dblVal = real; return S_OK;
    // VARIANT_TRUE is -1, so the stored 1 cannot be passed through as it is.
    case VT_BOOL: out->boolVal = n ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
    default: {
        bool numeric = type == CIM_SINT64 || type == CIM_UINT64;
        // The temporary from NumberText lives until the end of this statement, long enough for
        // SysAllocString to copy it.
        out->bstrVal = SysAllocString(numeric ? NumberText(n, type).c_str() : text.c_str());
        if (out->bstrVal == nullptr) {
            out->vt = VT_EMPTY;
            return WBEM_E_OUT_OF_MEMORY;
        }
        return S_OK;
    }
    }
}

}  // namespace

// VariantInit does not free earlier contents, so the caller must pass a VARIANT that owns nothing.
// After an error it is left VT_EMPTY.
HRESULT ToVariant(const Value& value, VARIANT* out) {
    VariantInit(out);
    if (value.null) {
        out->vt = VT_NULL;
        return S_OK;
    }
    CIMTYPE element = value.type & ~CIM_FLAG_ARRAY;
    if (!(value.type & CIM_FLAG_ARRAY)) return Scalar(element, value.number, value.real, value.text, out);
    VARTYPE vt = ElementType(element);
    // Decides which list holds the elements: arrays of 64-bit numbers become BSTRs too, but their
    // source is `numbers`.
    bool texts = vt == VT_BSTR && element != CIM_SINT64 && element != CIM_UINT64;
    ULONG count = static_cast<ULONG>(texts ? value.texts.size() : value.numbers.size());
    SAFEARRAY* array = SafeArrayCreateVector(vt, 0, count);
    if (array == nullptr) return WBEM_E_OUT_OF_MEMORY;
    for (ULONG i = 0; i < count; ++i) {
        VARIANT item;
        HRESULT hr = texts ? Scalar(element, 0, 0, value.texts[i], &item)
                           : Scalar(element, value.numbers[i], static_cast<double>(value.numbers[i]), L"", &item);
        if (FAILED(hr)) {
            SafeArrayDestroy(array);
            return hr;
        }
        LONG index = static_cast<LONG>(i);
        // SafeArrayPutElement takes a BSTR itself but a pointer to any other element. The union's
        // members share one address, so &llVal serves every width.
        void* pv = vt == VT_BSTR ? static_cast<void*>(item.bstrVal) : static_cast<void*>(&item.llVal);
        hr = SafeArrayPutElement(array, &index, pv);
        // The array has made its own copy of the string; without this each text element would
        // leak.
        VariantClear(&item);
        if (FAILED(hr)) {
            // This also frees the elements already stored.
            SafeArrayDestroy(array);
            return hr;
        }
    }
    out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    out->parray = array;
    return S_OK;
}

// The pointer leads into `properties` and holds as long as that list is unchanged.
const PropertyDef* ClassDef::Find(std::wstring_view name) const {
    for (const PropertyDef& p : properties)
        if (com::EqualNoCase(p.name, name)) return &p;
    return nullptr;
}

namespace {

// A key's value as a path writes it: texts quoted, with \ and " escaped.
std::wstring KeyText(const Value& v) {
    if (v.null) return L"NULL";
    if (v.type == CIM_STRING || v.type == CIM_REFERENCE || v.type == CIM_DATETIME) {
        std::wstring out = L"\"";
        for (wchar_t c : v.text) {
            // A key of \\.\PHYSICALDRIVE0 is written as "\\\\.\\PHYSICALDRIVE0".
            if (c == L'\\' || c == L'"') out += L'\\';
            out += c;
        }
        return out + L"\"";
    }
    return NumberText(v.number, v.type);
}

}  // namespace

// Keys follow the class's order, the first after a dot and the others after commas, as in
// X.A="1",B=2. A key with no value is written as NULL.
std::wstring RelativePath(const ClassDef& cls, const Instance& instance) {
    std::wstring path = cls.name;
    for (std::size_t i = 0; i < cls.keys.size(); ++i) {
        auto found = instance.values.find(cls.keys[i]);
        Value v = found != instance.values.end() ? found->second : Value::Null(CIM_STRING);
        path += (i == 0 ? L"." : L",") + cls.keys[i] + L"=" + KeyText(v);
    }
    return path;
}

// Gives, for example, \\MACHINE\root\cimv2:X.A="1".
std::wstring FullPath(const Location& where, const ClassDef& cls, const Instance& instance) {
    return L"\\\\" + where.server + L"\\" + where.name_space + L":" + RelativePath(cls, instance);
}

}  // namespace wmi
