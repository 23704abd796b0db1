/*
 * Keeps the run-time class records in one linked list and answers questions of name, kinship and
 * creation from them. A RuntimeClassRegistration links its record in when constructed and takes it
 * out when destroyed; FromName walks the list under the same lock. Kinship needs no list, as it
 * follows the base pointers inside the records.
 */
#include "mfc_object.h"

#include <mutex>
#include <string.h>

namespace {

// Both are constant-initialised, so registrations from any module's static
// constructors and destructors find them alive.
constinit std::mutex registryLock;
constinit CRuntimeClass* registryHead = nullptr;

}  // namespace

CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), nullptr, nullptr,
                                       nullptr};
static mfc::RuntimeClassRegistration registrationCObject(&CObject::classCObject);

CObject* CRuntimeClass::CreateObject() const {
    if (m_pfnCreateObject == nullptr) return nullptr;
    try {
        return m_pfnCreateObject();
    } catch (...) {
        // A failed allocation or constructor is reported as no object; no
        // exception leaves the factory.
        return nullptr;
    }
}

// Records are compared by address, not by name, and the walk starts at this class, so a class
// counts as derived from itself.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
    if (pBaseClass == nullptr) return FALSE;
    for (const CRuntimeClass* c = this; c != nullptr; c = c->m_pBaseClass) {
        if (c == pBaseClass) return TRUE;
    }
    return FALSE;
}

CRuntimeClass* CRuntimeClass::FromName(LPCSTR lpszClassName) {
    if (lpszClassName == nullptr) return nullptr;
    std::lock_guard lock(registryLock);
    for (CRuntimeClass* c = registryHead; c != nullptr; c = c->m_pNextClass) {
        if (strcmp(c->m_lpszClassName, lpszClassName) == 0) return c;
    }
    return nullptr;
}

// FromName has released the lock before the factory runs, so a constructor may itself look up
// classes without blocking on the non-recursive mutex.
CObject* CRuntimeClass::CreateObject(LPCSTR lpszClassName) {
    const CRuntimeClass* c = FromName(lpszClassName);
    return c != nullptr ? c->CreateObject() : nullptr;
}

CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }
void CObject::Serialize(CArchive&) {}
void CObject::AssertValid() const {}
void CObject::Dump(CDumpContext&) const {}

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const {
    return GetRuntimeClass()->IsDerivedFrom(pClass);
}

namespace mfc {

RuntimeClassRegistration::RuntimeClassRegistration(CRuntimeClass* pClass) : m_pClass(pClass) {
    std::lock_guard lock(registryLock);
    // Appended, so that the first module to register a name keeps it.
    CRuntimeClass** link = &registryHead;
    while (*link != nullptr) link = &(*link)->m_pNextClass;
    pClass->m_pNextClass = nullptr;
    *link = pClass;
}

RuntimeClassRegistration::~RuntimeClassRegistration() {
    std::lock_guard lock(registryLock);
    // The walk holds the address of the link, so removing the head needs no separate case; a
    // record that is not listed changes nothing.
    for (CRuntimeClass** link = &registryHead; *link != nullptr; link = &(*link)->m_pNextClass) {
        if (*link == m_pClass) {
            *link = m_pClass->m_pNextClass;
            m_pClass->m_pNextClass = nullptr;
            return;
        }
    }
}

}  // namespace mfc
