// INDEX: a folder index entry, and the payload of its records.
//
// Payload, version 2 (little-endian): kind, child count, kind count, address
// flags (32 bits each); a 16-bit mask of the date fields present, then each
// present date (hours, minutes, seconds, hundredths, day, month: 8 bits;
// year: 16; time zone: signed 16; weekday: 8; one zero byte); a 16-bit mask
// of the text fields present, then each present text (32-bit length, bytes);
// the file name and the name (32-bit length or 0xFFFFFFFF for none, bytes).
// Version 3 adds the child's size on disk after the name (64 bits; all ones
// for none). Version 1 lacks the kind count, the address flags and the size.
#include "mailstor/base/index.h"

#include <algorithm>
#include <cstring>

#include "internal/base/byte_order.h"
#include "internal/base/guard.h"
#include "internal/base/index_record.h"
#include "mailstor/base/log.h"

namespace {

constexpr std::uint32_t kNoString = 0xFFFFFFFFu;
constexpr std::uint64_t kNoSize = ~std::uint64_t{0};

void putString(std::string& out, const char* s, std::size_t n) {
  if (!s) {
    byte_order::put32(out, kNoString);
    return;
  }
  byte_order::put32(out, static_cast<std::uint32_t>(n));
  out.append(s, n);
}

// Length of text cut to at most max bytes without splitting a UTF-8 sequence.
std::size_t cutLength(const std::string& text, std::size_t max) {
  if (text.size() <= max) return text.size();
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// A string field as a view of the payload; *present tells none from
// empty. False when the payload ends inside it.
bool getView(byte_order::Reader& r, std::string_view* out, bool* present) {
  std::uint32_t n = r.u32();
  if (!r.ok()) return false;
  if (n == kNoString) {
    *present = false;
    return true;
  }
  *present = true;
  return r.view(out, n);
}

// The fields of a record's payload, read and checked but not yet given to an
// entry; its strings are views of the payload.
struct DecodedRecord {
  std::uint32_t kind = 0;
  std::uint32_t childCount = 0;
  std::uint32_t kindCount = 0;
  std::uint32_t addressFlags = 0;
  std::array<std::optional<DATETIME>, INDEX_DATE_FIELDS> dates{};
  std::array<std::string_view, INDEX_TEXT_FIELDS> texts{};
  std::array<bool, INDEX_TEXT_FIELDS> hasText{};
  std::string_view fileName, name;
  bool hasFileName = false, hasName = false;
  std::int64_t size = -1;
  std::string withoutNul;  // only for a file name that holds a NUL
};

// The date fields the mask names, in field order.
void readDates(byte_order::Reader& r, DecodedRecord* d) {
  std::uint16_t mask = r.u16();
  for (int i = 0; i < INDEX_DATE_FIELDS && r.ok(); ++i) {
    if (!(mask & (1u << i))) continue;
    DATETIME t{};
    t.hours = r.u8();
    t.minutes = r.u8();
    t.seconds = r.u8();
    t.hundredths = r.u8();
    t.day = r.u8();
    t.month = r.u8();
    t.year = r.u16();
    t.timezone = static_cast<std::int16_t>(r.u16());
    t.weekday = r.u8();
    r.u8();
    d->dates[i] = t;
  }
}

// Every field of a payload of that version; false when it does not parse
// or leaves bytes over.
bool readPayload(std::uint16_t version, std::string_view payload, DecodedRecord* d) {
  byte_order::Reader r(payload.data(), payload.size());
  d->kind = r.u32();
  d->childCount = r.u32();
  if (version >= 2) {
    d->kindCount = r.u32();
    d->addressFlags = r.u32();
  }
  readDates(r, d);
  const std::uint16_t textMask = r.u16();
  for (int i = 0; i < INDEX_TEXT_FIELDS && r.ok(); ++i)
    if ((textMask & (1u << i)) && !getView(r, &d->texts[i], &d->hasText[i])) break;
  if (r.ok()) getView(r, &d->fileName, &d->hasFileName);
  if (r.ok()) getView(r, &d->name, &d->hasName);
  if (version >= 3 && r.ok()) {
    std::uint64_t s = r.u64();
    // A size beyond what a signed 64-bit count holds is no size.
    d->size = s > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(s);
  }
  return r.ok() && r.left() == 0;
}

// Entries hand their file names out as C strings, which a NUL would cut
// short into another, harmless-looking name. Each NUL of the file name
// becomes a '/', so the name is never taken for a single component: every
// caller that joins it to a folder's path refuses it like any other unsafe
// name. The name ends at its first NUL.
void makeNamesSafe(DecodedRecord* d) {
  if (d->hasFileName && d->fileName.find('\0') != std::string_view::npos) {
    MS_LOG("INDEX", 4, "IndexReadFromPipe: index entry file name with a NUL byte; refused");
    d->withoutNul.assign(d->fileName);
    std::replace(d->withoutNul.begin(), d->withoutNul.end(), '\0', '/');
    d->fileName = d->withoutNul;
  }
  if (d->hasName) d->name = d->name.substr(0, d->name.find('\0'));
}
}  // namespace

QOR_DEFINE_CLASS(M_INDEX, QorClass, &M_QLANYNewClass, nullptr,
                 qorDescribe<M_INDEX>("M_INDEX", "M_QLANY", {"M_IndexCreate"}, false, false))
QOR_DEFINE_CLASS(
    INDEX, M_INDEX, &QLOBJNewClass, &M_INDEXNewClass,
    qorDescribe<INDEX>("INDEX", "QLOBJ",
                       {"IndexQueryKind",         "IndexSetKind",         "IndexQueryChildCount",
                        "IndexSetChildCount",     "IndexQueryKindCount",  "IndexSetKindCount",
                        "IndexQueryAddressFlags", "IndexSetAddressFlags", "IndexQueryDate",
                        "IndexSetDate",           "IndexQueryText",       "IndexSetText",
                        "IndexQueryFileName",     "IndexSetFileName",     "IndexClear",
                        "IndexCopyFields",        "IndexReadFromPipe",    "IndexWriteToPipe",
                        "IndexQuerySize",         "IndexSetSize"},
                       false, false))

INDEX* M_INDEX::M_IndexCreate(Environment* ev) try { return qorNew<INDEX>(this, ev); }
MAILSTOR_CATCH_AT_EDGE("INDEX", "M_IndexCreate", return nullptr)

std::uint32_t INDEX::IndexClear(Environment* ev) try {
  kind_ = childCount_ = kindCount_ = addressFlags_ = 0;
  size_ = -1;
  for (auto& d : dates_) d.reset();
  for (auto& t : texts_) t.reset();
  ObjSetFileName(ev, nullptr);
  ObjSetName(ev, nullptr);
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("INDEX", "IndexClear", return 1)

std::uint32_t INDEX::IndexCopyFields(Environment* ev, const INDEX* from) try {
  if (!from) return 87;
  if (from == this) return 0;
  kind_ = from->kind_;
  childCount_ = from->childCount_;
  kindCount_ = from->kindCount_;
  addressFlags_ = from->addressFlags_;
  size_ = from->size_;
  dates_ = from->dates_;
  texts_ = from->texts_;
  ObjSetFileName(ev, from->ObjQueryFileName(ev));
  ObjSetName(ev, from->ObjQueryName(ev));
  return 0;
}
MAILSTOR_CATCH_AT_EDGE("INDEX", "IndexCopyFields", return 1)

std::uint32_t IndexRecordCodec::encode(const INDEX& e, std::uint16_t version, std::string* out) {
  if (version != INDEX_RECORD_VERSION && version != INDEX_RECORD_VERSION_NOSIZE &&
      version != INDEX_RECORD_VERSION_OLD)
    return 87;
  Environment ev;
  const char* fileName = e.ObjQueryFileName(&ev);
  const char* name = e.ObjQueryName(&ev);
  std::size_t fileNameLen = fileName ? std::strlen(fileName) : 0;
  std::size_t nameLen = name ? std::strlen(name) : 0;
  if (fileNameLen > INDEX_MAX_NAME || nameLen > INDEX_MAX_NAME) return 206;
  std::string& p = *out;
  p.clear();
  byte_order::put32(p, e.kind_);
  byte_order::put32(p, e.childCount_);
  if (version >= 2) {
    byte_order::put32(p, e.kindCount_);
    byte_order::put32(p, e.addressFlags_);
  }
  std::uint16_t mask = 0;
  for (int i = 0; i < INDEX_DATE_FIELDS; ++i)
    if (e.dates_[i]) mask |= static_cast<std::uint16_t>(1u << i);
  byte_order::put16(p, mask);
  for (int i = 0; i < INDEX_DATE_FIELDS; ++i) {
    if (!e.dates_[i]) continue;
    const DATETIME& d = *e.dates_[i];
    for (std::uint8_t b : {d.hours, d.minutes, d.seconds, d.hundredths, d.day, d.month})
      p += static_cast<char>(b);
    byte_order::put16(p, d.year);
    byte_order::put16(p, static_cast<std::uint16_t>(d.timezone));
    p += static_cast<char>(d.weekday);
    p += '\0';
  }
  mask = 0;
  for (int i = 0; i < INDEX_TEXT_FIELDS; ++i)
    if (e.texts_[i]) mask |= static_cast<std::uint16_t>(1u << i);
  byte_order::put16(p, mask);
  for (int i = 0; i < INDEX_TEXT_FIELDS; ++i) {
    if (!e.texts_[i]) continue;
    const std::string& t = *e.texts_[i];
    std::size_t n = cutLength(t, INDEX_MAX_TEXT);
    if (n < t.size())
      MS_LOG("INDEX", 4, "IndexWriteToPipe: text field %d of entry %s cut from %zu to %zu bytes", i,
             fileName ? fileName : "(null)", t.size(), n);
    putString(p, t.data(), n);
  }
  putString(p, fileName, fileNameLen);
  putString(p, name, nameLen);
  if (version >= 3)
    byte_order::put64(p, e.size_ < 0 ? kNoSize : static_cast<std::uint64_t>(e.size_));
  return 0;
}

std::uint32_t IndexRecordCodec::decode(INDEX& e, std::uint16_t version, std::string_view payload) {
  // The whole payload is checked first, its strings taken as views of it;
  // only then does the entry change, its strings keeping their room, so that
  // an entry read again and again allocates nothing.
  DecodedRecord d;
  if (!readPayload(version, payload, &d)) return INDEX_RC_DAMAGED;
  makeNamesSafe(&d);
  e.kind_ = d.kind;
  e.childCount_ = d.childCount;
  e.kindCount_ = d.kindCount;
  e.addressFlags_ = d.addressFlags;
  e.size_ = d.size;
  e.dates_ = d.dates;
  for (int i = 0; i < INDEX_TEXT_FIELDS; ++i) {
    std::optional<std::string>& t = e.texts_[i];
    if (!d.hasText[i])
      t.reset();
    else if (t)
      t->assign(d.texts[i].data(), d.texts[i].size());
    else
      t.emplace(d.texts[i]);
  }
  e.objAssignNames(d.hasFileName ? &d.fileName : nullptr, d.hasName ? &d.name : nullptr);
  return 0;
}

std::uint32_t INDEX::IndexReadFromPipe(Environment* ev, PIPE* pipe) try {
  if (!pipe) return INDEX_RC_NOTOPEN;
  std::uint16_t version = 0;
  // One buffer per thread for the record in hand: a listing reads its
  // records without an allocation for each.
  thread_local std::string payload;
  std::uint32_t rc = pipe->PipeReadRecord(ev, &version, &payload);
  if (rc) return rc;
  if (version != INDEX_RECORD_VERSION && version != INDEX_RECORD_VERSION_NOSIZE &&
      version != INDEX_RECORD_VERSION_OLD) {
    MS_LOG("INDEX", 4, "IndexReadFromPipe: index record of version %u can't be read by this build",
           version);
    return INDEX_RC_NEWVERSION;
  }
  rc = IndexRecordCodec::decode(*this, version, payload);
  if (rc) {
    MS_LOG("INDEX", 4, "IndexReadFromPipe: index record of version %u does not parse; reading ends",
           version);
    return rc;
  }
  return version == INDEX_RECORD_VERSION_OLD ? INDEX_RC_OLDVERSION : INDEX_RC_OK;
}
MAILSTOR_CATCH_AT_EDGE("INDEX", "IndexReadFromPipe", return 1)

std::uint32_t IndexWriteRecordVersion(Environment* ev, INDEX* entry, PIPE* pipe,
                                      std::uint16_t version) {
  if (!entry || !pipe) return INDEX_RC_NOTOPEN;
  std::string payload;
  std::uint32_t rc = IndexRecordCodec::encode(*entry, version, &payload);
  if (rc) {
    const char* fileName = entry->ObjQueryFileName(ev);
    MS_LOG("INDEX", 5, "IndexWriteToPipe: entry %.80s not written, rc=%u",
           fileName ? fileName : "(null)", rc);
    return rc;
  }
  return pipe->PipeWriteRecord(ev, version, payload.data(),
                               static_cast<std::uint32_t>(payload.size()));
}

std::uint32_t INDEX::IndexWriteToPipe(Environment* ev, PIPE* pipe) try {
  return IndexWriteRecordVersion(ev, this, pipe, INDEX_RECORD_VERSION);
}
MAILSTOR_CATCH_AT_EDGE("INDEX", "IndexWriteToPipe", return 1)

void INDEX::qorDumpSelfInt(Environment* ev, int level) try {
  QLOBJ::qorDumpSelfInt(ev, level);
  const char* fileName = ObjQueryFileName(ev);
  const char* name = ObjQueryName(ev);
  qorIndentPrintf(level, "kind=%#010x, children=%u, kind count=%u, address flags=%#x\n", kind_,
                  childCount_, kindCount_, addressFlags_);
  qorIndentPrintf(level, "file name=%s, name=%s\n", fileName ? fileName : "(null)",
                  name ? name : "(null)");
  for (int i = 0; i < INDEX_DATE_FIELDS; ++i)
    if (dates_[i])
      qorIndentPrintf(level, "date %d=%04u-%02u-%02u %02u:%02u:%02u.%02u\n", i, dates_[i]->year,
                      dates_[i]->month, dates_[i]->day, dates_[i]->hours, dates_[i]->minutes,
                      dates_[i]->seconds, dates_[i]->hundredths);
  for (int i = 0; i < INDEX_TEXT_FIELDS; ++i)
    if (texts_[i]) qorIndentPrintf(level, "text %d=%s\n", i, texts_[i]->c_str());
  if (size_ >= 0) qorIndentPrintf(level, "size=%lld\n", static_cast<long long>(size_));
}
MAILSTOR_CATCH_AT_EDGE("INDEX", "qorDumpSelfInt", return )
