#include "alert_types.h"

// The entries themselves come with the event-log messages.
void WriteAlertEvent(WORD, const LocalAlertInfo*) {}
