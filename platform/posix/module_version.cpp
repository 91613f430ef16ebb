// A module's version from the note in its file (module_version_note.h), read with the ELF
// layout of this process's own class, the only kind of module it can load.
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <vector>

#include "qxplatform/module_version_note.h"
#include "qxplatform/plugin_module.h"

namespace qxplatform {
namespace {

constexpr char kSectionName[] = QXPLATFORM_VERSION_NOTE_SECTION;

// `size` bytes of `file` from `offset`; empty unless they are all there.
std::span<const unsigned char> Within(std::span<const unsigned char> file, uint64_t offset,
                                      uint64_t size) {
  if (offset > file.size() || size > file.size() - offset) return {};
  return file.subspan(offset, size);
}

template <typename Record>
bool ReadAt(std::span<const unsigned char> file, uint64_t offset, Record& record) {
  const std::span<const unsigned char> bytes = Within(file, offset, sizeof record);
  if (bytes.size() != sizeof record) return false;
  std::memcpy(&record, bytes.data(), sizeof record);
  return true;
}

// True when `file` holds exactly the NUL-terminated `text` at `offset`.
bool HoldsAt(std::span<const unsigned char> file, uint64_t offset, const char* text, size_t size) {
  const std::span<const unsigned char> bytes = Within(file, offset, size);
  return bytes.size() == size && std::memcmp(bytes.data(), text, size) == 0;
}

}  // namespace

std::string ModuleFileVersion(const char* path) {
  std::ifstream stream(path, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(stream), {}};
  const std::span<const unsigned char> file(bytes);
  ElfW(Ehdr) header;
  if (!ReadAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      header.e_shentsize != sizeof(ElfW(Shdr))) {
    return {};
  }
  ElfW(Shdr) names;
  if (!ReadAt(file, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof names, names)) return {};
  for (uint64_t index = 0; index < header.e_shnum; ++index) {
    ElfW(Shdr) section;
    if (!ReadAt(file, header.e_shoff + index * sizeof section, section)) return {};
    if (section.sh_type != SHT_NOTE ||
        !HoldsAt(file, names.sh_offset + section.sh_name, kSectionName, sizeof kSectionName)) {
      continue;
    }
    ElfW(Nhdr) note;
    const uint64_t ownerAt = section.sh_offset + sizeof note;
    if (!ReadAt(file, section.sh_offset, note) || note.n_type != kVersionNoteType ||
        note.n_namesz != sizeof kVersionNoteOwner ||
        !HoldsAt(file, ownerAt, kVersionNoteOwner, sizeof kVersionNoteOwner)) {
      return {};
    }
    // The owner's name is padded to four bytes.
    const uint64_t versionAt = ownerAt + ((sizeof kVersionNoteOwner + 3) & ~size_t{3});
    const std::span<const unsigned char> version = Within(file, versionAt, note.n_descsz);
    if (version.empty() || version.back() != 0) return {};
    return reinterpret_cast<const char*>(version.data());
  }
  return {};
}

}  // namespace qxplatform
