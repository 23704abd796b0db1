// A namespace's services (what the locator's ConnectServer answers): the
// instances of a class and the answers of WQL queries, made from the
// machine's state at the call. The object is the proxy of the platform's
// WMI service, so it also answers IClientSecurity for its blanket.
#include "com_internal.h"
#include "wmi_internal.h"
#include "wql.h"

namespace wmi {
namespace {

using com::EqualNoCase;

// Longest class name or namespace path that is read from a caller.
constexpr std::size_t kMaxName = 256;

// No machine state is kept between calls: each query reads a fresh Inventory, makes the instances
// from it and copies them into objects. What stays in the proxy is its namespace and its blanket.
// The two interfaces are separate base objects with different addresses but share one reference
// count.
class Services final : public IWbemServices, public IClientSecurity, public com::RefCounted {
public:
    // impersonation_ has no initial value in its declaration, so it must be set here before
    // QueryBlanket can report it.
    Services(Location where, bool cimv2) : where_(std::move(where)), cimv2_(cimv2) {
        impersonation_ = com::DefaultImpersonation();
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        // IUnknown is answered with the IWbemServices side whichever interface was asked. COM
        // compares objects by that pointer, so it has to be the same each time.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemServices)) {
            *ppv = static_cast<IWbemServices*>(this);
        } else if (IsEqualIID(riid, IID_IClientSecurity)) {
            *ppv = static_cast<IClientSecurity*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    // ---- IClientSecurity ----------------------------------------------------

    HRESULT STDMETHODCALLTYPE QueryBlanket(IUnknown* pProxy, DWORD* pAuthnSvc, DWORD* pAuthzSvc,
                                           OLECHAR** pServerPrincName, DWORD* pAuthnLevel, DWORD* pImpLevel,
                                           void** pAuthInfo, DWORD* pCapabilities) override {
        // The blanket belongs to this object alone; a null or foreign proxy is refused.
        if (!IsMe(pProxy)) return E_INVALIDARG;
        if (pAuthnSvc) *pAuthnSvc = authn_;
        if (pAuthzSvc) *pAuthzSvc = authz_;
        // SetBlanket does not keep the principal name or the authentication data, so both are
        // reported as null and the caller has nothing to free.
        if (pServerPrincName) *pServerPrincName = nullptr;
        if (pAuthnLevel) *pAuthnLevel = level_;
        if (pImpLevel) *pImpLevel = impersonation_;
        if (pAuthInfo) *pAuthInfo = nullptr;
        if (pCapabilities) *pCapabilities = capabilities_;
        return S_OK;
    }

    // All checks come before the first assignment, so a refused call leaves the old blanket whole.
    // The values are recorded for QueryBlanket; the queries do not consult them.
    HRESULT STDMETHODCALLTYPE SetBlanket(IUnknown* pProxy, DWORD dwAuthnSvc, DWORD dwAuthzSvc, OLECHAR*,
                                         DWORD dwAuthnLevel, DWORD dwImpLevel, void*, DWORD dwCapabilities) override {
        if (!IsMe(pProxy)) return E_INVALIDARG;
        if (dwAuthnSvc != RPC_C_AUTHN_WINNT && dwAuthnSvc != RPC_C_AUTHN_NONE && dwAuthnSvc != RPC_C_AUTHN_DEFAULT)
            return E_INVALIDARG;
        // Both scales are ordered, and these are their highest levels, so one comparison rejects
        // anything beyond them.
        if (dwAuthnLevel > RPC_C_AUTHN_LEVEL_PKT_PRIVACY || dwImpLevel > RPC_C_IMP_LEVEL_DELEGATE) return E_INVALIDARG;
        authn_ = dwAuthnSvc;
        authz_ = dwAuthzSvc;
        // DEFAULT means "leave it as it is" for the two levels. On a new proxy, setting the
        // authentication level to DEFAULT keeps RPC_C_AUTHN_LEVEL_CONNECT.
        if (dwAuthnLevel != RPC_C_AUTHN_LEVEL_DEFAULT) level_ = dwAuthnLevel;
        if (dwImpLevel != RPC_C_IMP_LEVEL_DEFAULT) impersonation_ = dwImpLevel;
        capabilities_ = dwCapabilities;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }

    // ---- IWbemServices ------------------------------------------------------

    HRESULT STDMETHODCALLTYPE CreateInstanceEnum(const BSTR strFilter, long lFlags, IWbemContext*,
                                                 IEnumWbemClassObject** ppEnum) override {
        if (ppEnum == nullptr) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        // Any other flag is refused. Of these three just WBEM_FLAG_FORWARD_ONLY has an effect,
        // passed on to the enumerator; the other two are accepted and change nothing.
        if (lFlags & ~long{WBEM_FLAG_SHALLOW | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY})
            return WBEM_E_INVALID_PARAMETER;
        std::wstring name;
        if (strFilter == nullptr) return WBEM_E_INVALID_PARAMETER;
        // A name over the bound and a name that is not a class of this namespace end in the same
        // error.
        const ClassDef* cls = com::BoundedText(strFilter, kMaxName, name) ? Class(name) : nullptr;
        if (cls == nullptr) return WBEM_E_INVALID_CLASS;
        // The instances are made from this one reading, so the enumerator does not follow later
        // changes of the machine. The Inventory can go at return because the objects hold copies.
        Inventory inventory;
        if (!Inventory::Read(inventory)) return WBEM_E_FAILED;
        std::vector<Instance> instances;
        cls->make(inventory, instances);
        std::vector<IWbemClassObject*> objects;
        // With an empty selection each object shows all its properties, keys included.
        for (const Instance& i : instances) objects.push_back(NewObject(*cls, i, where_, {}));
        *ppEnum = NewEnumerator(std::move(objects), (lFlags & WBEM_FLAG_FORWARD_ONLY) != 0, inventory.Delay());
        return WBEM_S_NO_ERROR;
    }

    // The query is checked and parsed before the machine is asked, so a malformed one costs no
    // request. Then Associators or Select fills the list of objects, and the enumerator takes it
    // over.
    HRESULT STDMETHODCALLTYPE ExecQuery(const BSTR strQueryLanguage, const BSTR strQuery, long lFlags, IWbemContext*,
                                        IEnumWbemClassObject** ppEnum) override {
        if (ppEnum == nullptr) return WBEM_E_INVALID_PARAMETER;
        *ppEnum = nullptr;
        if (strQueryLanguage == nullptr || strQuery == nullptr) return WBEM_E_INVALID_PARAMETER;
        std::wstring language, text;
        // The name of the language is compared without case. A text beyond 16 characters cannot be
        // WQL and gets the same answer.
        if (!com::BoundedText(strQueryLanguage, 16, language) || !EqualNoCase(language, L"WQL"))
            return WBEM_E_INVALID_QUERY_TYPE;
        // A query is read only up to its bound: a longer one is refused whole.
        if (!com::BoundedText(strQuery, wql::kMaxQuery, text)) return WBEM_E_QUOTA_VIOLATION;
        wql::Query query;
        HRESULT hr = wql::Parse(text, query);
        if (FAILED(hr)) return hr;
        // One reading serves the whole query, so that association rows and the instances they
        // refer to come from the same moment.
        Inventory inventory;
        if (!Inventory::Read(inventory)) return WBEM_E_FAILED;
        std::vector<IWbemClassObject*> objects;
        hr = query.associators ? Associators(query, inventory, objects) : Select(query, inventory, objects);
        if (FAILED(hr)) {
            // Until NewEnumerator takes the list, its objects belong to this method. Both helpers
            // now fail before adding any; the loop keeps ownership right should one fail later
            // than that.
            for (IWbemClassObject* o : objects) o->Release();
            return hr;
        }
        *ppEnum = NewEnumerator(std::move(objects), (lFlags & WBEM_FLAG_FORWARD_ONLY) != 0, inventory.Delay());
        return WBEM_S_NO_ERROR;
    }

    // What no Part of the system asks of the service.
    HRESULT STDMETHODCALLTYPE OpenNamespace(const BSTR, long, IWbemContext*, IWbemServices**,
                                            IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CancelAsyncCall(IWbemObjectSink*) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE QueryObjectSink(long, IWbemObjectSink**) override { return WBEM_E_NOT_SUPPORTED; }
    HRESULT STDMETHODCALLTYPE GetObject(const BSTR, long, IWbemContext*, IWbemClassObject**,
                                        IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE GetObjectAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClass(IWbemClassObject*, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutClassAsync(IWbemClassObject*, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClass(const BSTR, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteClassAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnum(const BSTR, long, IWbemContext*, IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateClassEnumAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstance(IWbemClassObject*, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE PutInstanceAsync(IWbemClassObject*, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstance(const BSTR, long, IWbemContext*, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE DeleteInstanceAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE CreateInstanceEnumAsync(const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecQueryAsync(const BSTR, const BSTR, long, IWbemContext*, IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQuery(const BSTR, const BSTR, long, IWbemContext*,
                                                    IEnumWbemClassObject**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecNotificationQueryAsync(const BSTR, const BSTR, long, IWbemContext*,
                                                         IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecMethod(const BSTR, const BSTR, long, IWbemContext*, IWbemClassObject*,
                                         IWbemClassObject**, IWbemCallResult**) override {
        return WBEM_E_NOT_SUPPORTED;
    }
    HRESULT STDMETHODCALLTYPE ExecMethodAsync(const BSTR, const BSTR, long, IWbemContext*, IWbemClassObject*,
                                              IWbemObjectSink*) override {
        return WBEM_E_NOT_SUPPORTED;
    }

private:
    // A caller may hold either interface, and each has its own IUnknown address, so both are
    // compared.
    bool IsMe(IUnknown* proxy) const {
        return proxy != nullptr && (proxy == static_cast<const IWbemServices*>(this) ||
                                    proxy == static_cast<const IClientSecurity*>(this));
    }

    // root\default holds none of the classes the system asks for.
    const ClassDef* Class(std::wstring_view name) const { return cimv2_ ? FindClass(name) : nullptr; }

    // Names are checked before any instance is made, so a misspelled property is an error even
    // when the class has no instances. When nothing matches, the call succeeds with an empty list.
    HRESULT Select(const wql::Query& q, const Inventory& inventory, std::vector<IWbemClassObject*>& out) {
        const ClassDef* cls = Class(q.class_name);
        if (cls == nullptr) return WBEM_E_INVALID_CLASS;
        // Names that begin with two underscores pass unchecked, as system properties are not in
        // the class. An unknown one such as __FOO is then simply not found by Get.
        for (const std::wstring& p : q.properties)
            if (cls->Find(p) == nullptr && p.rfind(L"__", 0) != 0) return WBEM_E_INVALID_QUERY;
        std::vector<std::wstring> named;
        if (q.where) wql::Names(*q.where, named);
        // The condition has no such exception: WHERE on __CLASS is refused as an invalid query.
        for (const std::wstring& p : named)
            if (cls->Find(p) == nullptr) return WBEM_E_INVALID_QUERY;
        std::vector<Instance> instances;
        cls->make(inventory, instances);
        // The condition is tested on the full instance and the selection is applied afterwards, so
        // WHERE can use a property that is not selected.
        for (const Instance& i : instances)
            if (!q.where || wql::Matches(*q.where, *cls, i)) out.push_back(NewObject(*cls, i, where_, q.properties));
        return WBEM_S_NO_ERROR;
    }

    // Finds the objects linked to the one the path names. If a link row refers to partition P and
    // disk C:, asking for P gives C: and asking for C: gives P.
    HRESULT Associators(const wql::Query& q, const Inventory& inventory, std::vector<IWbemClassObject*>& out) {
        wql::ObjectPath path;
        if (!wql::ParsePath(q.path, path)) return WBEM_E_INVALID_OBJECT_PATH;
        const ClassDef* cls = Class(path.class_name);
        if (cls == nullptr) return WBEM_E_INVALID_CLASS;
        const ClassDef* assoc = nullptr;
        // The assignment inside the condition is intended: assoc stays null when the query names
        // no association class, and that later means all the known ones.
        if (!q.assoc_class.empty() && (assoc = Class(q.assoc_class)) == nullptr) return WBEM_E_INVALID_CLASS;
        // This just checks that the class exists; Follow does the filtering. An unknown result
        // class is an error, while a known one that is not linked gives an empty answer.
        if (!q.result_class.empty() && Class(q.result_class) == nullptr) return WBEM_E_INVALID_CLASS;
        std::vector<Instance> mine;
        cls->make(inventory, mine);
        bool found = false;
        // The starting object must exist now. That separates WBEM_E_NOT_FOUND from an existing
        // object without links, which succeeds with nothing.
        for (const Instance& i : mine) found = found || wql::Names(path, *cls, i);
        if (!found) return WBEM_E_NOT_FOUND;
        std::vector<const ClassDef*> links;
        // The named class need not be an association: one without reference properties adds no
        // objects, because Follow finds no ends in it.
        if (assoc != nullptr) links.push_back(assoc);
        else links = AssociationClasses();
        // Shared by all link classes and rows, so an object reached along two links is returned
        // once.
        std::vector<std::wstring> seen;
        for (const ClassDef* link : links) {
            std::vector<Instance> rows;
            link->make(inventory, rows);
            for (const Instance& row : rows) Follow(*link, row, path, q.result_class, inventory, seen, out);
        }
        return WBEM_S_NO_ERROR;
    }

    // The other ends of one association instance that refers to `path`.
    void Follow(const ClassDef& link, const Instance& row, const wql::ObjectPath& path, const std::wstring& result,
                const Inventory& inventory, std::vector<std::wstring>& seen, std::vector<IWbemClassObject*>& out) {
        // The row's references are sorted into the one that is `path` and the rest, which are the
        // candidates for the answer.
        std::vector<wql::ObjectPath> ends;
        bool refers = false;
        for (const PropertyDef& p : link.properties) {
            if (p.type != CIM_REFERENCE) continue;
            auto v = row.values.find(p.name);
            wql::ObjectPath end;
            // A reference that is absent, null or not readable as a path is skipped, and the rest
            // of the row still counts.
            if (v == row.values.end() || v->second.null || !wql::ParsePath(v->second.text, end)) continue;
            // One match is taken as the starting object. In a row that refers to it twice the
            // second becomes an end, so an object linked to itself is its own associate.
            if (SamePath(end, path) && !refers) refers = true;
            else ends.push_back(end);
        }
        // Decided after the loop, since the matching reference may be the last one of the row.
        if (!refers) return;
        for (const wql::ObjectPath& end : ends) {
            const ClassDef* cls = Class(end.class_name);
            // The result class has to be the end's own class; no derivation is considered.
            if (cls == nullptr || (!result.empty() && !EqualNoCase(result, cls->name))) continue;
            std::vector<Instance> candidates;
            cls->make(inventory, candidates);
            // The reference is looked up among the real instances, so one that points to something
            // the machine no longer has adds no object.
            for (const Instance& c : candidates) {
                if (!wql::Names(end, *cls, c)) continue;
                // The relative path serves as identity because all objects here share one server
                // and namespace. It is put in upper case so that spellings differing in case count
                // as one.
                std::wstring id = com::Upper(RelativePath(*cls, c));
                bool again = false;
                for (const std::wstring& s : seen) again = again || s == id;
                if (again) continue;
                seen.push_back(id);
                out.push_back(NewObject(*cls, c, where_, {}));
            }
        }
    }

    // Keys may come in any order, and a key without a name matches by its value alone: X="C:" and
    // X.DeviceID="c:" are the same path. The counts must agree, so a path with fewer keys does not
    // match one with more.
    static bool SamePath(const wql::ObjectPath& a, const wql::ObjectPath& b) {
        if (!EqualNoCase(a.class_name, b.class_name) || a.keys.size() != b.keys.size()) return false;
        for (std::size_t i = 0; i < a.keys.size(); ++i) {
            bool matched = false;
            for (const auto& [name, lit] : b.keys)
                matched = matched || ((EqualNoCase(name, a.keys[i].first) || name.empty() || a.keys[i].first.empty()) &&
                                      EqualNoCase(lit.text, a.keys[i].second.text));
            if (!matched) return false;
        }
        return true;
    }

    static std::vector<const ClassDef*> AssociationClasses();

    // Copied into every object, where it supplies __SERVER, __NAMESPACE and the front of __PATH.
    Location where_;
    bool cimv2_;
    DWORD authn_ = RPC_C_AUTHN_WINNT, authz_ = RPC_C_AUTHZ_NONE;
    // The levels change just when SetBlanket is given something other than DEFAULT.
    DWORD level_ = RPC_C_AUTHN_LEVEL_CONNECT, impersonation_, capabilities_ = EOAC_NONE;
};

// The associations followed when a query names none. A new association class must be added here to
// be found that way; naming it in the query already works through FindClass. The namespace is not
// checked here because Associators has by then resolved the starting class through Class.
std::vector<const ClassDef*> Services::AssociationClasses() {
    std::vector<const ClassDef*> out;
    if (const ClassDef* c = FindClass(L"Win32_LogicalDiskToPartition")) out.push_back(c);
    return out;
}

// Keeps no state but its reference count, so one locator can connect any number of times.
class Locator final : public IWbemLocator, public com::RefCounted {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IWbemLocator)) {
            *ppv = static_cast<IWbemLocator*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

    // Only the path and the out pointer are read. The path is brought to one form, its server part
    // is checked and removed, and the rest must be one of the two namespaces.
    HRESULT STDMETHODCALLTYPE ConnectServer(const BSTR strNetworkResource, const BSTR, const BSTR, const BSTR, long,
                                            const BSTR, IWbemContext*, IWbemServices** ppNamespace) override {
        if (ppNamespace == nullptr) return WBEM_E_INVALID_PARAMETER;
        *ppNamespace = nullptr;
        if (strNetworkResource == nullptr) return WBEM_E_INVALID_PARAMETER;
        if (!com::ThreadInitialized()) return CO_E_NOTINITIALIZED;
        std::wstring name;
        if (!com::BoundedText(strNetworkResource, kMaxName, name)) return WBEM_E_INVALID_NAMESPACE;
        for (wchar_t& c : name)
            if (c == L'/') c = L'\\';
        // \\server\ in front names the machine: this one, as "." or by name.
        if (name.rfind(L"\\\\", 0) == 0) {
            // For \\.\root\cimv2 the server ends at index 3: substr(2, 1) gives "." and erasing
            // four characters leaves root\cimv2. A server with no namespace after it is refused.
            std::size_t end = name.find(L'\\', 2);
            if (end == std::wstring::npos) return WBEM_E_INVALID_NAMESPACE;
            std::wstring server = name.substr(2, end - 2);
            if (server != L"." && !EqualNoCase(server, ComputerName()) && !EqualNoCase(server, L"localhost"))
                return WBEM_E_INVALID_NAMESPACE;
            name.erase(0, end + 1);
        }
        bool cimv2 = EqualNoCase(name, L"root\\cimv2");
        if (!cimv2 && !EqualNoCase(name, L"root\\default")) return WBEM_E_INVALID_NAMESPACE;
        // Reached just for an accepted path, so refused ones are not noted. The Location below
        // takes the machine's own name and the fixed spelling of the namespace, not the caller's
        // text: after connecting to \\localhost\ROOT\CIMV2, __SERVER is still MACHINE.
        com::NoteProxyMade();
        *ppNamespace = new Services(Location{ComputerName(), cimv2 ? L"root\\cimv2" : L"root\\default"}, cimv2);
        return WBEM_S_NO_ERROR;
    }
};

}  // namespace

// The caller owns the locator and releases it.
IWbemLocator* NewLocator() { return new Locator(); }

}  // namespace wmi

extern "C" {
// Callers and QueryInterface compare these identifiers as whole values, so each must stay exactly
// as the interface's clients know it.
const CLSID CLSID_WbemLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemLocator = {0xDC12A687, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
const IID IID_IWbemServices = {0x9556DC99, 0x828C, 0x11CF, {0xA3, 0x7E, 0x00, 0xAA, 0x00, 0x32, 0x40, 0xC7}};
const IID IID_IEnumWbemClassObject = {0x027947E1, 0xD731, 0x11CE, {0xA3, 0x57, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};
const IID IID_IWbemClassObject = {0xDC12A681, 0x737F, 0x11CF, {0x88, 0x4D, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};
}
