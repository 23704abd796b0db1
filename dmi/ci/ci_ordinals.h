// The export table both instrumentation libraries carry: the framework's
// entry points and the attribute source's, by the ordinals the provider
// binds (reserve and release are one function).
#pragma once

#include "ci_framework.h"
#include "win32_module.h"

#define CI_LIBRARY_ORDINALS()                                                                                      \
  MODULE_ORDINALS({kOrdDmQueryScalar, "DM_QueryScalar"}, {kOrdDmQueryTable, "DM_QueryTable"},                      \
                  {kOrdCiGetAttribute1x, "CiGetAttribute1x"}, {kOrdCiGetNextAttribute1x, "CiGetNextAttribute1x"},  \
                  {kOrdCiReleaseAttribute1x, "CiReleaseAttribute1x"},                                              \
                  {kOrdCiReserveAttribute1x, "CiReleaseAttribute1x"}, {kOrdCiSetAttribute1x, "CiSetAttribute1x"},  \
                  {kOrdDmiCiCancel, "DmiCiCancel"}, {kOrdDmiCiInvoke, "DmiCiInvoke"})
