// Text for the generated letters of the benchmarks: words on lines of at
// most 72 characters, as real mail has them.
#pragma once

#include <random>
#include <string>

// Builds whole letters, headers and body, from random draws. One draw picks the letter's shape,
// later ones size its bodies, and the two text helpers fill them from the same generator. Each
// draw advances that shared state, so a letter depends on those made before it, and a fixed seed
// repeats a set only while the calls keep their order.
inline std::string BenchWords(std::mt19937& rng, size_t n) {
  static const char* words[] = {"mail",   "store",   "letter", "folder", "the",   "a",
                                "of",     "and",     "note",   "part",   "index", "Friday",
                                "report", "meeting", "lunch",  "draft"};
  std::string s;
  size_t col = 0;
  // The length is tested before a word is added, so the text can pass n by one word; n = 0 gives
  // just the final newline.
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

// n random bytes as base64 lines of 76 characters.
inline std::string BenchBase64(std::mt19937& rng, size_t n) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(n * 4 / 3 + n / 57 + 8);
  size_t col = 0;
  // Each round turns 24 random bits into four digits, which rounds n up to a multiple of three and
  // needs no padding: n = 100 takes 34 rounds, 136 digits.
  for (size_t i = 0; i < n; i += 3) {
    unsigned v = rng() & 0xFFFFFF;
    for (int k = 3; k >= 0; --k) out += digits[(v >> (6 * k)) & 63];
    if ((col += 4) == 76) {
      out += '\n';
      col = 0;
    }
  }
  // Ends a partial last line so that a boundary written next starts its own line; a full line
  // already has its newline.
  if (col) out += '\n';
  return out;
}

// One letter of the benchmarks' mix: 70% plain 2-20 KB, 20%
// multipart/alternative 10-60 KB, 10% with a base64 attachment of
// 100 KB-1 MB.
inline std::string BenchLetter(std::mt19937& rng, int i) {
  int kind = static_cast<int>(rng() % 10);
  std::string h = "Received: from mx" + std::to_string(rng() % 100) +
                  ".example.org by mail.example.com; Tue, 2 Jan 2024 10:00:00 +0100\n"
                  "From: Sender " +
                  std::to_string(i) + " <sender" + std::to_string(i) +
                  "@example.org>\n"
                  "To: bob@example.com\nSubject: Letter " +
                  std::to_string(i) +
                  "\n"
                  "Date: Tue, 2 Jan 2024 09:58:12 +0100\nMessage-ID: <" +
                  std::to_string(i) + "@example.org>\n";
  if (kind < 7) return h + "\n" + BenchWords(rng, 2048 + rng() % (18 * 1024));
  if (kind < 9) {
    size_t n = 10 * 1024 + rng() % (50 * 1024);
    return h +
           "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=alt\n\n--alt\n"
           "Content-Type: text/plain; charset=utf-8\n\n" +
           BenchWords(rng, n / 3) +
           "--alt\nContent-Type: text/html; charset=utf-8\nContent-Transfer-Encoding: "
           "quoted-printable\n\n<p>" +
           BenchWords(rng, n * 2 / 3) + "</p>\n--alt--\n";
  }
  // Counts bytes before encoding: 102400 become 136536 digits plus 1797 newlines.
  size_t att = 100 * 1024 + rng() % (900 * 1024);
  return h +
         "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=mix\n\n--mix\n"
         "Content-Type: text/plain\n\n" +
         BenchWords(rng, 2000) +
         "--mix\nContent-Type: application/pdf; name=doc.pdf\nContent-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=doc.pdf\n\n" +
         BenchBase64(rng, att) + "--mix--\n";
}
