// A class object: one instance of a class with its own copy of the values,
// read with Get and walked with BeginEnumeration/Next. The system
// properties (__CLASS, __RELPATH, __PATH, ...) are answered beside them.
#include "com_internal.h"
#include "wmi_internal.h"

namespace wmi {
namespace {

using com::EqualNoCase;

// Everything an instance shows is settled in the constructor: which properties are visible,
// whether its path is known, and the system values. Get and the enumeration then read from that.
// The class definition is held by reference and shown_ points into its property list, so a
// ClassDef must outlive every object made from it and its list must not change meanwhile.
class ClassObject final : public IWbemClassObject, public com::RefCounted {
public:
    // An empty selection means every property of the class. A selected name the class does not
    // have is passed over here; Services::Select is where such names are refused.
    ClassObject(const ClassDef& cls, Instance instance, Location where, std::vector<std::wstring> selected)
        : cls_(cls), instance_(std::move(instance)), where_(std::move(where)) {
        // Asking for an object's path brings its keys along.
        bool paths = false;
        // With a key DeviceID, a selection of just __PATH makes DeviceID visible as well, and the
        // path can be written.
        for (const std::wstring& s : selected) paths = paths || EqualNoCase(s, L"__RELPATH") || EqualNoCase(s, L"__PATH");
        // The outer loop runs over the class, so shown_ keeps the class's order whatever order the
        // selection had, and a name selected twice still gives one entry.
        for (const PropertyDef& p : cls_.properties) {
            bool chosen = selected.empty();
            for (const std::wstring& s : selected) chosen = chosen || EqualNoCase(s, p.name);
            // Keys are compared exactly, unlike the selection: ClassDef::keys must spell a key
            // just as its property does.
            for (const std::wstring& k : cls_.keys) chosen = chosen || (paths && k == p.name);
            if (chosen) shown_.push_back(&p);
        }
        // A path names the instance only when its keys are there.
        complete_ = true;
        // One hidden key is enough to leave the instance without a path. A class with no keys
        // counts as complete.
        for (const std::wstring& key : cls_.keys) complete_ = complete_ && Shown(key) != nullptr;
        // This has to come last: the system values are computed from complete_ and the size of
        // shown_.
        BuildSystem();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemClassObject)) {
            *ppv = static_cast<IWbemClassObject*>(this);
            // The returned pointer carries a reference of its own, which the caller releases.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    // System properties are searched first, then the visible ones. A property that the class has
    // but the query did not select answers WBEM_E_NOT_FOUND, just as an unknown name does.
    HRESULT STDMETHODCALLTYPE Get(LPCWSTR wszName, long, VARIANT* pVal, CIMTYPE* pType, long* plFlavor) override {
        if (wszName == nullptr) return WBEM_E_INVALID_PARAMETER;
        std::wstring name;
        if (!com::BoundedText(wszName, 256, name)) return WBEM_E_NOT_FOUND;
        const Value* value = nullptr;
        long flavor = WBEM_FLAVOR_ORIGIN_LOCAL;
        if (const auto* system = System(name)) {
            value = &system->second;
            flavor = WBEM_FLAVOR_ORIGIN_SYSTEM;
        } else if (const PropertyDef* p = Shown(name)) {
            value = &ValueOf(*p);
        }
        if (value == nullptr) return WBEM_E_NOT_FOUND;
        // Each out pointer is optional. The conversion runs first because it is the step that can
        // fail, so on failure the type and flavor stay unwritten.
        if (pVal != nullptr) {
            HRESULT hr = ToVariant(*value, pVal);
            if (FAILED(hr)) return hr;
        }
        // This is the CIM type, which can differ from the VARIANT's: a CIM_UINT64 property arrives
        // as a VT_BSTR, and the caller needs this to know it is a number.
        if (pType != nullptr) *pType = value->type;
        if (plFlavor != nullptr) *plFlavor = flavor;
        return WBEM_S_NO_ERROR;
    }

    HRESULT STDMETHODCALLTYPE BeginEnumeration(long lEnumFlags) override {
        long which = lEnumFlags & WBEM_FLAG_NONSYSTEM_ONLY;
        if (which != 0 && which != WBEM_FLAG_SYSTEM_ONLY && which != WBEM_FLAG_NONSYSTEM_ONLY)
            return WBEM_E_INVALID_PARAMETER;
        if (lEnumFlags & ~long{WBEM_FLAG_NONSYSTEM_ONLY | WBEM_FLAG_SYSTEM_ONLY}) return WBEM_E_INVALID_PARAMETER;
        // The flags are checked before this point, so a refused call leaves a walk in progress as
        // it was. An accepted one starts again from the first property.
        walk_.clear();
        if (which != WBEM_FLAG_NONSYSTEM_ONLY)
            for (const auto& s : system_) walk_.push_back({s.first, &s.second, WBEM_FLAVOR_ORIGIN_SYSTEM});
        if (which != WBEM_FLAG_SYSTEM_ONLY)
            for (const PropertyDef* p : shown_) walk_.push_back({p->name, &ValueOf(*p), WBEM_FLAVOR_ORIGIN_LOCAL});
        walking_ = true;
        next_ = 0;
        return WBEM_S_NO_ERROR;
    }

    // Next hands out one property per call and moves on only after everything succeeded, so a
    // failed call can be repeated for the same property. At the end the out parameters are left
    // untouched.
    HRESULT STDMETHODCALLTYPE Next(long, BSTR* strName, VARIANT* pVal, CIMTYPE* pType, long* plFlavor) override {
        if (!walking_) return WBEM_E_INVALID_OPERATION;
        if (next_ >= walk_.size()) return WBEM_S_NO_MORE_DATA;
        const Step& step = walk_[next_];
        if (pVal != nullptr) {
            HRESULT hr = ToVariant(*step.value, pVal);
            if (FAILED(hr)) return hr;
        }
        if (strName != nullptr) {
            *strName = SysAllocString(step.name.c_str());
            if (*strName == nullptr) {
                // The value was already converted. It is freed here so that the caller does not
                // own half a result after an error.
                if (pVal != nullptr) VariantClear(pVal);
                return WBEM_E_OUT_OF_MEMORY;
            }
        }
        if (pType != nullptr) *pType = step.value->type;
        if (plFlavor != nullptr) *plFlavor = step.flavor;
        ++next_;
        return WBEM_S_NO_ERROR;
    }

    // After this, Next answers WBEM_E_INVALID_OPERATION until BeginEnumeration is called again.
    HRESULT STDMETHODCALLTYPE EndEnumeration() override {
        walking_ = false;
        walk_.clear();
        return WBEM_S_NO_ERROR;
    }

    // The copy gets its own values, but not the state of the walk: it needs its own
    // BeginEnumeration before Next.
    HRESULT STDMETHODCALLTYPE Clone(IWbemClassObject** ppCopy) override {
        if (ppCopy == nullptr) return WBEM_E_INVALID_PARAMETER;
        std::vector<std::wstring> selected;
        for (const PropertyDef* p : shown_) selected.push_back(p->name);
        *ppCopy = NewObject(cls_, instance_, where_, selected);
        return *ppCopy ? WBEM_S_NO_ERROR : WBEM_E_OUT_OF_MEMORY;
    }

    HRESULT STDMETHODCALLTYPE InheritsFrom(LPCWSTR) override { return WBEM_S_FALSE; }

    // What no Part of the system asks of an instance.
    HRESULT STDMETHODCALLTYPE GetQualifierSet(IWbemQualifierSet**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Put(LPCWSTR, long, VARIANT*, CIMTYPE) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE Delete(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetNames(LPCWSTR, long, VARIANT*, SAFEARRAY**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetPropertyQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetObjectText(long, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE SpawnDerivedClass(long, IWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE SpawnInstance(long, IWbemClassObject**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE CompareTo(long, IWbemClassObject*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetPropertyOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetMethod(LPCWSTR, long, IWbemClassObject**, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutMethod(LPCWSTR, long, IWbemClassObject*, IWbemClassObject*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteMethod(LPCWSTR) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE BeginMethodEnumeration(long) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE NextMethod(long, BSTR*, IWbemClassObject**, IWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE EndMethodEnumeration() override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetMethodQualifierSet(LPCWSTR, IWbemQualifierSet**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetMethodOrigin(LPCWSTR, BSTR*) override { return WBEM_E_NOT_SUPPORTED; }

private:
    // The value is pointed to, not copied, so the entries of system_ and instance_.values must
    // stay in place while a walk is open.
    struct Step {
        std::wstring name;
        const Value* value;
        long flavor;
    };

    // Searches the visible properties, not the whole class; the constructor also uses it to see
    // whether a key is visible.
    const PropertyDef* Shown(std::wstring_view name) const {
        for (const PropertyDef* p : shown_)
            if (EqualNoCase(p->name, name)) return p;
        return nullptr;
    }

    // Not const, because a property the instance has no value for gets a null of the declared type
    // stored on first use. Callers can therefore keep a pointer to the result.
    const Value& ValueOf(const PropertyDef& p) {
        auto found = instance_.values.find(p.name);
        if (found == instance_.values.end()) found = instance_.values.emplace(p.name, Value::Null(p.type)).first;
        // The declared type replaces the one the value was made with. A number stored as
        // CIM_SINT32 for a CIM_UINT64 property is then converted to text like other 64-bit
        // numbers.
        found->second.type = p.type;
        return found->second;
    }

    const std::pair<std::wstring, Value>* System(std::wstring_view name) const {
        for (const auto& s : system_)
            if (EqualNoCase(s.first, name)) return &s;
        return nullptr;
    }

    // Runs once, from the constructor. The order of the entries is the order in which an
    // enumeration gives them.
    void BuildSystem() {
        auto text = [](const std::wstring& t) { return Value::Text(t); };
        system_.push_back({L"__GENUS", Value::Number(2, CIM_SINT32)});
        system_.push_back({L"__CLASS", text(cls_.name)});
        system_.push_back({L"__SUPERCLASS", Value::Null(CIM_STRING)});
        system_.push_back({L"__DYNASTY", text(cls_.name)});
        // Without all keys visible the path is null, not a partial text that could name the wrong
        // instance.
        system_.push_back({L"__RELPATH", complete_ ? text(RelativePath(cls_, instance_)) : Value::Null(CIM_STRING)});
        // Counts what is visible: two properties selected from a class of ten give 2.
        system_.push_back({L"__PROPERTY_COUNT", Value::Number(static_cast<std::int64_t>(shown_.size()), CIM_SINT32)});
        system_.push_back({L"__SERVER", text(where_.server)});
        system_.push_back({L"__NAMESPACE", text(where_.name_space)});
        system_.push_back({L"__PATH", complete_ ? text(FullPath(where_, cls_, instance_)) : Value::Null(CIM_STRING)});
    }

    const ClassDef& cls_;
    Instance instance_;
    Location where_;
    std::vector<const PropertyDef*> shown_;
    bool complete_ = true;
    std::vector<std::pair<std::wstring, Value>> system_;
    std::vector<Step> walk_;
    // Tells a walk that was never begun, or was ended, from one that has run out: the first is an
    // error in Next, the second is WBEM_S_NO_MORE_DATA.
    bool walking_ = false;
    std::size_t next_ = 0;
};

}  // namespace

// The instance and location are copied into the object, while cls is kept by reference. The caller
// owns the returned object.
IWbemClassObject* NewObject(const ClassDef& cls, const Instance& instance, const Location& where,
                            std::vector<std::wstring> selected) {
    return new ClassObject(cls, instance, where, std::move(selected));
}

}  // namespace wmi
