#include "named_pipe.h"

#include <cstdio>
#include <cstring>

IMPLEMENT_DYNAMIC(CNamedPipe, CObject)

namespace {

constexpr DWORD kDirectorySize = 8;  // u32 current channel number, u32 mask of numbers in use
// How long the accept loop waits before it tries again to open a
// connection (all instances or channels in use).
constexpr DWORD kRetryOpen = 1000;

// The channel directory's bit of a channel number: a new directory gives 0
// bit 0, a later server takes bit b and number b + 1.
DWORD BitOf(int channel) { return channel <= 1 ? 0 : static_cast<DWORD>(channel - 1); }

void AppendName(char* to, std::size_t size, const char* base, const char* suffix) {
  std::snprintf(to, size, "%s%s", base, suffix);
}

}  // namespace

const CNamedPipe::Transport CNamedPipe::kNtTransport = {&CNamedPipe::CreateNt, &CNamedPipe::ConnectNt,
                                                        &CNamedPipe::DisconnectNt, &CNamedPipe::ReadNt,
                                                        &CNamedPipe::WriteNt};
const CNamedPipe::Transport CNamedPipe::k9xTransport = {&CNamedPipe::Create9x, &CNamedPipe::Connect9x,
                                                        &CNamedPipe::Disconnect9x, &CNamedPipe::Read9x,
                                                        &CNamedPipe::Write9x};

CNamedPipe::CNamedPipe(LPCSTR name, DWORD buffer_size) : m_bufferSize(buffer_size) {
  m_osVersion.dwOSVersionInfoSize = sizeof m_osVersion;
  GetVersionExA(&m_osVersion);
  m_transport = m_osVersion.dwPlatformId == VER_PLATFORM_WIN32_NT ? kNtTransport : k9xTransport;
  std::snprintf(m_name, sizeof m_name, "%s", name != nullptr ? name : "");
  // The named objects both ends share are open to both of them: the alert
  // program runs as a service, the tray program as the user.
  InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION);
  SetSecurityDescriptorDacl(&m_sd, TRUE, nullptr, FALSE);
  m_sa = {sizeof m_sa, &m_sd, TRUE};
}

CNamedPipe::~CNamedPipe() {
  CloseHandles();
  if (m_pLock != nullptr) {
    m_pLock->Unlock();
    delete m_pLock;
  }
  delete m_pMutex;
  if (m_hAbort != nullptr) CloseHandle(m_hAbort);
  if (m_hAcceptThread != nullptr) CloseHandle(m_hAcceptThread);
  if (m_hReaderEnded != nullptr) CloseHandle(m_hReaderEnded);
  delete m_pFirst;
}

void CNamedPipe::CloseHandles() {
  if (m_view != nullptr) UnmapViewOfFile(m_view);
  m_view = nullptr;
  for (HANDLE* event : {&m_hReady, &m_hTaken, &m_hGone}) {
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
  }
  if (m_hPipe != INVALID_HANDLE_VALUE && m_hPipe != nullptr) CloseHandle(m_hPipe);
  m_hPipe = INVALID_HANDLE_VALUE;
  ReleaseChannelNumber();
  if (m_hIndex != INVALID_HANDLE_VALUE && m_hIndex != nullptr) CloseHandle(m_hIndex);
  m_hIndex = INVALID_HANDLE_VALUE;
}

BOOL CNamedPipe::Start(BOOL server) {
  if (!Open(server)) return FALSE;
  if (!server) return Connect();
  // A close of an earlier server of the name is over.
  ResetEvent(m_hAbort);
  if (m_hReaderEnded == nullptr) m_hReaderEnded = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (m_hReaderEnded == nullptr) return FALSE;
  // The listening object's own transport becomes the first connection's, so
  // that a client that comes at once is served, and none is let go under it.
  m_pFirst = new CNamedPipe(m_name, m_bufferSize);
  m_pFirst->m_callback = m_callback;
  m_pFirst->m_server = TRUE;
  std::memcpy(m_pFirst->m_objectName, m_objectName, sizeof m_objectName);
  m_pFirst->m_hPipe = m_hPipe;
  m_pFirst->m_hIndex = m_hIndex;
  m_pFirst->m_channel = m_channel;
  m_hPipe = m_hIndex = INVALID_HANDLE_VALUE;
  m_channel = -1;
  if (!m_pFirst->OpenShared()) {
    delete m_pFirst;
    m_pFirst = nullptr;
  }
  m_hAcceptThread = CreateThread(nullptr, 0, AcceptThread, this, 0, nullptr);
  return m_hAcceptThread != nullptr;
}

BOOL CNamedPipe::Open(BOOL server) {
  m_server = server;
  if (m_transport.create == kNtTransport.create)
    std::snprintf(m_objectName, sizeof m_objectName, "\\\\.\\pipe\\%s_SEND", m_name);
  else
    std::snprintf(m_objectName, sizeof m_objectName, "%s_SEND", m_name);
  CloseHandles();
  if (!(this->*m_transport.create)()) return FALSE;
  return OpenShared();
}

BOOL CNamedPipe::OpenShared() {
  char name[MAX_PATH];
  if (m_pMutex == nullptr) {
    AppendName(name, sizeof name, m_name, "_M");
    m_pMutex = new CMutex(FALSE, name, &m_sa);
    m_pLock = new CSingleLock(m_pMutex, FALSE);
  }
  if (m_hAbort == nullptr) {
    AppendName(name, sizeof name, m_name, "_ABORT");
    m_hAbort = CreateEventA(&m_sa, TRUE, FALSE, name);
  }
  return m_hAbort != nullptr;
}

// The abort event is not reset here: a client must not undo a server's
// close, and a close between the accept loop's test and this call must
// not be lost.
BOOL CNamedPipe::Connect() { return (this->*m_transport.connect)(); }

BOOL CNamedPipe::Close() {
  if (!m_server) {
    if (m_pLock != nullptr) m_pLock->Unlock();
    return TRUE;
  }
  if (m_hAbort != nullptr) SetEvent(m_hAbort);
  Sleep(0);
  // The accept thread reads this object: it must be gone before the owner
  // destroys it.
  if (m_hAcceptThread != nullptr) {
    WaitForSingleObject(m_hAcceptThread, INFINITE);
    CloseHandle(m_hAcceptThread);
    m_hAcceptThread = nullptr;
  }
  while (m_readers.load() > 0) WaitForSingleObject(m_hReaderEnded, INFINITE);
  return TRUE;
}

BOOL CNamedPipe::IsAlive() {
  if (m_hAbort == nullptr || WaitForSingleObject(m_hAbort, 0) == WAIT_OBJECT_0) return FALSE;
  if (m_transport.create == kNtTransport.create && m_hPipe == INVALID_HANDLE_VALUE) return FALSE;
  return TRUE;
}

// After a completed transfer: a server stops once it is told to; a
// client's request went through whether or not the server closes right after.
BOOL CNamedPipe::Stays() { return !m_server || IsAlive(); }

BOOL CNamedPipe::WaitAbortOr(HANDLE event, DWORD timeout) {
  HANDLE both[2] = {m_hAbort, event};
  return WaitForMultipleObjects(2, both, FALSE, timeout) == WAIT_OBJECT_0 + 1;
}

BOOL CNamedPipe::WaitPending(HANDLE handle, OVERLAPPED* overlapped, DWORD* count, BOOL may_wait) {
  DWORD error = GetLastError();
  // A client that came before the connect counts, also one that has left
  // already: what it wrote is still there to read.
  if (error == ERROR_PIPE_CONNECTED || (error == ERROR_NO_DATA && m_server)) return TRUE;
  if (error == ERROR_IO_PENDING && may_wait && WaitAbortOr(overlapped->hEvent, INFINITE)) {
    // The request's own result, not only its event: a read that failed is no message.
    DWORD done = 0;
    if (GetOverlappedResult(handle, overlapped, &done, FALSE)) {
      if (count != nullptr) *count = done;
      return TRUE;
    }
  }
  // Closing the handle ends a request still waiting before the record goes.
  CloseHandle(handle);
  if (handle == m_hPipe) m_hPipe = INVALID_HANDLE_VALUE;
  return FALSE;
}

// ---- Windows NT: a named pipe ------------------------------------------------

BOOL CNamedPipe::CreateNt() {
  if (!m_server) return TRUE;
  // The pipe keeps the default security (its creator, the system account and
  // administrators): the alert program's service reaches it, other users do not.
  m_hPipe = CreateNamedPipeA(m_objectName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_WRITE_THROUGH,
                             PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, m_bufferSize, m_bufferSize,
                             NMPWAIT_USE_DEFAULT_WAIT, nullptr);
  return m_hPipe != INVALID_HANDLE_VALUE;
}

BOOL CNamedPipe::ConnectNt() {
  if (!m_server) {
    m_hPipe = CreateFileA(m_objectName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return m_hPipe != INVALID_HANDLE_VALUE;
  }
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return FALSE;
  BOOL connected = ConnectNamedPipe(m_hPipe, &overlapped) || WaitPending(m_hPipe, &overlapped, nullptr, TRUE);
  CloseHandle(overlapped.hEvent);
  return connected && IsAlive();
}

BOOL CNamedPipe::DisconnectNt() {
  if (m_hPipe == INVALID_HANDLE_VALUE) return TRUE;
  if (m_server) {
    FlushFileBuffers(m_hPipe);
    DisconnectNamedPipe(m_hPipe);
  }
  CloseHandle(m_hPipe);
  m_hPipe = INVALID_HANDLE_VALUE;
  return TRUE;
}

// One overlapped read or write of the pipe, finished when it is pending.
BOOL CNamedPipe::TransferNt(void* read_into, const void* write_from, DWORD length, DWORD* done) {
  *done = 0;
  if (m_hPipe == INVALID_HANDLE_VALUE) return FALSE;
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return FALSE;
  BOOL ok = read_into != nullptr ? ReadFile(m_hPipe, read_into, length, done, &overlapped)
                                 : WriteFile(m_hPipe, write_from, length, done, &overlapped);
  ok = ok || WaitPending(m_hPipe, &overlapped, done, TRUE);
  CloseHandle(overlapped.hEvent);
  return ok;
}

BOOL CNamedPipe::ReadNt(void* buffer, DWORD length, DWORD* count) {
  DWORD done = 0;
  BOOL ok = TransferNt(buffer, nullptr, length, &done);
  // A request that fills the server's buffer with more behind it is longer
  // than the channel takes: its rest goes too, and the count says how long
  // it was. (A client reads a reply in the pieces it chooses.)
  DWORD more = 0;
  while (ok && m_server && done == length && m_hPipe != INVALID_HANDLE_VALUE &&
         PeekNamedPipe(m_hPipe, nullptr, 0, nullptr, &more, nullptr) && more > 0) {
    std::uint8_t rest[256];
    DWORD got = 0;
    if (!ReadFile(m_hPipe, rest, more < sizeof rest ? more : sizeof rest, &got, nullptr) || got == 0) break;
    done += got;
    length += got;
  }
  if (count != nullptr) *count = done;
  return ok && Stays();
}

BOOL CNamedPipe::WriteNt(const void* buffer, DWORD length, DWORD* count) {
  DWORD done = 0;
  BOOL ok = TransferNt(nullptr, buffer, length, &done);
  if (count != nullptr) *count = done;
  return ok && Stays();
}

// ---- Windows 9x: file mappings and events --------------------------------------

BOOL CNamedPipe::Create9x() {
  std::uint32_t number = 0;
  if (m_server) {
    m_hIndex = CreateFileMappingA(INVALID_HANDLE_VALUE, &m_sa, PAGE_READWRITE, 0, kDirectorySize, m_objectName);
    if (m_hIndex == nullptr) {
      m_hIndex = INVALID_HANDLE_VALUE;
      return FALSE;
    }
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    auto* directory = static_cast<std::uint32_t*>(MapViewOfFile(m_hIndex, FILE_MAP_WRITE, 0, 0, kDirectorySize));
    if (directory == nullptr) return FALSE;
    if (!existed) {
      directory[0] = 0;
      directory[1] = 1;
    } else {
      int bit = -1;
      for (int b = 0; b < 32 && bit < 0; ++b)
        if ((directory[1] & (1u << b)) == 0) bit = b;
      // Every number in use: sharing one would mix two clients' messages.
      if (bit < 0) {
        UnmapViewOfFile(directory);
        return FALSE;
      }
      directory[1] |= 1u << bit;
      directory[0] = static_cast<std::uint32_t>(bit) + 1;
    }
    number = directory[0];
    m_channel = static_cast<int>(number);
    FlushViewOfFile(directory, kDirectorySize);
    UnmapViewOfFile(directory);
  } else {
    m_hIndex = OpenFileMappingA(FILE_MAP_WRITE, TRUE, m_objectName);
    if (m_hIndex == nullptr) {
      m_hIndex = INVALID_HANDLE_VALUE;
      return FALSE;
    }
    auto* directory = static_cast<std::uint32_t*>(MapViewOfFile(m_hIndex, FILE_MAP_WRITE, 0, 0, kDirectorySize));
    if (directory == nullptr) return FALSE;
    number = directory[0];
    UnmapViewOfFile(directory);
  }
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "_%04X", static_cast<unsigned>(number & 0xFFFF));
  std::strncat(m_objectName, suffix, sizeof m_objectName - std::strlen(m_objectName) - 1);
  m_hPipe = m_server ? CreateFileMappingA(INVALID_HANDLE_VALUE, &m_sa, PAGE_READWRITE, 0, m_bufferSize, m_objectName)
                     : OpenFileMappingA(FILE_MAP_WRITE, TRUE, m_objectName);
  if (m_hPipe == nullptr) {
    m_hPipe = INVALID_HANDLE_VALUE;
    return FALSE;
  }
  return TRUE;
}

void CNamedPipe::ReleaseChannelNumber() {
  if (!m_server || m_channel < 0 || m_hIndex == INVALID_HANDLE_VALUE || m_hIndex == nullptr) return;
  auto* directory = static_cast<std::uint32_t*>(MapViewOfFile(m_hIndex, FILE_MAP_WRITE, 0, 0, kDirectorySize));
  if (directory != nullptr) {
    directory[1] &= ~(1u << BitOf(m_channel));
    FlushViewOfFile(directory, kDirectorySize);
    UnmapViewOfFile(directory);
  }
  m_channel = -1;
}

BOOL CNamedPipe::Connect9x() {
  char name[MAX_PATH + 4];
  AppendName(name, sizeof name, m_objectName, "_A");
  m_hTaken = CreateEventA(&m_sa, TRUE, FALSE, name);
  AppendName(name, sizeof name, m_objectName, "_S");
  m_hReady = CreateEventA(&m_sa, TRUE, FALSE, name);
  AppendName(name, sizeof name, m_objectName, "_C");
  m_hGone = CreateEventA(&m_sa, TRUE, FALSE, name);
  if (m_hTaken == nullptr || m_hReady == nullptr || m_hGone == nullptr) return FALSE;
  m_view = static_cast<std::uint8_t*>(MapViewOfFile(m_hPipe, FILE_MAP_WRITE, 0, 0, 0));
  if (m_view == nullptr) return FALSE;
  if (!m_server) return TRUE;
  ResetEvent(m_hGone);  // a goodbye of an earlier client of this number
  // Connected once the first message is there.
  return WaitAbortOr(m_hReady, INFINITE);
}

BOOL CNamedPipe::Disconnect9x() {
  // A client that leaves tells the server's reader, which would wait for it for ever.
  if (!m_server && m_hGone != nullptr) SetEvent(m_hGone);
  CloseHandles();
  return TRUE;
}

BOOL CNamedPipe::Read9x(void* buffer, DWORD length, DWORD* count) {
  if (count != nullptr) *count = 0;
  if (m_view == nullptr) return FALSE;
  HANDLE waits[3] = {m_hAbort, m_hReady, m_hGone};
  if (WaitForMultipleObjects(m_server ? 3 : 2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return FALSE;
  ResetEvent(m_hReady);
  std::uint32_t stored = 0;
  std::memcpy(&stored, m_view, 4);
  // The length comes from shared memory: never past the channel nor the buffer.
  DWORD copy = stored;
  if (copy > length) copy = length;
  if (copy > m_bufferSize - 4) copy = m_bufferSize - 4;
  std::memcpy(buffer, m_view + 4, copy);
  if (count != nullptr) *count = stored;
  SetEvent(m_hTaken);
  // The writer resets "_A" when it has seen it; one that gave up or went is
  // waited for no longer than a writer waits.
  for (DWORD waited = 0, step = 1; waited < kWriteTimeout && WaitForSingleObject(m_hTaken, 0) == WAIT_OBJECT_0;
       waited += step, step = step < 1000 ? step * 2 : 1000) {
    if (WaitForSingleObject(m_hAbort, step) == WAIT_OBJECT_0) break;
  }
  return TRUE;
}

BOOL CNamedPipe::Write9x(const void* buffer, DWORD length, DWORD* count) {
  if (count != nullptr) *count = 0;
  if (m_view == nullptr || m_bufferSize < 4 || length > m_bufferSize - 4) return FALSE;
  std::uint32_t stored = length;
  std::memcpy(m_view, &stored, 4);
  std::memcpy(m_view + 4, buffer, length);
  FlushViewOfFile(m_view, length + 4);
  SetEvent(m_hReady);
  if (count != nullptr) *count = length;
  if (WaitForSingleObject(m_hTaken, kWriteTimeout) != WAIT_OBJECT_0) return FALSE;
  ResetEvent(m_hTaken);
  return TRUE;
}

// ---- the server's threads ------------------------------------------------------

CNamedPipe* CNamedPipe::OpenConnection(CNamedPipe* server) {
  auto* connection = new CNamedPipe(server->m_name, server->m_bufferSize);
  connection->m_callback = server->m_callback;
  if (connection->Open(TRUE)) return connection;
  delete connection;
  return nullptr;
}

DWORD WINAPI CNamedPipe::AcceptThread(LPVOID parameter) {
  auto* server = static_cast<CNamedPipe*>(parameter);
  CNamedPipe* first = server->m_pFirst;
  server->m_pFirst = nullptr;
  while (WaitForSingleObject(server->m_hAbort, 0) != WAIT_OBJECT_0) {
    CNamedPipe* connection = first != nullptr ? first : OpenConnection(server);
    first = nullptr;
    if (connection == nullptr) {
      // Every instance or channel taken (clients that never leave): the
      // server serves again once one is free.
      WaitForSingleObject(server->m_hAbort, kRetryOpen);
      continue;
    }
    if (connection->Connect()) {
      connection->m_owner = server;
      ++server->m_readers;
      HANDLE reader = CreateThread(nullptr, 0, ReaderThread, connection, 0, nullptr);
      if (reader != nullptr) {
        CloseHandle(reader);
      } else {
        delete connection;
        --server->m_readers;
      }
    } else {
      delete connection;
    }
  }
  delete first;
  return 0;
}

DWORD WINAPI CNamedPipe::ReaderThread(LPVOID parameter) {
  auto* connection = static_cast<CNamedPipe*>(parameter);
  DWORD size = connection->m_bufferSize;
  // One zero byte past the buffer, so a text field of a full message ends.
  auto* buffer = new std::uint8_t[size + 1];
  for (;;) {
    std::memset(buffer, 0, size + 1);
    DWORD count = 0;
    if (!connection->Read(buffer, size, &count)) break;
    // A request longer than the channel is refused whole.
    if (count > size) continue;
    connection->m_lastCount = count;
    if (connection->m_callback != nullptr) connection->m_callback(buffer, connection);
  }
  delete[] buffer;
  connection->Disconnect();
  CNamedPipe* owner = connection->m_owner;
  delete connection;
  if (owner != nullptr) {
    --owner->m_readers;
    SetEvent(owner->m_hReaderEnded);
  }
  return 0;
}
