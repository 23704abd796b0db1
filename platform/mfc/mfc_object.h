// The root object class and its run-time class information.
//
// Every class that declares itself with DECLARE_DYNAMIC or DECLARE_DYNCREATE
// gets one CRuntimeClass record (name, object size, base class, factory),
// and the record is entered into one process-wide list when its module loads
// and taken out when the module unloads, so classes can be found by name
// from any module of the process.
#pragma once

#include "mfc_types.h"

#include <type_traits>

class CObject;
class CArchive;
class CDumpContext;

// An aggregate, so that every record is constant-initialised and usable from
// any other module's static constructors whatever the load order.
struct CRuntimeClass {
    LPCSTR m_lpszClassName;
    int m_nObjectSize;
    CObject* (*m_pfnCreateObject)();  // NULL: not dynamically creatable
    CRuntimeClass* m_pBaseClass;      // NULL only for CObject
    CRuntimeClass* m_pNextClass;      // link of the process-wide list

    // A new object of this class, or NULL when the class cannot be created
    // dynamically or the allocation fails.
    CObject* CreateObject() const;
    BOOL IsDerivedFrom(const CRuntimeClass* pBaseClass) const;

    // Lookup by exact class name among the classes of every loaded module;
    // when two modules register the same name, the one loaded first answers.
    static CRuntimeClass* FromName(LPCSTR lpszClassName);
    static CObject* CreateObject(LPCSTR lpszClassName);
};

class CObject {
public:
    // The five virtual operations of the root class, in this order.
    virtual CRuntimeClass* GetRuntimeClass() const;
    virtual ~CObject() = default;
    virtual void Serialize(CArchive& ar);
    virtual void AssertValid() const;
    virtual void Dump(CDumpContext& dc) const;

    BOOL IsKindOf(const CRuntimeClass* pClass) const;

    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

    static CRuntimeClass classCObject;

protected:
    CObject() = default;
};

namespace mfc {

// Enters a run-time class into the process-wide list for the lifetime of the
// module that defines it.
class RuntimeClassRegistration {
public:
    explicit RuntimeClassRegistration(CRuntimeClass* pClass);
    ~RuntimeClassRegistration();
    RuntimeClassRegistration(const RuntimeClassRegistration&) = delete;
    RuntimeClassRegistration& operator=(const RuntimeClassRegistration&) = delete;

private:
    CRuntimeClass* m_pClass;
};

}  // namespace mfc

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)                  \
public:                                              \
    static CRuntimeClass class##class_name;          \
    CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_DYNCREATE(class_name) \
    DECLARE_DYNAMIC(class_name)       \
    static CObject* CreateObject();

#define MFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, pfnNew)                     \
    static_assert(std::is_base_of_v<base_class_name, class_name>,                          \
                  #class_name " does not derive from " #base_class_name);                  \
    CRuntimeClass class_name::class##class_name = {                                        \
        #class_name, static_cast<int>(sizeof(class_name)), pfnNew,                         \
        RUNTIME_CLASS(base_class_name), nullptr};                                          \
    CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); } \
    static ::mfc::RuntimeClassRegistration mfcRegistration_##class_name(RUNTIME_CLASS(class_name));

#define IMPLEMENT_DYNAMIC(class_name, base_class_name) \
    MFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, nullptr)

#define IMPLEMENT_DYNCREATE(class_name, base_class_name)      \
    CObject* class_name::CreateObject() { return new class_name; } \
    MFC_IMPLEMENT_RUNTIMECLASS(class_name, base_class_name, class_name::CreateObject)
