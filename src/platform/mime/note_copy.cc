// The copy of a note into another folder: its part files, its envelope (with
// the note's header as it stands) and its index entry.
//
// The copy is made like a burst note (part files, part directory, envelope;
// new_note.h), flushed whole, and its index entry is added last, so that a
// crash leaves either no new entry or a complete note behind it. A crash
// before the entry leaves at most an envelope without one, which the index
// rebuild finds.
#include <fcntl.h>
#include <sys/stat.h>

#include <strings.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <memory>
#include <vector>

#include "internal/base/copy_turn.h"
#include "internal/base/named_handle.h"
#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "internal/mime/letter.h"
#include "internal/mime/mime_state.h"
#include "internal/mime/new_note.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/log.h"
#include "mailstor/base/note.h"
#include "mailstor/server/folder_files.h"
#include "mailstor/server/sindex.h"

namespace {

using namespace mime;

constexpr const char* kModule = "MIME";

// Copies the part file in (open, taken over) into the open fd and closes
// both (the copy is flushed with the rest of the note); adds the bytes
// copied to *bytes.
bool copy_file(int in, const std::string& from, int out, std::string* why, std::int64_t* bytes) {
  std::vector<char> buf(256 * 1024);
  bool ok = true;
  for (;;) {
    ssize_t n = sysio::read(in, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0 || sysio::write(out, buf.data(), static_cast<size_t>(n)) < 0) {
      *why = "can't copy " + from + ": " + std::strerror(errno);
      ok = false;
      break;
    }
    *bytes += n;
  }
  if (sysio::close(out) != 0 && ok) {
    *why = "can't close the copy of " + from + ": " + std::strerror(errno);
    ok = false;
  }
  sysio::close(in);
  return ok;
}

std::string encode_value(const FieldRule& rule, const std::string& value) {
  switch (rule.kind) {
    case FieldKind::Text: {
      GCharPtr e(g_mime_utils_header_encode_text(nullptr, value.c_str(), "utf-8"));
      return e ? std::string(e.get()) : value;
    }
    case FieldKind::Addresses: {
      GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, value.c_str()));
      GCharPtr e(list ? internet_address_list_to_string(list.get(), nullptr, TRUE) : nullptr);
      return e ? std::string(e.get()) : value;
    }
    case FieldKind::Raw:
      break;
  }
  std::string out;
  for (unsigned char c : value) out += c < 32 ? ' ' : static_cast<char>(c);
  return out;
}

void set_header(std::vector<HeaderField>* header, const char* name, const std::string* raw) {
  for (auto it = header->begin(); it != header->end(); ++it) {
    if (strcasecmp(it->name.c_str(), name) != 0) continue;
    if (raw) {
      it->raw = *raw;
    } else {
      header->erase(it);
    }
    return;
  }
  if (raw) header->push_back(HeaderField{name, *raw});
}

// The envelope's header with the note's header data applied where the note
// differs from it (a subject changed for the copy, new marks).
std::vector<HeaderField> header_as_it_stands(Environment* ev, NOTE* note,
                                             std::vector<HeaderField> header) {
  if (!note->ObjQueryParsed(ev)) return header;
  std::vector<HeaderField> source = header;
  for (const FieldRule& rule : NoteFieldRules()) {
    std::string was;
    bool had = NoteFieldValue(rule, source, &was);
    const char* now = note->NpHeaderQueryField(ev, rule.field);
    if (had && now && was == now) continue;
    if (!had && !now) continue;
    if (now) {
      std::string raw = " " + encode_value(rule, now);
      set_header(&header, rule.name, &raw);
    } else {
      set_header(&header, rule.name, nullptr);
    }
  }
  std::uint32_t owner = NOTE_FLAG_FROM_OWNER | NOTE_FLAG_TO_OWNER | NOTE_FLAG_CC_OWNER;
  std::uint32_t flags = note->NoteQueryFlags(ev) & ~owner;
  if (flags != HeaderSummarize(source, true).flags) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " 0x%x", flags);
    std::string raw = buf;
    set_header(&header, "X-Mailstor-Flags", &raw);
  }
  return header;
}

// The steps of NoteCopyToFolder.

// The note's envelope: the name of its handle, else its own name; null when
// it has neither.
const char* envelope_name(Environment* ev, NOTE* note) {
  StoreHandle* handle = note->ObjQueryHandle(ev);
  const char* source = handle ? handle->StoreHandleQueryName(ev) : nullptr;
  if (!source || !*source) source = note->ObjQueryName(ev);
  return source;
}

// Every part file of the envelope is copied into a new part file of the
// copy (keeping up to 8 letters and digits of its extension), and the
// envelope's part sections name the new files. *size counts the bytes.
bool copy_parts(NewNote& copy, const std::string& sourceDir, Envelope* env, std::int64_t* size,
                std::string* why) {
  for (size_t i = 0; i < env->parts.size(); ++i) {
    EnvelopePart& p = env->parts[i];
    std::string from = sourceDir.empty() ? p.filename : sourceDir + "/" + p.filename;
    // Opened first: a part that leads elsewhere (a link, a second hard
    // link) is not copied, and the copy is not begun.
    int in = OpenPartFile(sourceDir, p.filename);
    if (in < 0) {
      *why = PartFileOpenError(p.filename, errno);
      return false;
    }
    std::string ext;
    for (const char* e = FileQueryExtension(p.filename.c_str()); *e && ext.size() < 8; ++e)
      if (std::isalnum(static_cast<unsigned char>(*e))) ext += *e;
    std::string name;
    int out = copy.CreatePart(i + 1, ext, &name, why);
    if (out < 0) {
      sysio::close(in);
      return false;
    }
    if (!copy_file(in, from, out, why, size)) return false;
    p.filename = name;
    for (Param& q : p.params)
      if (q.first == "filename") q.second = name;
  }
  return true;
}

// The note's letter file (letter.h), when it has one, beside the copy's
// parts, so that the copy gives the same letter back; a copy whose header
// is changed no longer fits it, and is rebuilt from its parts.
bool copy_letter_file(NewNote& copy, const std::string& source, std::int64_t* size,
                      std::string* why) {
  std::string base = pathname::BaseName(source);
  if (base.size() <= 4) return true;
  const std::string dir = pathname::DirectoryOf(source);
  const std::string rel = base.substr(0, base.size() - 4) + "/" + std::string(kLetterFile);
  int in = OpenPartFile(dir, rel);
  if (in < 0) return true;  // none, or none that is the note's own: rebuilt from the parts
  int out = copy.CreateFile(std::string(kLetterFile), why);
  if (out < 0) {
    sysio::close(in);
    return false;
  }
  return copy_file(in, dir + "/" + rel, out, why, size);
}

// The copy's envelope, with the note's header as it stands; *size counts its
// bytes.
bool write_copy_envelope(Environment* ev, NOTE* note, NewNote& copy, Envelope* env,
                         std::int64_t* size, std::string* why) {
  // A copy was burst from no letter of its folder.
  env->source.clear();
  env->header = header_as_it_stands(ev, note, std::move(env->header));
  // The envelope bears its note's time of arrival: a delivery cut short
  // before the copy's index entry was written knows it again by that (the
  // stamp of its arrival log's try line).
  struct timespec arrived {};
  const struct timespec* modified = nullptr;
  QLOBJ* parent = note->ObjQueryParent(ev);
  const DATETIME* received =
      parent && qorObjIsA(parent, INDEXClass())
          ? static_cast<INDEX*>(parent)->IndexQueryDate(ev, INDEX_DATE_RECEIVED)
          : nullptr;
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
  if (received && DateTimeToEpoch(received, &sec, &nsec)) {
    arrived.tv_sec = static_cast<time_t>(sec);
    arrived.tv_nsec = nsec;
    modified = &arrived;
  }
  std::string text;
  if (!EnvelopeFormat(*env, &text, why) || !copy.WriteEnvelope(text, why, modified)) return false;
  *size += static_cast<std::int64_t>(text.size());
  return true;
}

// The note's index entry as it stands, now naming the new envelope, added to
// the index of the folder at place.
bool add_copy_entry(Environment* ev, NOTE* note, NewNote& copy, StoreHandle* place,
                    std::int64_t size, std::string* why) {
  QLOBJ* parent = note->ObjQueryParent(ev);
  SINDEX* entry = static_cast<SINDEX*>(SINDEXClass()->M_IndexCreate(ev));
  if (!entry) {
    *why = "can't create an index entry";
    return false;
  }
  std::unique_ptr<QorObject, QorDeleter> owned(entry);
  if (parent && qorObjIsA(parent, INDEXClass()))
    entry->IndexCopyFields(ev, static_cast<INDEX*>(parent));
  std::string base = copy.Stem() + ".ENV";
  entry->SIndexSetFileName(ev, base.c_str());
  entry->IndexSetSize(ev, size);
  if (!entry->ObjQueryName(ev)) entry->ObjSetName(ev, base.c_str());
  entry->ObjSetParentHandle(ev, place);
  std::uint32_t rc = entry->SIndexAddEntry(ev);
  if (rc != 0) {
    // The record may be in the index all the same (written, not
    // flushed): it must not stay there naming a copy that goes.
    entry->SIndexDeleteEntry(ev);
    *why = std::string("can't add the entry to the folder index: ") + FileErrorText(rc);
    return false;
  }
  return true;
}
}  // namespace

std::uint32_t NOTE::ObjCopyToFolder(Environment* ev, QLOBJ* folderObj, int mode) {
  return NoteCopyToFolder(ev, folderObj, mode, nullptr);
}

std::uint32_t NOTE::NoteCopyToFolder(Environment* ev, QLOBJ* folderObj, int mode, char** envelope) {
  if (envelope) *envelope = nullptr;
  MimeEnsureInitialized();
  const char* source = envelope_name(ev, this);
  if (!source || !folderObj || !qorObjIsA(folderObj, FOLDERClass())) {
    MS_LOG(kModule, 5, "ObjCopyToFolder: note %p has no envelope or no target folder",
           static_cast<void*>(this));
    return 1;
  }
  FOLDER* folder = static_cast<FOLDER*>(folderObj);
  std::string target = folder->FolderQueryPhysName(ev);
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  if (target.empty()) {
    MS_LOG(kModule, 5, "ObjCopyToFolder: the target folder has no physical name");
    return 1;
  }
  Envelope env;
  std::string why;
  if (!EnvelopeRead(source, &env, &why)) {
    MS_LOG(kModule, 5, "ObjCopyToFolder: can't read the note %s (%s)", source, why.c_str());
    return 1;
  }

  // The copy is made like a burst note (new_note.h): parts staged, the
  // part directory moved into place, the envelope last, all of it flushed,
  // and the index entry after all of them.
  StoreHandle* folderHandle = folder->ObjQueryHandle(ev);
  NamedHandle byName(target);
  StoreHandle* place =
      folderHandle && folderHandle->StoreHandleQueryName(ev) ? folderHandle : &byName;
  NewNote copy;
  auto fail = [&](const std::string& what) {
    MS_LOG(kModule, 5, "ObjCopyToFolder: copy of %s into %s failed: %s", source, target.c_str(),
           what.c_str());
    return 1u;  // the copy's files go with `copy`
  };
  // Copies made side by side into one folder take their numbers, and add
  // their entries, in their turns (copy_turn.h); the files between are
  // written at once.
  bool claimed;
  {
    copyturn::InTurn turn(copyturn::Step::kNumber);
    claimed = copy.Claim(
        target, [&](std::uint32_t* n) { return (*n = SFolderAdjustSequenceNumber(place, 1)) != 0; },
        &why);
  }
  if (!claimed) return fail(why);

  std::int64_t size = 0;
  if (!copy_parts(copy, pathname::DirectoryOf(source), &env, &size, &why) ||
      !copy_letter_file(copy, source, &size, &why) || !copy.PublishParts(&why))
    return fail(why);
  if (!write_copy_envelope(ev, this, copy, &env, &size, &why) || !copy.Flush(&why))
    return fail(why);
  if (mode != 0) {
    copyturn::InTurn turn(copyturn::Step::kEntry);
    if (!add_copy_entry(ev, this, copy, place, size, &why)) return fail(why);
  }
  copy.Keep();
  MS_LOG(kModule, 3, "ObjCopyToFolder: copied %s to %s", source, copy.Envelope().c_str());
  if (envelope) *envelope = strdup(copy.Envelope().c_str());
  return 0;
}
