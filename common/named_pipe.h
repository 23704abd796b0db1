// The message channel of the alert program (client) and the tray program
// (server): a duplex named pipe on Windows NT; on Windows 9x, which serves
// no named pipes, an emulation with named file mappings and events. A
// server hands every message to its owner's callback, on one reader thread
// per connection, with the connection to write replies on.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mfc_object.h"
#include "mfc_sync.h"

// The first u32 of every request.
enum PipeRequestType : std::uint32_t {
  kPipeHelpRequest = 0,
  kPipeAdminQuery = 1,
  kPipeCloseRequest = 2,
  kPipeWmiReportRequest = 3,
};

#pragma pack(push, 1)
struct HelpRequest {
  std::uint32_t type;  // kPipeHelpRequest
  std::uint32_t data;
  std::uint32_t command;
  char file[256];  // zero-terminated
};

struct IsAdminReply {
  std::uint32_t type;  // 1
  std::uint8_t administrator;
  std::uint8_t zero[3];
};

// The array name runs from 208 to the end of the request buffer.
struct WmiReportRequest {
  std::uint32_t type;  // kPipeWmiReportRequest
  std::uint32_t unused;
  char keyword[100];
  char argument[100];
  char array_name[1];
};
#pragma pack(pop)
static_assert(sizeof(HelpRequest) == 268);
static_assert(offsetof(HelpRequest, data) == 4 && offsetof(HelpRequest, command) == 8 &&
              offsetof(HelpRequest, file) == 12);
static_assert(sizeof(IsAdminReply) == 8 && offsetof(IsAdminReply, administrator) == 4);
static_assert(offsetof(WmiReportRequest, keyword) == 8 && offsetof(WmiReportRequest, argument) == 108 &&
              offsetof(WmiReportRequest, array_name) == 208);
// The reply to a report request is two messages: a u32 (the text's length
// + 1, or 0), then that many bytes, the text and its zero.
using WmiReportReplyLength = std::uint32_t;

inline constexpr char kTrayPipeName[] = "PIPE_QUANDREL";
inline constexpr DWORD kTrayPipeBufferSize = 1024;

class CNamedPipe;
typedef void(__attribute__((stdcall)) * PipeCallback)(void* message, CNamedPipe* connection);

class CNamedPipe : public CObject {
  DECLARE_DYNAMIC(CNamedPipe)
 public:
  CNamedPipe(LPCSTR name, DWORD buffer_size);
  ~CNamedPipe() override;
  CNamedPipe(const CNamedPipe&) = delete;
  CNamedPipe& operator=(const CNamedPipe&) = delete;

  // A server starts its accept thread; a client connects.
  BOOL Start(BOOL server);
  BOOL Open(BOOL server);
  BOOL Connect();
  // A server stops accepting and waits for its accept and reader threads
  // (a callback may still be running until then); a client lets its lock go.
  BOOL Close();
  BOOL IsAlive();

  BOOL Read(void* buffer, DWORD length, DWORD* count) { return (this->*m_transport.read)(buffer, length, count); }
  BOOL Write(const void* buffer, DWORD length, DWORD* count) {
    return (this->*m_transport.write)(buffer, length, count);
  }
  BOOL Disconnect() { return (this->*m_transport.disconnect)(); }

  void SetCallback(PipeCallback callback) { m_callback = callback; }
  DWORD BufferSize() const { return m_bufferSize; }
  const char* ObjectName() const { return m_objectName; }
  BOOL IsServer() const { return m_server; }
  // The bytes the reader thread's last read gave (at most the buffer size).
  DWORD LastCount() const { return m_lastCount; }

  // The wait of a Windows 9x write for its reader.
  static constexpr DWORD kWriteTimeout = 60000;

 private:
  struct Transport {
    BOOL (CNamedPipe::*create)();
    BOOL (CNamedPipe::*connect)();
    BOOL (CNamedPipe::*disconnect)();
    BOOL (CNamedPipe::*read)(void*, DWORD, DWORD*);
    BOOL (CNamedPipe::*write)(const void*, DWORD, DWORD*);
  };
  static const Transport kNtTransport;
  static const Transport k9xTransport;

  BOOL CreateNt();
  BOOL ConnectNt();
  BOOL DisconnectNt();
  BOOL TransferNt(void* read_into, const void* write_from, DWORD length, DWORD* done);
  BOOL ReadNt(void* buffer, DWORD length, DWORD* count);
  BOOL WriteNt(const void* buffer, DWORD length, DWORD* count);
  BOOL Create9x();
  BOOL Connect9x();
  BOOL Disconnect9x();
  BOOL Read9x(void* buffer, DWORD length, DWORD* count);
  BOOL Write9x(const void* buffer, DWORD length, DWORD* count);

  // The "_M" mutex with its lock and the "_ABORT" event.
  BOOL OpenShared();
  BOOL Stays();
  BOOL WaitPending(HANDLE handle, OVERLAPPED* overlapped, DWORD* count, BOOL may_wait);
  BOOL WaitAbortOr(HANDLE event, DWORD timeout);
  void ReleaseChannelNumber();
  void CloseHandles();

  static CNamedPipe* OpenConnection(CNamedPipe* server);
  static DWORD WINAPI AcceptThread(LPVOID server);
  static DWORD WINAPI ReaderThread(LPVOID connection);

  OSVERSIONINFOA m_osVersion{};
  char m_name[80] = {};
  char m_objectName[MAX_PATH] = {};
  DWORD m_bufferSize;
  BOOL m_server = FALSE;
  DWORD m_lastCount = 0;
  PipeCallback m_callback = nullptr;
  Transport m_transport;
  HANDLE m_hPipe = INVALID_HANDLE_VALUE;  // NT: the pipe; 9x: the channel mapping
  HANDLE m_hIndex = INVALID_HANDLE_VALUE;  // 9x: the channel directory
  std::uint8_t* m_view = nullptr;          // 9x: the channel
  int m_channel = -1;                      // 9x: this connection's channel number
  HANDLE m_hReady = nullptr;               // 9x "_S"
  HANDLE m_hTaken = nullptr;               // 9x "_A"
  HANDLE m_hGone = nullptr;                // 9x "_C": the client left
  HANDLE m_hAbort = nullptr;
  HANDLE m_hAcceptThread = nullptr;
  // A server's reader threads still running; Close waits for them.
  CNamedPipe* m_owner = nullptr;
  CNamedPipe* m_pFirst = nullptr;  // the first connection, opened by Start
  std::atomic<long> m_readers{0};
  HANDLE m_hReaderEnded = nullptr;
  CMutex* m_pMutex = nullptr;
  CSingleLock* m_pLock = nullptr;
  SECURITY_DESCRIPTOR m_sd{};
  SECURITY_ATTRIBUTES m_sa{};
};
