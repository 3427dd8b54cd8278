// The mbox format (mboxrd): letters one after the other, each begun by a
// "From " line after a blank line, with body lines that begin with
// ">*From " escaped by one more '>'. The reader splits a file into letters
// and undoes the escaping; the writer does the reverse.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mime {

struct MboxLetter {
  std::uint64_t number = 0;  // 1 for the first letter of the file
  std::uint64_t offset = 0;  // where its From line (or its first line) begins
  std::uint64_t bytes = 0;   // bytes written for it
  std::string fromLine;      // without its line end; "" for a file that is one bare letter
};

class MboxReader {
 public:
  // Reads fd from its current position; fd stays the caller's.
  explicit MboxReader(int fd);
  ~MboxReader();
  MboxReader(const MboxReader&) = delete;
  MboxReader& operator=(const MboxReader&) = delete;

  // Writes the next letter, without its From line and with the escaping
  // undone, to out. False at the end of the file, or on an error (then
  // error() is an errno: of the read, or of the write to out).
  bool Next(int out, MboxLetter* letter);
  int error() const { return error_; }

 private:
  bool readLine();
  std::FILE* in_ = nullptr;
  char* line_ = nullptr;
  size_t cap_ = 0;
  ssize_t len_ = -1;       // of the line in line_, -1 when none is held
  std::uint64_t pos_ = 0;  // offset of the line held
  std::uint64_t next_ = 0;
  std::uint64_t count_ = 0;
  bool started_ = false;
  int error_ = 0;
};

// True when the first line of fd (read from offset 0) is an mbox From line.
bool MboxLooksLikeOne(int fd);

// The From line of a letter: "From sender date", the date in the asctime
// form, UTC; sender "MAILER-DAEMON" when empty, date the current time when
// the Date field can't be read.
std::string MboxFromLine(const std::string& sender, const std::string& dateField);

// Appends a letter to an mbox: the From line, the letter read from the open
// file in (from its current position) with lines that begin with ">*From "
// escaped, and a blank line. extraHeader (lines ending in LF) goes before
// the letter's first line. 0, or an errno.
int MboxWriteLetter(int out, const std::string& fromLine, int in,
                    const std::string& extraHeader = "");

}  // namespace mime
