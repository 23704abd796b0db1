/*
 * Frees what an origination kept, each object through the function stored beside it, which casts
 * it back to its type. The registration's memory context must stay unchanged until then.
 */
#include "service_objects.h"

ServiceObjects::~ServiceObjects() {
  // Newest first, so a row request goes before the keys it points at.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) it->release(it->object);
}

void ServiceObjects::ReleaseString(void* object) {
  g_wcdmi.FreeString(static_cast<DmiString*>(object), g_registration.memory_context, nullptr);
}

void ServiceObjects::ReleaseValueList(void* object) {
  g_wcdmi.FreeValueList(static_cast<DmiValueList*>(object), g_registration.memory_context, nullptr);
}

void ServiceObjects::ReleaseRowRequestList(void* object) {
  g_wcdmi.FreeRowRequestList(static_cast<DmiRowRequestList*>(object), g_registration.memory_context, nullptr);
}

void ServiceObjects::ReleaseRowDataList(void* object) {
  g_wcdmi.FreeRowDataList(static_cast<DmiRowDataList*>(object), g_registration.memory_context, nullptr);
}
