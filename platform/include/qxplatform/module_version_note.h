// The version note of a Linux module, its counterpart of a DLL's version resource: an ELF note in
// a section of its own, which strip tools keep (they remove plain .note sections), read from
// the file without loading it. Its owner is "qxgif" and its text the version, NUL-terminated.
#pragma once

#include <cstdint>

#define QXPLATFORM_VERSION_NOTE_SECTION ".note.qxgif.version"

namespace qxplatform {

inline constexpr char kVersionNoteOwner[] = "qxgif";
inline constexpr uint32_t kVersionNoteType = 1;

}  // namespace qxplatform
