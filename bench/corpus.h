// The files of the benchmark corpus, which make_corpus writes and the benchmark reads.
#pragma once

#include <array>

namespace qxbench {

enum class Kind { kPhoto, kFlat, kInterlaced, kTransparent, kAnimation };

constexpr int kAnimationFrames = 50;

struct CorpusFile {
  const char* name;  // the file is name + ".gif"
  Kind kind;
  int width;
  int height;
};

constexpr std::array<CorpusFile, 9> kCorpus{{
    {"photo_256", Kind::kPhoto, 256, 256},
    {"photo_1024", Kind::kPhoto, 1024, 1024},
    {"photo_4096", Kind::kPhoto, 4096, 4096},
    {"flat_1024", Kind::kFlat, 1024, 1024},
    {"flat_4096", Kind::kFlat, 4096, 4096},
    {"interlaced_1024", Kind::kInterlaced, 1024, 1024},
    {"transparent_1024", Kind::kTransparent, 1024, 1024},
    {"animation_512", Kind::kAnimation, 512, 512},
    {"tiny_16", Kind::kPhoto, 16, 16},
}};

}  // namespace qxbench
