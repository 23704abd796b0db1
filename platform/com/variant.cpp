// VARIANT: a tagged value that owns what it points to (a BSTR, an array,
// an interface reference). VariantChangeType converts among the numbers,
// booleans and texts that WMI's properties hold.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <string>

#include "com_internal.h"

namespace {

// VT_BOOL counts as an integer here, so a boolean takes the same numeric route as the other kinds
// in VariantChangeType.
bool IsInteger(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_INT: case VT_UINT: case VT_I8: case VT_UI8: case VT_BOOL: return true;
    default: return false;
    }
}

bool IsNumber(VARTYPE vt) { return IsInteger(vt) || vt == VT_R4 || vt == VT_R8; }

// A number of any kind as a double; exact for every 32-bit integer.
double AsReal(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1: return v.cVal;
    case VT_UI1: return v.bVal;
    case VT_I2: return v.iVal;
    case VT_UI2: return v.uiVal;
    case VT_I4: case VT_INT: return v.lVal;
    case VT_UI4: case VT_UINT: return v.ulVal;
    // A double holds 53 bits of integer, so a value beyond 9007199254740992 can lose its low
    // digits. ToText and the 64-bit branch of VariantChangeType read llVal and ullVal directly for
    // that reason.
    case VT_I8: return static_cast<double>(v.llVal);
    case VT_UI8: return static_cast<double>(v.ullVal);
    // True counts as -1, so converting it to VT_I2 stores the same bits as VARIANT_TRUE.
    case VT_BOOL: return v.boolVal ? -1 : 0;
    case VT_R4: return v.fltVal;
    case VT_R8: return v.dblVal;
    default: return 0;
    }
}

// The type is written to out before the range test, so after a failure out has the new tag but no
// usable number and callers must go by the HRESULT. Number kinds own nothing, so clearing such a
// value frees nothing.
HRESULT FromReal(double d, VARTYPE vt, VARIANT& out) {
    // Fractions round half to even, as the platform's conversions do.
    double r = std::nearbyint(d);
    // The test applies to the rounded value: for VT_UI1, 255.4 becomes 255 and fits, while 255.6
    // becomes 256 and overflows. NaN fails both comparisons and so counts as an overflow.
    auto fits = [&](double lo, double hi) { return r >= lo && r <= hi; };
    out.vt = vt;
    switch (vt) {
    case VT_I1: if (!fits(-128, 127)) return DISP_E_OVERFLOW; out.cVal = static_cast<CHAR>(r); return S_OK;
    case VT_UI1: if (!fits(0, 255)) return DISP_E_OVERFLOW; out.bVal = static_cast<BYTE>(r); return S_OK;
    case VT_I2: if (!fits(-32768, 32767)) return DISP_E_OVERFLOW; out.iVal = static_cast<SHORT>(r); return S_OK;
    case VT_UI2: if (!fits(0, 65535)) return DISP_E_OVERFLOW; out.uiVal = static_cast<USHORT>(r); return S_OK;
    case VT_I4: case VT_INT:
        if (!fits(-2147483648.0, 2147483647.0)) return DISP_E_OVERFLOW;
        out.lVal = static_cast<LONG>(r);
        return S_OK;
    case VT_UI4: case VT_UINT:
        if (!fits(0, 4294967295.0)) return DISP_E_OVERFLOW;
        out.ulVal = static_cast<ULONG>(r);
        return S_OK;
    case VT_I8:
        if (!fits(-9223372036854775808.0, 9223372036854775807.0)) return DISP_E_OVERFLOW;
        out.llVal = static_cast<LONGLONG>(r);
        return S_OK;
    case VT_UI8:
        if (!fits(0, 18446744073709551615.0)) return DISP_E_OVERFLOW;
        out.ullVal = static_cast<ULONGLONG>(r);
        return S_OK;
    case VT_R4:
        // The real kinds take d, not r, so the fraction survives. Infinity is above the float
        // maximum and is refused here.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
        out.fltVal = static_cast<FLOAT>(d);
        return S_OK;
    case VT_R8: out.dblVal = d; return S_OK;
    // The unrounded value decides: 0.3 would round to 0 but is still true.
    case VT_BOOL: out.boolVal = d != 0 ? VARIANT_TRUE : VARIANT_FALSE; return S_OK;
    default: return DISP_E_BADVARTYPE;
    }
}

// 64-bit integers keep every digit through a text.
HRESULT FromText(const std::wstring& text, VARTYPE vt, VARIANT& out) {
    std::size_t start = text.find_first_not_of(L" \t");
    std::size_t end = text.find_last_not_of(L" \t");
    // Empty text, or text of blanks and tabs alone, is a mismatch and not zero.
    if (start == std::wstring::npos) return DISP_E_TYPEMISMATCH;
    std::wstring t = text.substr(start, end - start + 1);
    // Text other than the two words falls through to the number parse, so "0" gives false and "-1"
    // gives true.
    if (vt == VT_BOOL) {
        if (com::EqualNoCase(t, L"true")) return out.vt = VT_BOOL, out.boolVal = VARIANT_TRUE, S_OK;
        if (com::EqualNoCase(t, L"false")) return out.vt = VT_BOOL, out.boolVal = VARIANT_FALSE, S_OK;
    }
    wchar_t* stop = nullptr;
    if (vt == VT_I8 || vt == VT_UI8) {
        // A successful conversion does not reset errno, so an older ERANGE would otherwise be
        // taken for an overflow of this text.
        errno = 0;
        bool negative = t[0] == L'-';
        // wcstoull accepts a minus sign and wraps the result, so negative text goes to the signed
        // parse below, where a value under zero is an overflow.
        if (vt == VT_UI8 && !negative) {
            unsigned long long n = std::wcstoull(t.c_str(), &stop, 10);
            // The whole text must be used up: "12abc" stops at the a, and "1.5" stops at the
            // point. The narrower integers accept "1.5" because they go through a double and are
            // rounded.
            if (*stop != 0) return DISP_E_TYPEMISMATCH;
            if (errno == ERANGE) return DISP_E_OVERFLOW;
            return out.vt = VT_UI8, out.ullVal = n, S_OK;
        }
        long long n = std::wcstoll(t.c_str(), &stop, 10);
        if (*stop != 0) return DISP_E_TYPEMISMATCH;
        if (errno == ERANGE || (vt == VT_UI8 && n < 0)) return DISP_E_OVERFLOW;
        return out.vt = VT_I8, out.llVal = n, S_OK;
    }
    double d = std::wcstod(t.c_str(), &stop);
    if (*stop != 0 || stop == t.c_str()) return DISP_E_TYPEMISMATCH;
    // For example, "2.5" as VT_I4 gives 2, and "300" as VT_UI1 overflows.
    return FromReal(d, vt, out);
}

std::wstring ToText(const VARIANT& v, USHORT flags) {
    wchar_t buffer[64];
    switch (v.vt) {
    case VT_BOOL:
        if (flags & VARIANT_ALPHABOOL) return v.boolVal ? L"True" : L"False";
        return v.boolVal ? L"-1" : L"0";
    case VT_I8: std::swprintf(buffer, 64, L"%lld", v.llVal); return buffer;
    case VT_UI8: std::swprintf(buffer, 64, L"%llu", v.ullVal); return buffer;
    // Fifteen significant digits hide the binary tail of a double, so 0.1 prints as "0.1".
    case VT_R4: case VT_R8: std::swprintf(buffer, 64, L"%.15g", AsReal(v)); return buffer;
    // The remaining integers have at most 32 bits and are exact as doubles, so 4294967295 prints
    // in full.
    default: std::swprintf(buffer, 64, L"%.0f", AsReal(v)); return buffer;
    }
}

}  // namespace

extern "C" {

// Nothing is released here, so a variant that already owns something must go through VariantClear
// instead.
void WINAPI VariantInit(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    pvarg->llVal = 0;
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) return E_INVALIDARG;
    // A VT_BYREF variant points at storage that belongs to someone else, so just its tag and value
    // are reset.
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(pvarg->parray);
            // When the array cannot be destroyed, the variant keeps both its tag and the array.
            if (FAILED(hr)) return hr;
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (pvarg->vt == VT_UNKNOWN || pvarg->vt == VT_DISPATCH) {
            if (pvarg->punkVal) pvarg->punkVal->Release();
        }
    }
    VariantInit(pvarg);
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) return E_INVALIDARG;
    if (pvargDest == pvargSrc) return S_OK;
    // The bitwise copy still shares what the source owns until the branches below give it its own
    // array, string or reference. The destination is not touched before that succeeds, so a failed
    // copy leaves it as it was.
    VARIANT copy = *pvargSrc;
    if (!(copy.vt & VT_BYREF)) {
        if (copy.vt & VT_ARRAY) {
            HRESULT hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
            if (FAILED(hr)) return hr;
        } else if (copy.vt == VT_BSTR && copy.bstrVal != nullptr) {
            // The length comes from the BSTR itself, so embedded zero characters are copied too.
            copy.bstrVal = SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
            if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
        } else if ((copy.vt == VT_UNKNOWN || copy.vt == VT_DISPATCH) && copy.punkVal != nullptr) {
            copy.punkVal->AddRef();
        }
    }
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        // The destination could not be cleared, so the finished copy has no owner and is released
        // here.
        VariantClear(&copy);
        return hr;
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags, VARTYPE vt) {
    if (pvargDest == nullptr || pvarSrc == nullptr) return E_INVALIDARG;
    const VARIANT& src = *pvarSrc;
    VARIANT out;
    VariantInit(&out);
    HRESULT hr = S_OK;
    // This test comes before the array and by-reference refusal, so an array can still be copied
    // to its own type.
    if (src.vt == vt) {
        hr = VariantCopy(&out, &src);
    } else if ((src.vt & (VT_ARRAY | VT_BYREF)) || (vt & (VT_ARRAY | VT_BYREF))) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (vt == VT_EMPTY) {
        hr = S_OK;
    } else if (src.vt == VT_NULL || vt == VT_NULL) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (vt == VT_BSTR) {
        if (src.vt == VT_EMPTY) {
            out.vt = VT_BSTR;
            out.bstrVal = SysAllocString(L"");
        } else if (IsNumber(src.vt)) {
            out.vt = VT_BSTR;
            out.bstrVal = SysAllocString(ToText(src, wFlags).c_str());
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
        // SysAllocString reports a lack of memory by returning null, which is turned into an error
        // for both text branches at once.
        if (SUCCEEDED(hr) && out.bstrVal == nullptr) hr = E_OUTOFMEMORY;
    } else if (IsNumber(vt)) {
        if (src.vt == VT_EMPTY) {
            hr = FromReal(0, vt, out);
        } else if (src.vt == VT_BSTR) {
            // A null BSTR is read as empty text, which FromText refuses.
            hr = FromText(src.bstrVal ? std::wstring(src.bstrVal, SysStringLen(src.bstrVal)) : std::wstring(), vt,
                          out);
        } else if ((src.vt == VT_I8 || src.vt == VT_UI8) && (vt == VT_I8 || vt == VT_UI8)) {
            // Between the two 64-bit kinds without going through a double.
            if (src.vt == VT_I8 && src.llVal < 0) hr = DISP_E_OVERFLOW;
            else if (src.vt == VT_UI8 && src.ullVal > 0x7FFFFFFFFFFFFFFFull) hr = DISP_E_OVERFLOW;
            else out.vt = vt, out.llVal = src.llVal;
        } else if (IsNumber(src.vt)) {
            hr = FromReal(AsReal(src), vt, out);
        } else {
            hr = DISP_E_TYPEMISMATCH;
        }
    } else {
        hr = DISP_E_BADVARTYPE;
    }
    if (FAILED(hr)) {
        // The result was built in out alone, so the caller's destination still holds its old value
        // after a failure.
        VariantClear(&out);
        return hr;
    }
    // The source may be the destination: it is cleared only now.
    VariantClear(pvargDest);
    *pvargDest = out;
    return S_OK;
}

}  // extern "C"
