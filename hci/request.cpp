/*
 * Serves one request under the request mutex: the operation, class number and byte range are
 * tested before the class's table row supplies the get or set handler.
 */
#include "request.h"

#include "mfc_app.h"
#include "named_mutex_lock.h"

HciStatus HciServeRequest(const RequestClassEntry (&table)[kHciClassCount], int32_t op, int32_t class_number,
                          uint32_t offset, uint32_t length, void* key, void* buffer) {
  if (op < HCI_OP_GET || op > HCI_OP_RESERVED || class_number < 0 || class_number >= kHciClassCount)
    return HCI_ERROR_INVALID_REQUEST;
  if (op != HCI_OP_GET && op != HCI_OP_SET) return HCI_ERROR_INVALID_REQUEST;
  if (buffer == nullptr) return HCI_ERROR_INVALID_REQUEST;

  // With a 14-byte record, offset 10 allows a length up to 4, and offset 14 only length 0.
  const RequestClassEntry& entry = table[class_number];
  // No wrap-around: the range must lie inside the record.
  if (offset > entry.record_size || length > entry.record_size - offset) return HCI_ERROR_INVALID_REQUEST;

  // The first byte of the buffer stands for record byte `offset`, not for the record's start.
  HciRecordWindow window{static_cast<uint8_t*>(buffer), offset, length};
  // The key goes on untested, because the rule for NULL differs between classes.
  return op == HCI_OP_GET ? entry.get(window, key) : entry.set(window, key);
}

HciStatus HciRequestEntry(const RequestClassEntry (&table)[kHciClassCount], int32_t op, int32_t class_number,
                          uint32_t offset, uint32_t length, void* key, void* buffer) {
  // Declared outside the try block, so the mutex stays held while a handler's exception unwinds.
  NamedMutexLock lock(kRequestMutexName, kRequestWaitMs);
  if (!lock.held()) return kRequestBusyStatus;
  // The library's own resources and module state, the caller's again on return.
  AFX_MANAGE_STATE(AfxGetStaticModuleState());
  try {
    return HciServeRequest(table, op, class_number, offset, length, key, buffer);
  } catch (...) {
    return kRequestBusyStatus;
  }
}
