// Other GIF readers, each reading a file's first image from its name. They live apart from the
// plug-in's code because FreeImage's header declares its own Windows bitmap types.
#pragma once

namespace qxbench {

bool ReadWithStb(const char* path);

void StartFreeImage();
void StopFreeImage();
bool ReadWithFreeImage(const char* path);

}  // namespace qxbench
