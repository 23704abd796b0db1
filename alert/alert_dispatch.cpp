#include "alert_types.h"

// Delivery comes with the channels.
void RaiseAlert(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {}
