// The files of a note being made in a folder D, in the order that keeps a
// crash from leaving half a note: a number n is claimed, the part files are
// written into a hidden staging directory D/.n.parts, which becomes D/n once
// they are all there, and the envelope D/n.ENV is written last (through a
// hidden temporary file). Folder listings pass over dot names, so what a
// crash leaves before the envelope is never taken for mail or for a folder.
//
// The note is flushed in two steps, each one flush of every file in it
// that the file system may commit together: the part files with the staging
// directory before it is renamed (PublishParts), then the envelope with the
// folder (Flush), before anything names the note (its index entry). A crash
// of the machine before Flush returns leaves at most an envelope nothing
// lists, whose parts are all on disk; it may itself be cut short. It is
// never taken for mail until it is listed, and recovery removes it (the
// delivery's log still holds the letter).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace mime {

class NewNote {
 public:
  NewNote() = default;
  NewNote(const NewNote&) = delete;
  NewNote& operator=(const NewNote&) = delete;
  // Removes everything written unless Keep was called.
  ~NewNote();

  // The text of the part directory's marker file (PartsMarkerText); set
  // before Claim, which writes it into the staging directory.
  void SetMarker(std::string text) { marker_ = std::move(text); }

  // Claims a number of the folder dir whose envelope, part directory and
  // staging directory are all free, and makes the staging directory.
  bool Claim(const std::string& dir, const std::function<bool(std::uint32_t*)>& next,
             std::string* why);
  std::uint32_t Number() const { return number_; }
  // The part directory's name relative to the folder ("17").
  std::string Stem() const { return std::to_string(number_); }

  // A new part file k with the extension: its name relative to the folder
  // ("17/2.PDF") in *name, and an fd open for reading and writing, or -1
  // (*why says why).
  int CreatePart(std::size_t k, const std::string& ext, std::string* name, std::string* why);
  // Another file of the part directory (the letter file), by its base name;
  // an fd open for writing, or -1 (*why says why).
  int CreateFile(const std::string& base, std::string* why);
  // Where a part file named as CreatePart names it is until PublishParts.
  std::string StagedPath(const std::string& name) const;
  // Flushes the part files and their directory, and moves it to D/n.
  bool PublishParts(std::string* why);
  // Writes the envelope (after PublishParts).
  // With modified, the envelope takes that modification time (a copy's:
  // its note's arrival).
  bool WriteEnvelope(const std::string& text, std::string* why,
                     const struct timespec* modified = nullptr);
  // Makes the note durable (after WriteEnvelope): the envelope, and the
  // folder that names it and the part directory.
  bool Flush(std::string* why);
  const std::string& Envelope() const { return envelope_; }

  void Keep() { keep_ = true; }

 private:
  std::string dir_, staging_, partDir_, envelope_, marker_;
  int stagingFd_ = -1;  // holds a lock on the staging directory while the note is made
  std::uint32_t number_ = 0;
  std::vector<std::string> parts_;  // base names of the part files
  bool claimed_ = false, published_ = false, envelopeWritten_ = false, keep_ = false;
  bool envelopeTimed_ = false;  // the envelope was given its modification time
};

}  // namespace mime
