// Whether this process is the alert program's: only that process runs the
// memory-error monitor.
#pragma once

// True when the executable's file name (not its folders: the product's
// install folder carries the same word) contains "torvelin", in any case.
bool IsAlertHostPath(const char* path);
