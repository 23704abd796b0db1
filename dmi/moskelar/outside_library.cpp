/*
 * Loads a library from two places, the second tried only when the first yields null.
 */
#include "outside_library.h"

#include "app_path_library.h"

HMODULE LoadOutsideLibrary(LPCSTR library) {
  HMODULE module = LoadAppPathLibrary("TORVELIN.EXE", library);
  return module != nullptr ? module : LoadSystemFolderLibrary(library);
}
