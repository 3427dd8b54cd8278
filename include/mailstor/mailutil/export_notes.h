// MAILUTIL: notes of a store written out as the messages they were burst
// from (the header lines as the letter had them and the MIME structure
// rebuilt from the part files): to an mbox file, a maildir, a directory of
// .eml files, or standard output. Every file written is flushed to disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// The envelopes of a folder's notes, in the order of its index, appended
// to *notes. False when the folder index can't be read; *damaged when the
// reading ended at a damaged record (or one of a later version, or a record
// cut short that may hide entries behind it): the notes
// before it are there.
bool MailStoreListFolderNotes(const char* pszFolder, std::vector<std::string>* notes,
                              bool* damaged);

// Where MailStoreExporter writes.
constexpr std::uint32_t MAILSTOR_EXPORT_STDOUT = 0;  // the message, or an mbox of a folder's
constexpr std::uint32_t MAILSTOR_EXPORT_MBOX = 1;    // appended to an mbox file (made when missing)
constexpr std::uint32_t MAILSTOR_EXPORT_MAILDIR =
    2;                                            // into cur/ of a maildir, with the note's
                                                  // marks as flags (S read, R answered, D draft)
constexpr std::uint32_t MAILSTOR_EXPORT_EML = 3;  // each as DIR/N.eml, never over a file there

// What an export did.
struct MAILSTOREXPORTSTATS {
  std::size_t written = 0;  // notes written (and, for files, in place)
  std::size_t failed = 0;   // notes not written
  // Each note not written, with the reason; it may come after later notes
  // were handed to Write (a maildir's or eml file is put in place later).
  void (*notWritten)(void* context, const char* envelope, const char* why) = nullptr;
  void* context = nullptr;
};

// Writes notes to one target. In an mbox (a file, or standard output for
// a folder's notes) marks are Status and X-Status lines, unless the
// message has them already.
class MailStoreExporter {
 public:
  // target is a MAILSTOR_EXPORT_ value and path its file or directory
  // (unused for standard output); folderSource: the notes of a folder, so
  // standard output gets an mbox of them rather than one message.
  MailStoreExporter(std::uint32_t target, const std::string& path, bool folderSource,
                    MAILSTOREXPORTSTATS* stats);
  ~MailStoreExporter();  // closes what Close did not
  MailStoreExporter(const MailStoreExporter&) = delete;
  MailStoreExporter& operator=(const MailStoreExporter&) = delete;

  // Opens what the notes are written to, making the file or the
  // directories (0700, with what leads to them) when missing. False with
  // errno set.
  bool Open();
  // Writes the note whose envelope is pszEnvelope; a failure is counted and
  // handed to stats->notWritten.
  void Write(const char* pszEnvelope);
  // Puts what is pending in place and flushes the files and directories
  // written. False (with errno) when a flush failed.
  bool Close();

 private:
  // Not part of the interface: hidden here and where it is defined alike.
  struct __attribute__((visibility("hidden"))) Output;
  std::unique_ptr<Output> out_;
};

MAILSTOR_API_END
