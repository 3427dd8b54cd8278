// Reading IMAP commands: the framing of a command (its lines and the
// literals between them, bounded before a literal is read) and the parser
// of the arguments of a complete command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace imap {

// Gathers the bytes of a connection into commands. A command is one line,
// or lines joined by literals ({n} or {n+} at a line's end, then n bytes).
class CommandFramer {
 public:
  CommandFramer(std::size_t maxLine, std::size_t maxLiteral)
      : maxLine_(maxLine), maxLiteral_(maxLiteral) {}

  enum class Event {
    None,           // more bytes needed
    Command,        // take() gives a whole command (with its final CRLF)
    Continue,       // a synchronizing literal waits: send "+ ..." and go on
    LineTooLong,    // a line over the limit was dropped up to its end: BAD
    LiteralTooBig,  // a literal over the limit is refused (take() gives the tag)
    Fatal,          // a non-synchronizing literal over the limit: the bytes
                    // already on their way can't be told from commands; close
  };
  // Feeds bytes; consumes what it uses and returns the first event. Call
  // again (with no new bytes) until None.
  Event feed(std::string* in);
  std::string take() { return std::move(done_); }
  // The size of the command gathered so far.
  std::size_t pending() const { return cmd_.size(); }

 private:
  std::size_t maxLine_, maxLiteral_;
  std::string cmd_;  // the command so far
  std::string done_;
  std::size_t lineStart_ = 0;      // where the current line begins in cmd_
  std::uint64_t literalLeft_ = 0;  // literal bytes still to come
  bool discarding_ = false;        // dropping an over-long line to its end
};

// The tag of a command (its first word), or "*" when it has none.
std::string CommandTag(std::string_view cmd);

// Parses the arguments of one complete command. Every method returns false
// (and leaves the position) when what it wants is not there.
class Args {
 public:
  explicit Args(std::string_view cmd);
  bool atEnd() const { return pos_ >= s_.size(); }
  bool sp();
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool consume(char c);
  bool atom(std::string* out);     // ATOM-CHARs
  bool tagAtom(std::string* out);  // a tag: ATOM-CHAR but '+'
  bool flag(std::string* out);     // \Atom or atom
  bool astring(std::string* out);  // atom (with ']') or string
  bool string(std::string* out);   // quoted or literal
  bool nstring(std::string* out, bool* nil);
  bool listMailbox(std::string* out);  // with % and *
  bool number(std::uint32_t* out);
  bool number64(std::uint64_t* out);
  bool sequenceSet(std::string* out);  // the set's text
  bool date(std::string* out);         // a search date (d-Mon-yyyy)
  // The rest, to the end, as it stands.
  std::string_view rest() const { return s_.substr(pos_); }
  std::size_t pos() const { return pos_; }
  void seek(std::size_t p) { pos_ = p; }
  // True when the last string read was a literal8 (~{n}).
  bool wasLiteral8() const { return literal8_; }

 private:
  bool quoted(std::string* out);
  bool literal(std::string* out);
  std::string_view s_;
  std::size_t pos_ = 0;
  bool literal8_ = false;
};

// A sequence set, for numbers from 1 to max (* is max).
struct SeqRange {
  std::uint32_t lo, hi;
};
bool ParseSequenceSet(std::string_view text, std::uint32_t max, std::vector<SeqRange>* out);
bool InSet(const std::vector<SeqRange>& set, std::uint32_t n);

// Modified UTF-7 (RFC 3501 5.1.3) to and from UTF-8. False for a name that
// is not valid modified UTF-7.
bool MUtf7Decode(std::string_view in, std::string* out);
std::string MUtf7Encode(std::string_view utf8);

// A LIST pattern against a name ('%' stops at '/').
bool MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace imap
