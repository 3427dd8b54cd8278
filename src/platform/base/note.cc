// NPHEADER, NOTE and NPDATA: notes, their parts and their header data.
#include "mailstor/base/note.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/base/replace_file.h"
#include "internal/base/sysio.h"
#include "mailstor/base/addr.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/datetime.h"
#include "mailstor/base/file.h"
#include "mailstor/base/index.h"
#include "mailstor/base/log.h"

// Holds notes and their parts in memory, fills index entries from them and writes part data to
// files. NPHEADER carries optional fields, a content type and numbered lists of objects; NOTE
// builds on it with a list of parts, NPDATA with a block of data. Lists and parts are raw pointers
// owned by their holder, which frees them when they are cleared or the object is torn down.
// ObjUpdateIndexEntry copies a note's state into an INDEX, and NpDataSaveToFile writes through a
// replace_file::Writer, giving the file its final name only once all data is written.
QOR_DEFINE_CLASS(NPHEADER, QorClass, &QLOBJNewClass, nullptr,
                 qorDescribe<NPHEADER>("NPHEADER", "QLOBJ",
                                       {"NpHeaderQueryField", "NpHeaderSetField",
                                        "NpHeaderQueryContentType", "NpHeaderSetContentType",
                                        "NpHeaderQueryFirstListItem", "NpHeaderQueryNextListItem",
                                        "NpHeaderQueryListCount", "NpHeaderAddListItem",
                                        "NpHeaderClearList", "NpHeaderQueryParameter",
                                        "NpHeaderSetParameter", "NpHeaderClear"},
                                       false, true))
QOR_DEFINE_CLASS(NOTE, QorClass, &NPHEADERNewClass, nullptr,
                 qorDescribe<NOTE>("NOTE", "NPHEADER",
                                   {"NoteQueryFlags", "NoteSetFlags", "NoteAddPart",
                                    "NoteRemovePart", "NoteDeleteAllParts", "NoteQueryPartCount",
                                    "NoteQuerySize", "NoteSetSize"},
                                   false, true))
QOR_DEFINE_CLASS(NPDATA, QorClass, &NPHEADERNewClass, nullptr,
                 qorDescribe<NPDATA>("NPDATA", "NPHEADER",
                                     {"NpDataSetType", "NpDataSetSubtype", "NpDataQueryType",
                                      "NpDataQuerySubtype", "NpDataSetData", "NpDataQueryData",
                                      "NpDataQueryDataLength", "NpDataQueryFormat",
                                      "NpDataSetFormat", "NpDataSaveToFile"},
                                     false, false))

// ---------------------------------------------------------------- NPHEADER

void NPHEADER::qorUninit(Environment* ev) {
  for (int i = 0; i < NPH_LISTS; ++i) NpHeaderClearList(ev, i);
}

QLANY* NPHEADER::NpHeaderQueryFirstListItem(Environment*, int list) const {
  if (list < 0 || list >= NPH_LISTS || lists_[list].empty()) return nullptr;
  return lists_[list].front();
}

// The item itself is the cursor and is searched for on each call, so it must still be in the list:
// fetch the next item before freeing the current one. An unknown item ends the walk with null, as
// the last one does.
QLANY* NPHEADER::NpHeaderQueryNextListItem(Environment*, int list, QLANY* item) const {
  if (list < 0 || list >= NPH_LISTS) return nullptr;
  const auto& l = lists_[list];
  auto it = std::find(l.begin(), l.end(), item);
  if (it == l.end() || ++it == l.end()) return nullptr;
  return *it;
}

std::uint32_t NPHEADER::NpHeaderQueryListCount(Environment*, int list) const {
  if (list < 0 || list >= NPH_LISTS) return 0;
  return static_cast<std::uint32_t>(lists_[list].size());
}

// On success the list owns the item and NpHeaderClearList will free it; on 87 it stays with the
// caller.
std::uint32_t NPHEADER::NpHeaderAddListItem(Environment*, int list, QLANY* item) {
  if (list < 0 || list >= NPH_LISTS || !item) return 87;
  lists_[list].push_back(item);
  return 0;
}

std::uint32_t NPHEADER::NpHeaderClearList(Environment* ev, int list) {
  if (list < 0 || list >= NPH_LISTS) return 87;
  std::vector<QLANY*> items;
  // The member list is emptied before the first item is freed, so code that runs during qorFree
  // can't reach a freed item through it.
  items.swap(lists_[list]);
  for (QLANY* item : items) qorFree(item, ev);
  return 0;
}

AVPSTR* NPHEADER::NpHeaderQueryParameter(Environment* ev, const char* name) const {
  if (!name) return nullptr;
  for (QLANY* item : lists_[NPH_LIST_PARAMETERS]) {
    // The list accepts any QLANY, so the class is checked before the cast and other objects are
    // passed over.
    if (!qorObjIsA(item, AVPSTRClass())) continue;
    auto* pair = static_cast<AVPSTR*>(item);
    const char* n = pair->AvpQueryName(ev);
    if (n && strcasecmp(n, name) == 0) return pair;
  }
  return nullptr;
}

std::uint32_t NPHEADER::NpHeaderSetParameter(Environment* ev, const char* name, const char* value) {
  if (!name) return 87;
  // An existing pair is changed in place, so a name that differs only in case, such as Charset for
  // charset, adds no second pair and keeps its position.
  if (AVPSTR* pair = NpHeaderQueryParameter(ev, name)) return pair->AvpStrSetValue(ev, value);
  AVPSTR* pair = AVPSTRClass()->M_AvpStrCreate(ev, name, value);
  if (!pair) return 8;
  return NpHeaderAddListItem(ev, NPH_LIST_PARAMETERS, pair);
}

std::uint32_t NPHEADER::NpHeaderClear(Environment* ev) {
  for (auto& f : fields_) f.reset();
  for (auto& c : contentType_) c.reset();
  for (int i = 0; i < NPH_LISTS; ++i) NpHeaderClearList(ev, i);
  return 0;
}

void NPHEADER::qorDumpSelfInt(Environment* ev, int level) {
  QLOBJ::qorDumpSelfInt(ev, level);
  qorIndentPrintf(level, "content type=%s/%s\n",
                  contentType_[0] ? contentType_[0]->c_str() : "(null)",
                  contentType_[1] ? contentType_[1]->c_str() : "(null)");
  for (int i = 0; i < NPH_FIELDS; ++i)
    if (fields_[i]) qorIndentPrintf(level, "field %d=%s\n", i, fields_[i]->c_str());
  for (int i = 0; i < NPH_LISTS; ++i)
    if (!lists_[i].empty()) qorIndentPrintf(level, "list %d: %zu items\n", i, lists_[i].size());
}

// ---------------------------------------------------------------- NOTE

void NOTE::qorUninit(Environment* ev) { NoteDeleteAllParts(ev); }

std::uint32_t NOTE::NoteAddPart(Environment*, NPDATA* part) {
  if (!part) return 87;
  parts_.push_back(part);
  return 0;
}

// Only unlinks the part: ownership goes back to the caller, who must free it. NoteDeleteAllParts
// is the call that frees.
std::uint32_t NOTE::NoteRemovePart(Environment*, NPDATA* part) {
  auto it = std::find(parts_.begin(), parts_.end(), part);
  if (it == parts_.end()) return 1;
  parts_.erase(it);
  return 0;
}

std::uint32_t NOTE::NoteDeleteAllParts(Environment* ev) {
  std::vector<NPDATA*> parts;
  parts.swap(parts_);
  for (NPDATA* p : parts) qorFree(p, ev);
  return 0;
}

QLOBJ* NOTE::ObjQueryFirstItem(Environment*) { return parts_.empty() ? nullptr : parts_.front(); }

QLOBJ* NOTE::ObjQueryNextItem(Environment*, QLOBJ* item) {
  auto it = std::find(parts_.begin(), parts_.end(), item);
  if (it == parts_.end() || ++it == parts_.end()) return nullptr;
  return *it;
}

namespace {

// The text of the first address of a list, as a new string, or null.
char* firstAddressText(const NPHEADER* h, Environment* ev, int list) {
  QLANY* item = h->NpHeaderQueryFirstListItem(ev, list);
  // Only the first item is looked at; if it isn't a QLADDR the result is null, even when an
  // address follows. The caller releases the text with free.
  if (!item || !qorObjIsA(item, QLADDRClass())) return nullptr;
  return static_cast<QLADDR*>(item)->AddrQueryText(ev);
}

}  // namespace

// Copies what the note knows into an INDEX entry and returns 1 for any other object. A missing
// subject or address, or a date that doesn't parse, leaves what the entry already holds rather
// than clearing it.
std::uint32_t NOTE::ObjUpdateIndexEntry(Environment* ev, QLOBJ* entry) {
  if (!entry || !qorObjIsA(entry, INDEXClass())) return 1;
  auto* e = static_cast<INDEX*>(entry);
  std::uint32_t kind;
  // The owner flag is tested first: FROM_OWNER with READ gives SENT, and FROM_OWNER with DRAFT
  // gives DRAFT. Without it, READ or ANSWERED alone is enough for READ, and a DRAFT flag by itself
  // still gives NEW.
  if (flags_ & NOTE_FLAG_FROM_OWNER)
    kind = (flags_ & NOTE_FLAG_DRAFT) ? INDEX_KIND_DRAFT : INDEX_KIND_SENT;
  else if (flags_ & (NOTE_FLAG_READ | NOTE_FLAG_ANSWERED))
    kind = INDEX_KIND_READ;
  else
    kind = INDEX_KIND_NEW;
  e->IndexSetKind(ev, kind);
  e->IndexSetAddressFlags(ev, flags_);
  e->IndexSetChildCount(ev, NoteQueryPartCount(ev));
  // A negative size is not passed on, so the entry keeps its own.
  if (size_ >= 0) e->IndexSetSize(ev, size_);
  for (auto [list, field] : {std::pair{NPH_LIST_SENDERS, INDEX_TEXT_SENDER},
                             std::pair{NPH_LIST_TO, INDEX_TEXT_RECIPIENTS}}) {
    if (char* text = firstAddressText(this, ev, list)) {
      e->IndexSetText(ev, field, text);
      std::free(text);
    }
  }
  if (const char* subject = NpHeaderQueryField(ev, NPH_FIELD_SUBJECT))
    e->IndexSetText(ev, INDEX_TEXT_SUBJECT, subject);
  DATETIME sent{};
  if (DateTimeFromRFC822(NpHeaderQueryField(ev, NPH_FIELD_DATE), &sent))
    e->IndexSetDate(ev, INDEX_DATE_SENT, &sent);
  return 0;
}

void NOTE::qorDumpSelfInt(Environment* ev, int level) {
  NPHEADER::qorDumpSelfInt(ev, level);
  qorIndentPrintf(level, "flags=%#x, parts=%zu\n", flags_, parts_.size());
  for (NPDATA* p : parts_) p->qorDumpSelf(ev, level + 2);
}

// ---------------------------------------------------------------- NPDATA

std::uint32_t NPDATA::NpDataSetData(Environment*, const void* data, std::uint32_t length) {
  if (!data || length == 0) {
    data_.clear();
    // Null data means no data at all, while a non-null pointer with length 0 means data that is
    // present but empty, stored as the lone zero byte.
    hasData_ = data != nullptr;
    if (hasData_) data_.push_back('\0');
    return 0;
  }
  const char* p = static_cast<const char*>(data);
  data_.assign(p, p + length);
  // The extra zero byte lets the data be used as a C string, which the file format needs for its
  // file name. It is not part of the content: three bytes "abc" make data_ four long.
  data_.push_back('\0');
  hasData_ = true;
  return 0;
}

namespace {

std::uint32_t writeCode(int err) {
  return replace_file::codeFromErrno(err, FILE_ERROR_WRITE_FAULT);
}

// Streams the file source into fd.
int copyInto(int fd, const char* source) {
  int in = sysio::open(source, O_RDONLY);
  if (in < 0) return errno;
  char buf[65536];
  for (;;) {
    ssize_t n = sysio::read(in, buf, sizeof buf);
    if (n < 0) {
      // errno is saved before the close, which may overwrite it.
      int e = errno;
      sysio::close(in);
      return e;
    }
    if (n == 0) break;
    if (sysio::write(fd, buf, static_cast<std::size_t>(n)) < 0) {
      int e = errno;
      sysio::close(in);
      return e;
    }
  }
  sysio::close(in);
  return 0;
}

}  // namespace

// In the memory format the data is the content to write; in the file format it is the name of a
// file to copy. Content goes to the writer first and takes the target name only at the commit, so
// a failed write leaves an existing target as it was.
std::uint32_t NPDATA::NpDataSaveToFile(Environment*, const char* path, std::uint32_t mode) {
  if (!path || !*path || (mode != NPDATA_SAVE_CREATE && mode != NPDATA_SAVE_REPLACE)) return 87;
  // The size counts the trailing zero, so less than 2 means an empty file name.
  if (format_ == NPDATA_FORMAT_FILE && (!hasData_ || data_.size() < 2)) return 87;
  if (format_ != NPDATA_FORMAT_FILE && format_ != NPDATA_FORMAT_MEMORY) return 87;
  replace_file::Writer out;
  if (int e = out.create(path)) {
    // No source has been opened yet, so ENOENT here concerns the target's directory. After the
    // copy below, in the file format, it is reported as a missing source file instead.
    std::uint32_t rc = e == ENOENT ? FILE_ERROR_PATH_NOT_FOUND : writeCode(e);
    MS_LOG("NPDATA", 5, "NpDataSaveToFile: can't create a file beside %s, rc=%u", path, rc);
    return rc;
  }
  int err = 0;
  if (format_ == NPDATA_FORMAT_MEMORY) {
    // Leaves out the trailing zero. Without data the vector may be empty, and subtracting 1 from
    // size 0 would wrap to a huge length.
    std::size_t n = hasData_ ? data_.size() - 1 : 0;
    err = out.write(data_.data(), n);
  } else {
    err = copyInto(out.fd(), data_.data());
  }
  if (err) {
    out.discard();
    std::uint32_t rc =
        format_ == NPDATA_FORMAT_FILE && err == ENOENT ? FILE_ERROR_FILE_NOT_FOUND : writeCode(err);
    MS_LOG("NPDATA", 5, "NpDataSaveToFile: can't write %s, rc=%u (%s)", path, rc,
           std::strerror(err));
    return rc;
  }
  // Create only: the finished file is linked under the name, which fails
  // when the name is taken.
  err = mode == NPDATA_SAVE_REPLACE ? out.commit() : out.commitNoReplace();
  if (err) {
    std::uint32_t rc = writeCode(err);
    // A taken name is an ordinary outcome of create mode, so it is returned to the caller but not
    // logged.
    if (err != EEXIST)
      MS_LOG("NPDATA", 5, "NpDataSaveToFile: can't write %s, rc=%u (%s)", path, rc,
             std::strerror(err));
    return rc;
  }
  return 0;
}

void NPDATA::qorDumpSelfInt(Environment* ev, int level) {
  NPHEADER::qorDumpSelfInt(ev, level);
  if (format_ == NPDATA_FORMAT_FILE && hasData_)
    qorIndentPrintf(level, "format=1, file=%s\n", data_.data());
  else
    qorIndentPrintf(level, "format=%u, %u bytes\n", format_, NpDataQueryDataLength(ev));
}
