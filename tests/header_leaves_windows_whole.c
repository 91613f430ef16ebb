/* A host that includes <windows.h> after the plug-in's header gets all of it: ShellExecuteW is
 * among what WIN32_LEAN_AND_MEAN would have left out. */
/* clang-format off */
#include "qxgif.h"

#include <windows.h>
/* clang-format on */

HINSTANCE qxgif_show_folder(const WCHAR* folder);
HINSTANCE qxgif_show_folder(const WCHAR* folder) {
  return ShellExecuteW(NULL, L"open", folder, NULL, NULL, SW_SHOWNORMAL);
}
