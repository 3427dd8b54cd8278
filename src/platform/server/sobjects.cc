// SFOLDER, SNOTE, SNPDATA, and the part header block of an envelope
// (M_SNoteWritePartHeaders).
//
// The envelope's readers take its lines in pieces of 255 characters, treat
// every line that starts with "--" as a boundary, end a part's header lines
// at the first blank line, and find the part file as the text after the
// first "filename=" of the Content-Type line up to a blank or a semicolon.
// The block written here is made so that those rules read back exactly what
// was meant: filename comes first and plain, no value carries a line break,
// and no line is longer than one piece.
#include "mailstor/server/sobjects.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "internal/base/path.h"
#include "mailstor/base/avp.h"
#include "mailstor/base/log.h"

QOR_DEFINE_CLASS(SFOLDER, QorClass, &FOLDERNewClass, nullptr,
                 qorDescribe<SFOLDER>("SFOLDER", "FOLDER", {}, false, false))
QOR_DEFINE_CLASS(SNPDATA, QorClass, &NPDATANewClass, nullptr,
                 qorDescribe<SNPDATA>("SNPDATA", "NPDATA", {}, false, false))
QOR_DEFINE_CLASS(M_SNOTE, QorClass, &M_QLANYNewClass, nullptr,
                 qorDescribe<M_SNOTE>("M_SNOTE", "M_QLANY", {"M_SNoteWritePartHeaders"}, false,
                                      false))
QOR_DEFINE_CLASS(SNOTE, M_SNOTE, &NOTENewClass, &M_SNOTENewClass,
                 qorDescribe<SNOTE>("SNOTE", "NOTE", {}, false, false))

namespace {

bool is_tspecial(unsigned char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool is_token_char(unsigned char c) { return c > 0x20 && c < 0x7F && !is_tspecial(c); }

// The token characters of text (a content type, subtype, parameter name or
// encoding); anything else is dropped.
std::string token_of(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p)
    if (is_token_char(static_cast<unsigned char>(*p))) out.push_back(*p);
  return out;
}

// A header value on one line: control characters become blanks, and runs of
// blanks at both ends go.
std::string one_line(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    out.push_back(c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c));
  }
  std::string::size_type b = out.find_first_not_of(' ');
  if (b == std::string::npos) return std::string();
  std::string::size_type e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

// A parameter value: as it is when it is a token, else a quoted string.
std::string param_value(const char* text) {
  std::string v = one_line(text);
  bool token = !v.empty();
  for (unsigned char c : v)
    if (!is_token_char(c)) token = false;
  if (token) return v;
  std::string q = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') q.push_back('\\');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

// A file name that the envelope rules read back unchanged.
bool plain_file_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (c <= 0x20 || c == 0x7F || c == ';' || c == '"' || c == '\'') return false;
  return true;
}

const char* name_of(Environment* ev, StoreHandle* h) {
  const char* n = h ? h->StoreHandleQueryName(ev) : nullptr;
  return n && *n ? n : nullptr;
}

// The part file relative to the envelope's directory, or empty.
std::string part_file_name(Environment* ev, NPDATA* part) {
  StoreHandle* h = part->ObjQueryHandle(ev);
  StoreHandle* note = h ? h->StoreHandleQueryParent(ev) : nullptr;
  if (!name_of(ev, note)) note = part->ObjQueryParentHandle(ev);
  const char* noteName = name_of(ev, note);
  std::string envDir = noteName ? pathname::DirectoryOf(noteName) : std::string();

  std::string path;
  if (const char* n = name_of(ev, h)) {
    path = n;
  } else if (AVPSTR* p = part->NpHeaderQueryParameter(ev, "filename")) {
    const char* v = p->AvpStrQueryValue(ev);
    path = v ? v : "";
  }
  if (!envDir.empty() && path.size() > envDir.size() + 1 &&
      path.compare(0, envDir.size(), envDir) == 0 && path[envDir.size()] == '/')
    return path.substr(envDir.size() + 1);
  if (!path.empty() && path[0] == '/')
    MS_LOG("SNOTE", 4,
           "M_SNoteWritePartHeaders: part file %s is not below the envelope's "
           "directory %s",
           path.c_str(), envDir.empty() ? "(none)" : envDir.c_str());
  return path;
}

// Cuts text to at most n bytes without splitting a UTF-8 sequence.
void cut_to(std::string* text, std::size_t n) {
  if (text->size() <= n) return;
  while (n > 0 && (static_cast<unsigned char>((*text)[n]) & 0xC0) == 0x80) --n;
  text->resize(n);
}

}  // namespace

std::uint32_t M_SNOTE::M_SNoteWritePartHeaders(Environment* ev, NPDATA* part, HFILE file) {
  if (!part || !file || file == FILE_INVALID) return 87;
  constexpr std::size_t kMax = SNOTE_MAX_HEADER_LINE - 1;  // without the line feed
  std::uint32_t result = 0;

  std::string type = token_of(part->NpDataQueryType(ev));
  std::string subtype = token_of(part->NpDataQuerySubtype(ev));
  if (type.empty() || subtype.empty()) {
    type = "text";
    subtype = "plain";
  }
  std::string line = "Content-Type: " + type + "/" + subtype;

  std::string fileName = part_file_name(ev, part);
  std::string withName = line + "; filename=" + fileName;
  if (!plain_file_name(fileName) || withName.size() > kMax) {
    MS_LOG("SNOTE", 5, "M_SNoteWritePartHeaders: part file name '%s' can't be written",
           fileName.c_str());
    result = 1;
  } else {
    line = withName;
  }
  for (QLANY* item = part->NpHeaderQueryFirstListItem(ev, NPH_LIST_PARAMETERS); item;
       item = part->NpHeaderQueryNextListItem(ev, NPH_LIST_PARAMETERS, item)) {
    if (!qorObjIsA(item, AVPSTRClass())) continue;
    auto* pair = static_cast<AVPSTR*>(item);
    std::string name = token_of(pair->AvpQueryName(ev));
    if (name.empty() || strcasecmp(name.c_str(), "filename") == 0) continue;
    std::string param = "; " + name + "=" + param_value(pair->AvpStrQueryValue(ev));
    if (line.size() + param.size() > kMax) {
      MS_LOG("SNOTE", 4, "M_SNoteWritePartHeaders: parameter %s left out, the line is full",
             name.c_str());
      continue;
    }
    line += param;
  }
  std::string block = line + "\n";

  std::string id = one_line(part->NpHeaderQueryField(ev, NPH_FIELD_CONTENT_ID));
  if (!id.empty()) {
    std::string l = "Content-ID: " + id;
    if (l.size() <= kMax)
      block += l + "\n";
    else
      MS_LOG("SNOTE", 4, "M_SNoteWritePartHeaders: Content-ID too long, left out");
  }
  std::string description = one_line(part->NpHeaderQueryField(ev, NPH_FIELD_CONTENT_DESCRIPTION));
  if (!description.empty()) {
    std::string l = "Content-Description: " + description;
    cut_to(&l, kMax);
    block += l + "\n";
  }
  std::string encoding = token_of(part->NpHeaderQueryField(ev, NPH_FIELD_ENCODING));
  if (!encoding.empty()) block += "Content-Transfer-Encoding: " + encoding + "\n";

  std::uint32_t rc = FileWrite(file, block.data(), static_cast<std::uint32_t>(block.size()));
  return rc != 0 ? rc : result;
}
