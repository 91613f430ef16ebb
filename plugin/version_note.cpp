// The plug-in's version as an ELF note, so that a host or `readelf -n` can tell which plug-in a
// file is without loading it. It is data only: no symbol is exported for it.
#include <cstddef>
#include <cstdint>

#include "qxgif_version.h"
#include "qxplatform/module_version_note.h"

namespace {

// A note's name and text are each padded to four bytes.
constexpr size_t Padded(size_t bytes) { return (bytes + 3) & ~size_t{3}; }

struct VersionNote {
  uint32_t ownerSize;
  uint32_t versionSize;
  uint32_t type;
  char owner[Padded(sizeof qxplatform::kVersionNoteOwner)];
  char version[Padded(sizeof QXGIF_VERSION_STRING)];
};

[[gnu::section(QXPLATFORM_VERSION_NOTE_SECTION),
  gnu::used]] alignas(4) constexpr VersionNote kVersionNote{
    sizeof qxplatform::kVersionNoteOwner, sizeof QXGIF_VERSION_STRING, qxplatform::kVersionNoteType,
    "qxgif", QXGIF_VERSION_STRING};

}  // namespace
