// The module entry a plug-in defines. On Windows the loader calls it; elsewhere the platform's
// load and unload hooks, linked into the plug-in, call it as the loader would.
#pragma once

#include "qxplatform/windows_api.h"

#ifndef _WIN32
#define WINAPI
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
