/*
 * Wraps Win32 waits and critical sections behind one Lock/Unlock pair. The base waits on a handle
 * that the mutex and event constructors fill in and its destructor closes; a critical section
 * leaves that handle null and overrides Lock instead. The scope lock remembers whether it holds
 * its object, so its destructor gives back just what it took.
 */
#include "mfc_sync.h"

IMPLEMENT_DYNAMIC(CSyncObject, CObject)
IMPLEMENT_DYNAMIC(CCriticalSection, CSyncObject)
IMPLEMENT_DYNAMIC(CMutex, CSyncObject)
IMPLEMENT_DYNAMIC(CEvent, CSyncObject)

CSyncObject::CSyncObject(LPCSTR) {}

CSyncObject::~CSyncObject() {
    if (m_hObject != nullptr) ::CloseHandle(m_hObject);
}

BOOL CSyncObject::Lock(DWORD dwTimeout) {
    if (m_hObject == nullptr) return FALSE;
    DWORD result = ::WaitForSingleObject(m_hObject, dwTimeout);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

BOOL CSyncObject::Unlock(LONG, LPLONG) { return TRUE; }

CCriticalSection::CCriticalSection() { ::InitializeCriticalSection(&m_sect); }

CCriticalSection::~CCriticalSection() { ::DeleteCriticalSection(&m_sect); }

// The timeout is ignored: the call waits until the section is free. The owning thread may enter
// again, and each entry needs its own Unlock.
BOOL CCriticalSection::Lock(DWORD) {
    ::EnterCriticalSection(&m_sect);
    return TRUE;
}

BOOL CCriticalSection::Unlock() {
    ::LeaveCriticalSection(&m_sect);
    return TRUE;
}

CMutex::CMutex(BOOL bInitiallyOwn, LPCSTR lpszName, LPSECURITY_ATTRIBUTES lpsaAttribute) : CSyncObject(lpszName) {
    m_hObject = ::CreateMutexA(lpsaAttribute, bInitiallyOwn, lpszName);
}

BOOL CMutex::Unlock() { return m_hObject != nullptr && ::ReleaseMutex(m_hObject); }

CEvent::CEvent(BOOL bInitiallyOwn, BOOL bManualReset, LPCSTR lpszName, LPSECURITY_ATTRIBUTES lpsaAttribute)
    : CSyncObject(lpszName) {
    // bInitiallyOwn is the event's initial signalled state; the Win32 call takes it after the
    // manual-reset flag.
    m_hObject = ::CreateEventA(lpsaAttribute, bManualReset, bInitiallyOwn, lpszName);
}

BOOL CEvent::SetEvent() { return m_hObject != nullptr && ::SetEvent(m_hObject); }
BOOL CEvent::PulseEvent() { return m_hObject != nullptr && ::PulseEvent(m_hObject); }
BOOL CEvent::ResetEvent() { return m_hObject != nullptr && ::ResetEvent(m_hObject); }
BOOL CEvent::Unlock() { return TRUE; }

CSingleLock::CSingleLock(CSyncObject* pObject, BOOL bInitialLock) : m_pObject(pObject) {
    if (bInitialLock) Lock();
}

CSingleLock::~CSingleLock() { Unlock(); }

BOOL CSingleLock::Lock(DWORD dwTimeOut) {
    // Locking again while held answers TRUE without a second wait, so one Unlock balances it.
    if (m_pObject == nullptr || m_bAcquired) return m_bAcquired;
    m_bAcquired = m_pObject->Lock(dwTimeOut);
    return m_bAcquired;
}

BOOL CSingleLock::Unlock() {
    // A refused release keeps the flag set, and the caller gets FALSE.
    if (m_pObject != nullptr && m_bAcquired) m_bAcquired = !m_pObject->Unlock();
    return !m_bAcquired;
}
