// Envelopes read back into notes and parts, and single header values into
// header data objects.
#include <fcntl.h>

#include <strings.h>
#include <cstdlib>
#include <cstring>

#include "internal/base/path.h"
#include "internal/base/sysio.h"
#include "internal/mime/burst.h"
#include "internal/mime/letter.h"
#include "internal/mime/mime_state.h"
#include "mailstor/base/addr.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/mime/mime.h"
#include "mailstor/server/sobjects.h"

namespace mime {

namespace {

// Visible only inside namespace mime; the calls after that namespace ends write the module name
// out in their log lines.
constexpr const char* kModule = "MIME";

// Null for a null obj and for an object of another class alike, so one test in the callers covers
// both and they return 1.
NPHEADER* header_data(QLOBJ* obj) {
  return obj && qorObjIsA(obj, NPHEADERClass()) ? static_cast<NPHEADER*>(obj) : nullptr;
}

// An empty value goes in as null, so a part section without, say, a Content-ID is not given an
// empty string as its value.
void set_field(Environment* ev, NPHEADER* h, int n, const std::string& value) {
  h->NpHeaderSetField(ev, n, value.empty() ? nullptr : value.c_str());
}

// Appends only: it does not empty the list, and relies on the NpHeaderClear at the start of
// NoteFillHeader to keep a second parse from adding the addresses again.
void add_addresses(Environment* ev, NPHEADER* h, int list, const std::vector<MailAddress>& addrs) {
  for (const MailAddress& a : addrs) {
    QLADDR* addr = qorNew<QLADDR>(QLADDRClass(), ev);
    if (!addr) return;
    addr->AddrSetText(ev, a.text.c_str());
    if (!a.addrSpec.empty()) addr->AddrSetAddress(ev, a.addrSpec.c_str());
    if (!a.name.empty()) addr->AddrSetDisplayName(ev, a.name.c_str());
    // A nonzero result means the list did not take the address, so it is still ours to free; once
    // added it must not be freed here.
    if (h->NpHeaderAddListItem(ev, list, addr) != 0) qorFree(addr, ev);
  }
}

// The part's section data into a header data object.
void fill_part_header(Environment* ev, NPHEADER* h, const EnvelopePart& part) {
  h->NpHeaderSetContentType(ev, NPH_CONTENT_TYPE, part.type.empty() ? nullptr : part.type.c_str());
  h->NpHeaderSetContentType(ev, NPH_CONTENT_SUBTYPE,
                            part.subtype.empty() ? nullptr : part.subtype.c_str());
  HeaderDataSetParams(ev, h, part.params);
  set_field(ev, h, NPH_FIELD_CONTENT_ID, part.contentId);
  set_field(ev, h, NPH_FIELD_CONTENT_DESCRIPTION, part.description);
  set_field(ev, h, NPH_FIELD_ENCODING, part.encoding);
}

}  // namespace

NOTE* NoteFromObject(QLOBJ* obj) {
  return obj && qorObjIsA(obj, NOTEClass()) ? static_cast<NOTE*>(obj) : nullptr;
}

// The list is emptied first, so the parameters are replaced and do not pile up when the same
// object is filled again. A pair the list refuses is freed here, as in add_addresses.
void HeaderDataSetParams(Environment* ev, NPHEADER* obj, const std::vector<Param>& params) {
  obj->NpHeaderClearList(ev, NPH_LIST_PARAMETERS);
  for (const Param& p : params) {
    AVPSTR* pair = AVPSTRClass()->M_AvpStrCreate(ev, p.first.c_str(), p.second.c_str());
    if (pair && obj->NpHeaderAddListItem(ev, NPH_LIST_PARAMETERS, pair) != 0) qorFree(pair, ev);
  }
}

// Both NoteFillHeader and NoteFieldValue go by this table, so a field added here reaches both.
// Content-Type is not in it because its value is split into type, subtype and parameters, which
// NoteFillHeader does separately. The table is built at the first call and lives as long as the
// program, so the reference may be kept.
const std::vector<FieldRule>& NoteFieldRules() {
  static const std::vector<FieldRule> rules = {
      {NPH_FIELD_DATE, "Date", FieldKind::Raw},
      {NPH_FIELD_SUBJECT, "Subject", FieldKind::Text},
      {NPH_FIELD_MESSAGE_ID, "Message-ID", FieldKind::Raw},
      {NPH_FIELD_MIME_VERSION, "MIME-Version", FieldKind::Raw},
      {NPH_FIELD_IN_REPLY_TO, "In-Reply-To", FieldKind::Raw},
      {NPH_FIELD_REFERENCES, "References", FieldKind::Raw},
      {NPH_FIELD_FROM, "From", FieldKind::Addresses},
      {NPH_FIELD_TO, "To", FieldKind::Addresses},
      {NPH_FIELD_CC, "Cc", FieldKind::Addresses},
      {NPH_FIELD_REPLY_TO, "Reply-To", FieldKind::Addresses},
      {NPH_FIELD_SENDER, "Sender", FieldKind::Addresses},
      {NPH_FIELD_BCC, "Bcc", FieldKind::Addresses},
      {NPH_FIELD_CONTENT_ID, "Content-ID", FieldKind::Raw},
      {NPH_FIELD_CONTENT_DESCRIPTION, "Content-Description", FieldKind::Text},
      {NPH_FIELD_CONTENT_DISPOSITION, "Content-Disposition", FieldKind::Raw},
      {NPH_FIELD_ENCODING, "Content-Transfer-Encoding", FieldKind::Raw},
  };
  return rules;
}

namespace {

// The value of a field the summary has decoded already, or null.
const std::string* summary_value(const FieldRule& rule, const HeaderSummary& s) {
  // A field without a case here is decoded from its raw text by field_value. That holds for the
  // Raw fields and also for Content-Description, which is Text but is not taken from the summary.
  switch (rule.field) {
    case NPH_FIELD_SUBJECT:
      return &s.subject;
    case NPH_FIELD_FROM:
      return &s.fromText;
    case NPH_FIELD_TO:
      return &s.toText;
    case NPH_FIELD_CC:
      return &s.ccText;
    case NPH_FIELD_BCC:
      return &s.bccText;
    case NPH_FIELD_REPLY_TO:
      return &s.replyToText;
    case NPH_FIELD_SENDER:
      return &s.senderText;
    default:
      return nullptr;
  }
}

// The result tells whether the note should have the field at all: an empty "Cc:" gives false, an
// empty "Subject:" gives true with "" as the value.
bool field_value(const FieldRule& rule, const HeaderField& f, const HeaderSummary* summary,
                 std::string* value) {
  if (const std::string* known = summary ? summary_value(rule, *summary) : nullptr) {
    *value = *known;
  } else {
    switch (rule.kind) {
      case FieldKind::Raw:
        *value = HeaderUnfold(f.raw);
        break;
      case FieldKind::Text:
        *value = HeaderDecodeText(f.raw);
        break;
      case FieldKind::Addresses:
        *value = HeaderAddressListText(f.raw);
        break;
    }
  }
  // An empty subject is still a subject; other empty fields are none.
  return rule.field == NPH_FIELD_SUBJECT || !value->empty();
}

}  // namespace

// Without a summary at hand each value is decoded from the raw field, which spares the caller from
// summarising a whole header for one value.
bool NoteFieldValue(const FieldRule& rule, const std::vector<HeaderField>& fields,
                    std::string* value) {
  const HeaderField* f = HeaderFind(fields, rule.name);
  return f && field_value(rule, *f, nullptr, value);
}

// Whether a field is present is decided by fields, but the text of the subject and the address
// fields comes from s. The two must therefore belong to the same header, or the note mixes two
// letters.
void NoteFillHeader(Environment* ev, NOTE* note, const std::vector<HeaderField>& fields,
                    const HeaderSummary& s) {
  note->NpHeaderClear(ev);
  for (const FieldRule& rule : NoteFieldRules()) {
    // The lookup is needed even where the summary has the text: an empty string there can't tell a
    // missing subject from an empty one.
    const HeaderField* f = HeaderFind(fields, rule.name);
    std::string v;
    if (f && field_value(rule, *f, &s, &v)) note->NpHeaderSetField(ev, rule.field, v.c_str());
  }
  // Without this field nothing is set here, and type, subtype and parameters stay as NpHeaderClear
  // left them.
  if (const HeaderField* f = HeaderFind(fields, "Content-Type")) {
    std::string type, subtype;
    std::vector<Param> params;
    EnvelopeParseContentType(HeaderUnfold(f->raw), &type, &subtype, &params);
    note->NpHeaderSetContentType(ev, NPH_CONTENT_TYPE, type.empty() ? nullptr : type.c_str());
    note->NpHeaderSetContentType(ev, NPH_CONTENT_SUBTYPE,
                                 subtype.empty() ? nullptr : subtype.c_str());
    HeaderDataSetParams(ev, note, params);
  }
  // The fields set above hold each address list as one display text; these lists hold the same
  // header's addresses one by one.
  add_addresses(ev, note, NPH_LIST_SENDERS, s.senders);
  add_addresses(ev, note, NPH_LIST_TO, s.to);
  add_addresses(ev, note, NPH_LIST_CC, s.cc);
  add_addresses(ev, note, NPH_LIST_BCC, s.bcc);
  add_addresses(ev, note, NPH_LIST_REPLY_TO, s.replyTo);
  note->NoteSetFlags(ev, s.flags);
}

// Works from the envelope alone and opens no part file: each part gets the path of its file, not
// the content.
void NoteFillParts(Environment* ev, NOTE* note, const Envelope& env, const std::string& dir) {
  note->NoteDeleteAllParts(ev);
  StoreHandle* handle = note->ObjQueryHandle(ev);
  for (const EnvelopePart& p : env.parts) {
    SNPDATA* part = qorNew<SNPDATA>(SNPDATAClass(), ev);
    if (!part) {
      MS_LOG(kModule, 5, "MIMENOTEParse: can't create a part object");
      return;
    }
    fill_part_header(ev, part, p);
    // A part's filename is relative to the envelope's directory: for /mail/12.ENV with dir
    // "/mail", "12/1.txt" becomes "/mail/12/1.txt". With an empty dir the name stands alone, since
    // a leading slash would make it an absolute path.
    std::string path = dir.empty() ? p.filename : dir + "/" + p.filename;
    part->ObjSetName(ev, path.c_str());
    part->ObjSetFileName(ev, p.filename.c_str());
    // The data is the path itself with its closing zero, hence the + 1: "/mail/12/1.txt" has 14
    // characters and is passed as 15 bytes. The format set next marks it as a file name.
    part->NpDataSetData(ev, path.c_str(), static_cast<std::uint32_t>(path.size() + 1));
    part->NpDataSetFormat(ev, NPDATA_FORMAT_FILE);
    part->ObjSetParent(ev, note);
    part->ObjSetParentHandle(ev, handle);
    part->ObjSetSession(ev, note->ObjQuerySession(ev));
    // As with the addresses, a part the note did not take is freed here.
    if (note->NoteAddPart(ev, part) != 0) qorFree(part, ev);
  }
}

}  // namespace mime

// Returns 0 only when physName could be read as an envelope. A raw letter still fills the note's
// header but returns 1, and this call does not mark the note as parsed.
std::uint32_t MIMENOTEParse(QLOBJ* obj, const char* physName, int) {
  NOTE* note = mime::NoteFromObject(obj);
  if (!note || !physName || !*physName) return 1;
  Environment ev;
  mime::Envelope env;
  std::string why;
  if (mime::EnvelopeRead(physName, &env, &why)) {
    mime::NoteFillHeader(&ev, note, env.header, mime::HeaderSummarize(env.header, true));
    mime::NoteFillParts(&ev, note, env, pathname::DirectoryOf(physName));
    // The size counts the envelope file itself on top of what EnvelopeDiskSize finds for the
    // envelope in its directory.
    note->NoteSetSize(&ev, mime::EnvelopeDiskSize(env, pathname::DirectoryOf(physName)) +
                               mime::LetterFileSize(physName));
    note->ObjSetParsed(&ev, 1);
    return 0;
  }
  // A raw letter not burst yet: its header at least, no parts.
  int fd = sysio::open(physName, O_RDONLY);
  mime::HeaderScan scan;
  std::string why2;
  // A file that has the envelope marker but failed EnvelopeRead is kept out by the last test. It
  // goes to the else branch, which logs the reason from EnvelopeRead and leaves the note as it
  // was.
  if (fd >= 0 && mime::HeaderScanFile(fd, mime::LimitsQuery().maxHeaderBytes, &scan, &why2) &&
      !scan.envelope) {
    mime::NoteFillHeader(&ev, note, scan.fields, mime::HeaderSummarize(scan.fields, false));
    // Parts from an earlier parse would not belong to the header just filled in.
    note->NoteDeleteAllParts(&ev);
    MS_LOG("MIME", 4, "MIMENOTEParse: %s is not burst; only its header was read", physName);
  } else {
    MS_LOG("MIME", 4, "MIMENOTEParse: can't read the note %s (%s)", physName, why.c_str());
  }
  if (fd >= 0) sysio::close(fd);
  return 1;
}

// Reads the envelope again on each call, finds the section whose file is the one obj stands for,
// and copies that section's data into obj. Returns 1 when no section matches.
std::uint32_t MIMEParseNotePart(StoreHandle* noteHandle, QLOBJ* obj) {
  NPHEADER* h = mime::header_data(obj);
  if (!noteHandle || !h) return 1;
  Environment ev;
  const char* envName = noteHandle->StoreHandleQueryName(&ev);
  if (!envName || !*envName) return 1;
  mime::Envelope env;
  std::string why;
  if (!mime::EnvelopeRead(envName, &env, &why)) {
    MS_LOG("MIME", 4, "MIMEParseNotePart: can't read the note %s (%s)", envName, why.c_str());
    return 1;
  }
  std::string dir = pathname::DirectoryOf(envName);
  auto join = [&](const std::string& f) { return pathname::Join(dir, f); };
  // Which part: the handle's physical name, else the object's own filename
  // parameter or name.
  std::string target;
  if (StoreHandle* ph = obj->ObjQueryHandle(&ev))
    if (const char* n = ph->StoreHandleQueryName(&ev)) target = n;
  // The parameter is resolved against the envelope's directory; a name that EnvelopeCheckFileName
  // refuses leaves target empty, so the object's name is tried next.
  if (target.empty())
    if (AVPSTR* f = h->NpHeaderQueryParameter(&ev, "filename"))
      if (const char* v = f->AvpStrQueryValue(&ev)) {
        std::string rel;
        if (mime::EnvelopeCheckFileName(v, dir, &rel)) target = join(rel);
      }
  // Taken without joining, because NoteFillParts names a part object by its full path.
  if (target.empty())
    if (const char* n = obj->ObjQueryName(&ev)) target = n;
  for (const mime::EnvelopePart& p : env.parts) {
    if (target.empty() || !FileQueryEqualNames(join(p.filename).c_str(), target.c_str())) continue;
    // This replaces the parameters too, including the filename one read above; target is a copy
    // and does not depend on it.
    mime::fill_part_header(&ev, h, p);
    return 0;
  }
  return 1;
}

std::uint32_t MimeParseContentType(MIME*, QLOBJ* obj, const char* value, std::uint32_t,
                                   std::uint32_t) {
  NPHEADER* h = mime::header_data(obj);
  if (!h || !value) return 1;
  Environment ev;
  std::string type, subtype;
  std::vector<mime::Param> params;
  mime::EnvelopeParseContentType(value, &type, &subtype, &params);
  h->NpHeaderSetContentType(&ev, NPH_CONTENT_TYPE, type.empty() ? nullptr : type.c_str());
  h->NpHeaderSetContentType(&ev, NPH_CONTENT_SUBTYPE, subtype.empty() ? nullptr : subtype.c_str());
  mime::HeaderDataSetParams(&ev, h, params);
  return 0;
}

namespace {

// An empty value clears the field and still counts as success; only a wrong object or a null value
// returns 1.
std::uint32_t set_value_field(QLOBJ* obj, int field, const char* value, bool lowerCase) {
  NPHEADER* h = mime::header_data(obj);
  if (!h || !value) return 1;
  Environment ev;
  std::string v = mime::HeaderUnfold(value);
  // Only A to Z are changed, whatever the locale, and other bytes stay: "Base64" becomes "base64".
  if (lowerCase)
    for (char& c : v)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  h->NpHeaderSetField(&ev, field, v.empty() ? nullptr : v.c_str());
  return 0;
}

}  // namespace

std::uint32_t MimeParseContentId(MIME*, QLOBJ* obj, const char* value) {
  return set_value_field(obj, NPH_FIELD_CONTENT_ID, value, false);
}

std::uint32_t MimeParseContentDescription(MIME*, QLOBJ* obj, const char* value) {
  return set_value_field(obj, NPH_FIELD_CONTENT_DESCRIPTION, value, false);
}

// Encoding names don't depend on case, so they are stored in lower case; an ID or a description
// keeps its letters as written.
std::uint32_t MimeParseContentTransferEncoding(MIME*, QLOBJ* obj, const char* value) {
  return set_value_field(obj, NPH_FIELD_ENCODING, value, true);
}
