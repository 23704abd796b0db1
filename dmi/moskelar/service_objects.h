// What one origination obtained from the service layer, released together
// when it ends, in the reverse order of obtaining, whichever step failed.
#pragma once

#include <vector>

#include "service_layer.h"

class ServiceObjects {
 public:
  ServiceObjects() = default;
  ServiceObjects(const ServiceObjects&) = delete;
  ServiceObjects& operator=(const ServiceObjects&) = delete;
  ~ServiceObjects();

  // Each returns its argument, null included (nothing to release then).
  DmiString* Keep(DmiString* object) { return Add(object, &ReleaseString); }
  DmiValueList* Keep(DmiValueList* object) { return Add(object, &ReleaseValueList); }
  DmiRowRequestList* Keep(DmiRowRequestList* object) { return Add(object, &ReleaseRowRequestList); }
  DmiRowDataList* Keep(DmiRowDataList* object) { return Add(object, &ReleaseRowDataList); }

 private:
  using Release = void (*)(void*);
  struct Held {
    void* object;
    Release release;
  };

  template <class T>
  T* Add(T* object, Release release) {
    if (object != nullptr) held_.push_back({object, release});
    return object;
  }

  static void ReleaseString(void* object);
  static void ReleaseValueList(void* object);
  static void ReleaseRowRequestList(void* object);
  static void ReleaseRowDataList(void* object);

  std::vector<Held> held_;
};
