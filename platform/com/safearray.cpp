// SAFEARRAY: a header with one bound per dimension (kept in reverse order,
// the last dimension first, as the platform keeps them), the element type
// in the four bytes before the header, and the elements in a block of
// their own. Destroying an array frees what its BSTR, VARIANT and
// interface elements hold.
#include <cstdlib>
#include <cstring>

#include "com_internal.h"

namespace {

// Builds, indexes, copies and frees arrays behind the exported calls. Creation and copying both go
// through Make, which lays out the header and a zeroed element block; the stored type then selects
// how CopyElement duplicates a value, and the feature bits select how ClearElements releases it.
// Get and Put find their slot with Element and share CopyElement, so ownership follows one rule:
// the array holds its own copy or reference. The lock count in the header is shared by the lock
// and access calls and blocks destruction while above zero.
constexpr UINT kMaxDims = 8;
constexpr std::uint64_t kMaxBytes = 64ull << 20;
constexpr std::size_t kPrefix = 16;  // keeps the header 8-byte aligned

// Zero marks a type that cannot be an element, such as VT_EMPTY, VT_DECIMAL or a type with
// VT_ARRAY added, and Make refuses it.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_R8: case VT_I8: case VT_UI8: case VT_CY: case VT_DATE: return 8;
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

// The bits set here are what ClearElements goes by. A type that owns memory needs its bit, or its
// elements leak when the array is destroyed.
USHORT Features(VARTYPE vt) {
    switch (vt) {
    case VT_BSTR: return FADF_HAVEVARTYPE | FADF_BSTR;
    case VT_VARIANT: return FADF_HAVEVARTYPE | FADF_VARIANT;
    case VT_UNKNOWN: case VT_DISPATCH: return FADF_HAVEVARTYPE | FADF_UNKNOWN;
    default: return FADF_HAVEVARTYPE;
    }
}

// Gives a reference, so Make writes the type through it and the other calls read it. It is valid
// just for headers Make allocated, where those bytes exist.
VARTYPE& TypeOf(SAFEARRAY* psa) { return *reinterpret_cast<VARTYPE*>(reinterpret_cast<std::uint8_t*>(psa) - 4); }

// Zero when some dimension is empty, so loops over the elements then do nothing.
std::uint64_t Count(const SAFEARRAY* psa) {
    std::uint64_t n = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
    return n;
}

SAFEARRAY* Make(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* bounds) {
    ULONG size = ElementSize(vt);
    if (size == 0 || cDims == 0 || cDims > kMaxDims || bounds == nullptr) return nullptr;
    std::uint64_t count = 1;
    for (UINT i = 0; i < cDims; ++i) {
        count *= bounds[i].cElements;
        // Checked after every dimension so that the product cannot wrap: the total so far is at
        // most 2^26 bytes and a bound is below 2^32, which stays under 2^58. A 4096 by 4096 VT_I4
        // array comes to exactly 67,108,864 bytes and is still accepted.
        if (count * size > kMaxBytes) return nullptr;
    }
    // SAFEARRAY already includes one bound, so three dimensions need 24 + 2 * 8 = 40 bytes.
    std::size_t header = sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    auto* block = static_cast<std::uint8_t*>(std::calloc(1, kPrefix + header));
    if (block == nullptr) return nullptr;
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = Features(vt);
    psa->cbElements = size;
    for (UINT i = 0; i < cDims; ++i) psa->rgsabound[i] = bounds[cDims - 1 - i];
    // Zeroed memory makes each fresh element a null BSTR, a null pointer or a VT_EMPTY VARIANT,
    // which later copies and clearing depend on. An empty array still gets room for one element,
    // so null here means the allocation failed.
    psa->pvData = std::calloc(count == 0 ? 1 : static_cast<std::size_t>(count), size);
    if (psa->pvData == nullptr) {
        std::free(block);
        return nullptr;
    }
    TypeOf(psa) = vt;
    // Counted once both blocks exist, and matched by the decrement in SafeArrayDestroy.
    ++com::g_arrays;
    return psa;
}

// Releases what the elements own but leaves the old pointers in place, so it may run once, right
// before the block is freed.
void ClearElements(SAFEARRAY* psa) {
    std::uint64_t n = Count(psa);
    auto* data = static_cast<std::uint8_t*>(psa->pvData);
    for (std::uint64_t i = 0; i < n; ++i) {
        void* element = data + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            SysFreeString(*static_cast<BSTR*>(element));
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(static_cast<VARIANT*>(element));
        } else if (psa->fFeatures & FADF_UNKNOWN) {
            if (auto* unknown = *static_cast<IUnknown**>(element)) unknown->Release();
        }
    }
}

// The element's address, or null when an index is outside its bounds.
void* Element(SAFEARRAY* psa, const LONG* indices) {
    // The first index moves fastest. In a 2 by 3 array with lower bounds 0, indices {1, 2} give 1
    // * 1 + 2 * 2 = element 5.
    std::uint64_t offset = 0, stride = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        // Indices arrive first dimension first while the bounds are stored last first, hence the
        // mirrored position.
        const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - i];
        // Subtracted in 64 bits, since a large index less a negative lower bound would overflow a
        // LONG.
        std::int64_t at = std::int64_t{indices[i]} - b.lLbound;
        if (at < 0 || at >= static_cast<std::int64_t>(b.cElements)) return nullptr;
        offset += static_cast<std::uint64_t>(at) * stride;
        stride *= b.cElements;
    }
    return static_cast<std::uint8_t*>(psa->pvData) + offset * psa->cbElements;
}

// Replaces the value at the destination and releases the one that was there, so the destination
// must already hold a valid or zeroed element.
HRESULT CopyElement(VARTYPE vt, void* to, const void* from) {
    if (vt == VT_BSTR) {
        BSTR source = *static_cast<const BSTR*>(from);
        // Copied by length, so embedded null characters survive; a null string stays null.
        BSTR copy = source ? SysAllocStringLen(source, SysStringLen(source)) : nullptr;
        // Tested before the old string is freed, so a failed copy leaves the destination as it
        // was.
        if (source != nullptr && copy == nullptr) return E_OUTOFMEMORY;
        SysFreeString(*static_cast<BSTR*>(to));
        *static_cast<BSTR*>(to) = copy;
        return S_OK;
    }
    if (vt == VT_VARIANT) return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        IUnknown* source = *static_cast<IUnknown* const*>(from);
        // The new reference is taken before the old one is dropped. If both are the same object
        // with a single reference, the other order would destroy it.
        if (source) source->AddRef();
        if (auto* old = *static_cast<IUnknown**>(to)) old->Release();
        *static_cast<IUnknown**>(to) = source;
        return S_OK;
    }
    std::memcpy(to, from, ElementSize(vt));
    return S_OK;
}

}  // namespace

extern "C" {

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    return Make(vt, cDims, rgsabound);
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    // The struct's fields run count first, then lower bound, the reverse of the parameters.
    SAFEARRAYBOUND bound{cElements, lLbound};
    return Make(vt, 1, &bound);
}

HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) return S_OK;
    // Refused before anything is touched: the array stays whole and can be destroyed once its
    // locks are gone.
    if (psa->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    ClearElements(psa);
    std::free(psa->pvData);
    std::free(reinterpret_cast<std::uint8_t*>(psa) - kPrefix);
    --com::g_arrays;
    return S_OK;
}

HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) return E_INVALIDARG;
    *ppsaOut = nullptr;
    if (psa == nullptr) return S_OK;
    VARTYPE vt = TypeOf(psa);
    SAFEARRAYBOUND bounds[kMaxDims];
    // Turned back to first-dimension-first order because Make reverses the bounds again.
    for (USHORT i = 0; i < psa->cDims; ++i) bounds[i] = psa->rgsabound[psa->cDims - 1 - i];
    SAFEARRAY* copy = Make(vt, psa->cDims, bounds);
    if (copy == nullptr) return E_OUTOFMEMORY;
    std::uint64_t n = Count(psa);
    for (std::uint64_t i = 0; i < n; ++i) {
        HRESULT hr = CopyElement(vt, static_cast<std::uint8_t*>(copy->pvData) + i * copy->cbElements,
                                 static_cast<std::uint8_t*>(psa->pvData) + i * psa->cbElements);
        if (FAILED(hr)) {
            // Elements not reached yet are still zero, so destroying a half-filled copy releases
            // just what was copied.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) return E_INVALIDARG;
    *pvt = TypeOf(psa);
    return S_OK;
}

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) return E_INVALIDARG;
    // Dimensions count from 1, so with two of them dimension 1 is found at rgsabound[1].
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) return E_INVALIDARG;
    if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound 5 with 3 elements gives 7, and an empty dimension
    // with lower bound 0 gives -1.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(std::int64_t{b.lLbound} + b.cElements - 1);
    return S_OK;
}

HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr || pv == nullptr) return E_INVALIDARG;
    void* element = Element(psa, rgIndices);
    if (element == nullptr) return DISP_E_BADINDEX;
    VARTYPE vt = TypeOf(psa);
    // The caller's storage is empty: a copy goes into it.
    if (vt == VT_BSTR) *static_cast<BSTR*>(pv) = nullptr;
    if (vt == VT_VARIANT) VariantInit(static_cast<VARIANT*>(pv));
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) *static_cast<IUnknown**>(pv) = nullptr;
    return CopyElement(vt, pv, element);
}

HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (psa == nullptr || rgIndices == nullptr) return E_INVALIDARG;
    void* element = Element(psa, rgIndices);
    if (element == nullptr) return DISP_E_BADINDEX;
    VARTYPE vt = TypeOf(psa);
    // A BSTR is given as the string itself, the rest by address.
    if (vt == VT_BSTR) return CopyElement(vt, element, &pv);
    // Taking the address of pv makes the given pointer look like an element slot, which is what
    // CopyElement reads. A null is therefore allowed for strings and interfaces and empties the
    // element.
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return CopyElement(vt, element, &pv);
    if (pv == nullptr) return E_INVALIDARG;
    return CopyElement(vt, element, pv);
}

HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    ++psa->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) return E_INVALIDARG;
    // An unlock without a lock is reported instead of wrapping the unsigned count, which would
    // leave the array locked.
    if (psa->cLocks == 0) return E_UNEXPECTED;
    --psa->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) return E_INVALIDARG;
    // The lock keeps SafeArrayDestroy from freeing the block while the caller holds the raw
    // pointer.
    ++psa->cLocks;
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

}  // extern "C"
