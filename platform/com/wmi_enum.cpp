// An enumerator over the objects of one query, all made when the query
// ran. The service hands them out as it would have made them: each one
// the machine's WMI delay after the one before, counted from the query
// (none by default), so a Next whose time-out passes first answers
// WBEM_S_TIMEDOUT with what it has; a short answer otherwise means the end
// (WBEM_S_FALSE). A forward-only enumerator lets go of each object it hands
// out and cannot be reset or cloned.
#include <windows.h>

#include <vector>

#include "com_internal.h"
#include "wmi_internal.h"

namespace wmi {
namespace {

class Enumerator final : public IEnumWbemClassObject, public com::RefCounted {
public:
    Enumerator(std::vector<IWbemClassObject*> objects, bool forward_only, DWORD delay_ms)
        : objects_(std::move(objects)), forward_only_(forward_only), delay_(delay_ms), start_(GetTickCount()) {}
    ~Enumerator() override {
        for (IWbemClassObject* o : objects_)
            if (o != nullptr) o->Release();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumWbemClassObject)) {
            *ppv = static_cast<IEnumWbemClassObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    HRESULT STDMETHODCALLTYPE Reset() override {
        if (forward_only_) return WBEM_E_INVALID_OPERATION;
        next_ = 0;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE Next(long lTimeout, ULONG uCount, IWbemClassObject** apObjects,
                                   ULONG* puReturned) override {
        if (lTimeout < 0 && lTimeout != static_cast<long>(WBEM_INFINITE)) return WBEM_E_INVALID_PARAMETER;
        if (apObjects == nullptr || puReturned == nullptr) return WBEM_E_INVALID_PARAMETER;
        *puReturned = 0;
        const DWORD begin = GetTickCount();
        while (*puReturned < uCount && next_ < objects_.size()) {
            if (!Await(lTimeout, begin)) return WBEM_S_TIMEDOUT;
            IWbemClassObject*& o = objects_[next_++];
            apObjects[(*puReturned)++] = o;
            if (forward_only_) o = nullptr;  // the caller's reference now
            else o->AddRef();
        }
        return *puReturned == uCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Skip(long lTimeout, ULONG nCount) override {
        if (lTimeout < 0 && lTimeout != static_cast<long>(WBEM_INFINITE)) return WBEM_E_INVALID_PARAMETER;
        ULONG skipped = 0;
        const DWORD begin = GetTickCount();
        for (; skipped < nCount && next_ < objects_.size(); ++skipped) {
            if (!Await(lTimeout, begin)) return WBEM_S_TIMEDOUT;
            IWbemClassObject*& o = objects_[next_++];
            if (forward_only_) {
                o->Release();
                o = nullptr;
            }
        }
        return skipped == nCount ? WBEM_S_NO_ERROR : WBEM_S_FALSE;
    }

    HRESULT STDMETHODCALLTYPE Clone(IEnumWbemClassObject** ppEnum) override {
        if (ppEnum == nullptr) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (forward_only_) return WBEM_E_INVALID_OPERATION;
        for (IWbemClassObject* o : objects_) o->AddRef();
        auto* copy = new Enumerator(objects_, false, delay_);
        copy->start_ = start_;
        copy->next_ = next_;
        *ppEnum = copy;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE NextAsync(ULONG, IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }

private:
    // Waits, within the call's time-out from `begin`, until the next object
    // is made; false when the time-out passes first.
    bool Await(long timeout, DWORD begin) const {
        if (delay_ == 0) return true;
        const DWORD due = start_ + static_cast<DWORD>((next_ + 1) * delay_);
        for (;;) {
            const DWORD now = GetTickCount();
            const auto wait = static_cast<LONG>(due - now);
            if (wait <= 0) return true;
            if (timeout == static_cast<long>(WBEM_INFINITE)) {
                Sleep(static_cast<DWORD>(wait));
                continue;
            }
            const auto left = static_cast<LONG>(timeout) - static_cast<LONG>(now - begin);
            if (left <= 0) return false;
            Sleep(static_cast<DWORD>(wait < left ? wait : left));
        }
    }

    std::vector<IWbemClassObject*> objects_;
    bool forward_only_;
    DWORD delay_;
    DWORD start_;
    std::size_t next_ = 0;
};

}  // namespace

IEnumWbemClassObject* NewEnumerator(std::vector<IWbemClassObject*> objects, bool forward_only, DWORD delay_ms) {
    return new Enumerator(std::move(objects), forward_only, delay_ms);
}

}  // namespace wmi
