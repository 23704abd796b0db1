// The library started in the test's own process, and the options of a
// machine in virtual time.
#pragma once

#include <string>
#include <utility>

#include "kavrim_app.h"
#include "shared_state.h"
#include "test_machine.h"

struct Started {
  SharedEccState shared{};
  CKavrimApp app{&shared};
  Started() { app.InitInstance(); }
  ~Started() { app.ExitInstance(); }
};

inline testing_machine::Options Machine(const char* description, const char* personality,
                                        std::string overrides = "") {
  testing_machine::Options o;
  o.description = description;
  o.personality = personality;
  o.virtual_clock = true;
  o.overrides = std::move(overrides);
  return o;
}
