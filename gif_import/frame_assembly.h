// One read: the file's first image drawn on a canvas of the logical-screen size, packed into a
// bitmap block for the caller.
#pragma once

#include <cstdint>

#include "qxplatform/windows_api.h"

// S_OK with the block stored through `dibHandle` and 72 through both resolutions, or E_FAIL with
// nothing stored and nothing left allocated.
HRESULT ReadFirstImage(const WCHAR* path, HGLOBAL* dibHandle, int32_t* resolutionX,
                       int32_t* resolutionY);
