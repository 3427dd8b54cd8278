// Text for the generated letters of the benchmarks: words on lines of at
// most 72 characters, as real mail has them.
#pragma once

#include <random>
#include <string>

inline std::string BenchWords(std::mt19937& rng, size_t n) {
  static const char* words[] = {"mail",  "store",    "letter", "folder", "the",    "a",
                                "of",    "and",      "note",   "part",   "index",  "Friday",
                                "report", "meeting", "lunch",  "draft"};
  std::string s;
  size_t col = 0;
  while (s.size() < n) {
    std::string w = words[rng() % 16];
    if (col + w.size() > 72) {
      s += '\n';
      col = 0;
    } else if (col) {
      s += ' ';
      ++col;
    }
    s += w;
    col += w.size();
  }
  return s + "\n";
}
