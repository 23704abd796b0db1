// A scripted hardware library for the alert program's tests: requests are
// answered from records the test sets, per class and key.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "library_binding.h"

namespace scripted {

struct Answer {
  DWORD status = 0;
  std::vector<uint8_t> record;
};

// (class, first key byte or 0 without a key) -> answer; a missing entry
// answers `missing_status`.
inline std::map<std::pair<LONG, uint32_t>, Answer> g_answers;
inline DWORD g_missing_status = 1;
inline std::vector<std::vector<uint8_t>> g_keys;  // the keys seen, four bytes each

inline DWORD WINAPI Request(LONG, LONG class_number, DWORD offset, DWORD length, void* key, void* buffer) {
  uint32_t k = 0;
  if (key != nullptr) {
    std::memcpy(&k, key, 1);
    g_keys.emplace_back(static_cast<uint8_t*>(key), static_cast<uint8_t*>(key) + 4);
  }
  auto it = g_answers.find({class_number, k});
  if (it == g_answers.end()) return g_missing_status;
  const Answer& a = it->second;
  if (a.status == 0 && offset + length <= a.record.size()) std::memcpy(buffer, a.record.data() + offset, length);
  return a.status;
}

inline void Bind() {
  g_answers.clear();
  g_keys.clear();
  g_missing_status = 1;
  g_pfnCHCIRequest = Request;
}

inline void Set(LONG class_number, uint32_t key, std::vector<uint8_t> record, DWORD status = 0) {
  g_answers[{class_number, key}] = Answer{status, std::move(record)};
}

template <class T>
void Put(std::vector<uint8_t>& record, std::size_t at, T value) {
  std::memcpy(record.data() + at, &value, sizeof value);
}

inline void PutText(std::vector<uint8_t>& record, std::size_t at, const char* text) {
  std::memcpy(record.data() + at, text, std::strlen(text));
}

}  // namespace scripted
