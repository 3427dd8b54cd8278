// Fuzz target of the arrival log reader: any bytes as an arrival log. Besides
// the sanitizers' checks, a reading keeps within the protocol's widths (the
// path, each recipient field, at most 201 fields kept, one line per value),
// reads a file the same as the same text in one piece, and a log written
// again from what was read (by the writer's own line functions) reads back
// as the same log.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mailstor/mailutil/arrival_protocol.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "arrival_log_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// No byte that ends a field or a line, nor any other control byte.
bool plain(const std::string& s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool one_line(const std::string& s) { return s.find('\n') == std::string::npos; }

bool same(const MailStoreArrivalLogContent& a, const MailStoreArrivalLogContent& b) {
  if (a.path != b.path || a.pathTooLong != b.pathTooLong ||
      a.hasRecipientPart != b.hasRecipientPart || a.fieldCount != b.fieldCount ||
      a.fields.size() != b.fields.size() || a.end != b.end || a.queueId != b.queueId ||
      a.peer != b.peer || a.tries != b.tries || a.nowhereDone != b.nowhereDone ||
      a.bursts != b.bursts || a.kept != b.kept || a.served.size() != b.served.size())
    return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].id != b.fields[i].id || a.fields[i].tooLong != b.fields[i].tooLong)
      return false;
  for (std::size_t i = 0; i < a.served.size(); ++i)
    if (a.served[i].user != b.served[i].user || a.served[i].addressee != b.served[i].addressee)
      return false;
  return true;
}

void check_widths(const MailStoreArrivalLogContent& c, std::size_t size) {
  if (c.path.size() > MAILSTOR_ARRIVAL_MAX_PATH + 1) fail("a path past its width", c.path);
  if (c.fields.size() > MAILSTOR_ARRIVAL_MAX_RECIPIENTS + 1 || c.fieldCount < c.fields.size())
    fail("too many fields kept", std::to_string(c.fields.size()));
  for (const MailStoreArrivalField& f : c.fields)
    if (f.id.empty() || f.id.size() > MAILSTOR_ARRIVAL_MAX_USER_ID ||
        f.id.find_first_of(" \r\n") != std::string::npos)
      fail("a recipient field past its width or with its end in it", f.id);
  if (c.end > size) fail("the first line ends past the log", std::to_string(c.end));
  for (const std::vector<std::string>* values : {&c.tries, &c.bursts})
    for (const std::string& v : *values)
      if (v.empty() || !one_line(v)) fail("a later value of no line or of two", v);
  for (const MailStoreArrivalServedCopy& s : c.served)
    if (s.user.empty() || s.addressee.empty() || !one_line(s.user) || !one_line(s.addressee))
      fail("a served line read wrong", s.user + " " + s.addressee);
  if (!one_line(c.kept)) fail("a kept reason of two lines", c.kept);
  if (MailStoreArrivalQueueIdFault(c.queueId) || MailStoreArrivalQueueIdFault(c.peer))
    fail("a queue ID or peer the writer would refuse", c.queueId + " " + c.peer);
}

// The same bytes from a file, read in the reader's pieces.
void check_file(const std::uint8_t* data, size_t size, const MailStoreArrivalLogContent& whole) {
  int fd = ::memfd_create("arrival-log", 0);
  if (fd < 0) return;
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  MailStoreArrivalLogContent fromFile;
  if (!MailStoreArrivalReadLogFile(fd, &fromFile)) fail("a log file can't be read", "");
  ::close(fd);
  if (!same(fromFile, whole)) fail("a file reads other than its text", std::to_string(size));
}

// A log the writer could have written (its values within the rules) is
// written again by the writer's functions and read back.
void check_rewrite(const MailStoreArrivalLogContent& c) {
  if (c.pathTooLong || c.path.empty() || !plain(c.path) || !c.hasRecipientPart ||
      c.fieldCount != c.fields.size() || c.fields.size() > MAILSTOR_ARRIVAL_MAX_RECIPIENTS)
    return;
  std::vector<std::string> ids;
  for (const MailStoreArrivalField& f : c.fields) {
    if (f.tooLong || MailStoreArrivalRecipientFault(f.id)) return;
    ids.push_back(f.id);
  }
  if (ids.empty()) return;  // the writer writes at least one
  for (const std::vector<std::string>* values : {&c.tries, &c.bursts})
    for (const std::string& v : *values)
      if (!plain(v)) return;
  for (const MailStoreArrivalServedCopy& s : c.served)
    if (!plain(s.user) || !plain(s.addressee)) return;
  for (unsigned char ch : c.kept)
    if ((ch < 0x20 && ch != '\t') || ch == 0x7F) return;

  std::string text = MailStoreArrivalFirstLine(c.path, ids);
  auto line = [&text](const std::string& l) { text += l + "\n"; };
  if (!c.queueId.empty()) line(MailStoreArrivalLineQueueId(c.queueId));
  if (!c.peer.empty()) line(MailStoreArrivalLinePeer(c.peer));
  for (const std::string& t : c.tries) line(MailStoreArrivalLineTry(t));
  for (const MailStoreArrivalServedCopy& s : c.served)
    line(MailStoreArrivalLineServed(s.user, s.addressee));
  if (c.nowhereDone) line(MAILSTOR_ARRIVAL_LINE_NOWHERE);
  for (const std::string& b : c.bursts) line(MailStoreArrivalLineBurst(b));
  if (!c.kept.empty()) line(MailStoreArrivalLineKept(c.kept));
  MailStoreArrivalLogContent back = MailStoreArrivalReadLog(text);
  back.end = 0;  // the first line may have had more blanks
  MailStoreArrivalLogContent want = c;
  want.end = 0;
  if (!same(back, want)) fail("a log written again reads back other than it was", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const MailStoreArrivalLogContent c = MailStoreArrivalReadLog(text);
  check_widths(c, size);
  check_file(data, size, c);
  check_rewrite(c);
  return 0;
}
