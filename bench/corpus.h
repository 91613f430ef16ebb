// The files of the benchmark corpus, which make_corpus writes and the benchmark reads.
#pragma once

#include <array>
#include <cstdio>
#include <string>

namespace qxbench {

enum class Kind { kPhoto, kFlat, kInterlaced, kTransparent, kAnimation };

constexpr int kAnimationFrames = 50;

struct CorpusFile {
  const char* name;  // the file is name + ".gif"
  Kind kind;
  int width;
  int height;
};

constexpr std::array<CorpusFile, 11> kCorpus{{
    {"photo_64", Kind::kPhoto, 64, 64},
    {"photo_256", Kind::kPhoto, 256, 256},
    {"photo_1024", Kind::kPhoto, 1024, 1024},
    {"photo_4096", Kind::kPhoto, 4096, 4096},
    {"flat_1024", Kind::kFlat, 1024, 1024},
    {"flat_4096", Kind::kFlat, 4096, 4096},
    {"interlaced_1024", Kind::kInterlaced, 1024, 1024},
    {"transparent_1024", Kind::kTransparent, 1024, 1024},
    {"transparent_4096", Kind::kTransparent, 4096, 4096},
    {"animation_512", Kind::kAnimation, 512, 512},
    {"tiny_16", Kind::kPhoto, 16, 16},
}};

// The thumbnail set: small files of 16 to 160 pixels a side, as a host's folder view reads them
// one after another. make_corpus decides each one's size and kind from its number.
constexpr int kThumbnails = 2000;
constexpr int kThumbnailSideMin = 16;
constexpr int kThumbnailSideMax = 160;

// The file of thumbnail `number`, in the corpus folder.
inline std::string ThumbnailName(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "thumbs/%04d.gif", number);
  return name;
}

}  // namespace qxbench
