// What the tests share with their helper processes.
#pragma once

#include <windows.h>

#include <string>

#include "request_table.h"
#include "test_machine.h"

inline constexpr char kTestProbeName[] = "hci test probe";

struct TestProbe {
  LONG inside;
  LONG max_inside;
  LONG served;
  LONG changes;  // device-change wakes seen by a helper
};

inline TestProbe* MapTestProbe(HANDLE mapping) {
  return static_cast<TestProbe*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(TestProbe)));
}

inline TestProbe* OpenTestProbe() {
  HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, kTestProbeName);
  return mapping != nullptr ? MapTestProbe(mapping) : nullptr;
}

// The real table's record sizes with the tests' own handlers in every row.
struct RequestTable {
  RequestClassEntry rows[kHciClassCount];
  explicit RequestTable(HciFieldHandler get, HciFieldHandler set = nullptr) {
    for (int i = 0; i < kHciClassCount; ++i)
      rows[i] = {get, RequestClassTable[i].record_size, set != nullptr ? set : get, 0, 0};
  }
};

// Starts the library tests' helper program, put on the machine's C: drive.
PROCESS_INFORMATION StartHciHelper(testing_machine::TestMachine& machine, const std::string& arguments);
