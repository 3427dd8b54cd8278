// The site profile's reader. Lines are the mail profile's: a word, then
// ":tag.value" tags whose values run to the next tag (docs/profile.md).
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <set>

#include "mailstor/base/file.h"
#include "mailstor/cluster/site.h"

namespace {

std::string lower(std::string s) {
  // The cast to unsigned char matters: tolower on a negative char, which a byte of 0x80 or more
  // can be, is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Only blanks and tabs go, at both ends; a string of nothing else comes back empty, which the
// parser treats as a blank line or an unset value.
std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Where a tag starts at i: ':' letters-or-digits '.'; the tag name's length,
// or 0.
std::size_t tagAt(const std::string& line, std::size_t i) {
  if (line[i] != ':') return 0;
  // For ":name.x" at i = 0, j stops on the '.' at 5 and the result is 4. The "://" of a URL and
  // the port in "db1:2379," give 0 because no '.' ends the run, so they stay part of the value.
  std::size_t j = i + 1;
  while (j < line.size() && std::isalnum(static_cast<unsigned char>(line[j]))) ++j;
  if (j == i + 1 || j >= line.size() || line[j] != '.') return 0;
  return j - i - 1;
}

// A run of separators makes no empty items, so "a, b" gives two items and a value of only
// separators gives none.
std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : value) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

bool number(const std::string& value, long low, long high, long* out) {
  // Nine digits at most keep the value below 2^31, so strtol can't overflow even where long has 32
  // bits. With the digit check this also refuses signs and blanks; *out is written only on
  // success.
  if (value.empty() || value.size() > 9) return false;
  for (char c : value)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long v = std::strtol(value.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

bool hasControl(const std::string& s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// HOST:PORT or [V6]:PORT.
bool address(const std::string& a) {
  // The last colon is the one before the port, so the colons of a V6 host stay in the host:
  // "[::1]:2379" splits into "[::1]" and 2379.
  std::size_t colon = a.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == a.size()) return false;
  long port = 0;
  if (!number(a.substr(colon + 1), 1, 65535, &port)) return false;
  std::string host = a.substr(0, colon);
  // The host is not empty here, since a colon at position 0 was refused, so front() and back() are
  // valid. The size test refuses "[]".
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  return host.find_first_of(" []/") == std::string::npos;
}

}  // namespace

bool MailStoreSiteNameValid(const std::string& name) {
  // Names become a component of etcd keys (keyPrefix) and of paths (cellRoot). Without '/' and
  // without a leading '.', a name can't add a level or be "..".
  if (name.empty() || name.size() > 63 || name[0] == '.' || name[0] == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// The closing slash keeps the keys of site "a" apart from those of a site "ab" when the prefix is
// matched.
std::string MailStoreSiteProfile::keyPrefix() const { return "/mailstor/" + name + "/"; }

std::string MailStoreSiteProfile::cellRoot(const std::string& cell) const {
  // Trailing slashes of the root are dropped before joining: "/srv/mail//" and cell "c1" give
  // "/srv/mail/c1".
  std::string root = sharedRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root + "/" + cell;
}

bool MailStoreSiteProfile::hasCell(const std::string& cell) const {
  return std::find(cells.begin(), cells.end(), cell) != cells.end();
}

// Fills a local profile line by line and moves it to *out only at the very end, so a failure
// leaves *out as it was and sets *error. Lines may come in any order; SITE and ETCD must be there,
// and the first bad line ends the parse.
bool MailStoreSiteProfileParse(const std::string& text, const std::string& source,
                               MailStoreSiteProfile* out, std::string* error) {
  MailStoreSiteProfile p;
  p.source = source;
  std::set<std::string> words;
  // Kept aside until all lines have passed, so the password file is read only for a profile that
  // is otherwise accepted.
  std::string passwordFile;
  int lineNo = 0;
  // Returns false so that a caller can report and leave in one statement. It reads lineNo at the
  // time of the call.
  auto fail = [&](const std::string& why) {
    *error = source + ":" + std::to_string(lineNo) + ": " + why;
    return false;
  };
  // The tags each word takes.
  const std::map<std::string, std::set<std::string>> known = {
      {"SITE", {"name", "domains", "separator"}},
      {"ETCD",
       {"endpoints", "ttl", "timeout", "cafile", "certfile", "keyfile", "user", "passwordfile"}},
      {"SHARED", {"root"}},
      {"CELL", {"name"}},
      {"HOST", {"name", "lmtp", "imap", "fence"}},
      {"PROXY", {"backend", "cafile"}},
  };
  std::size_t start = 0;
  // The last line sets start to size + 1, which ends the loop. For "a\nb" start goes 0, 2, 4 with
  // a size of 3. A text that ends in a newline gives one more, empty line, which is skipped.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (hasControl(t)) return fail("the line holds a control character");
    std::size_t w = 0;
    while (w < t.size() && (std::isalnum(static_cast<unsigned char>(t[w])) || t[w] == '_')) ++w;
    std::string word = t.substr(0, w);
    // Words are matched in any case, as the keys of known are upper case.
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto k = known.find(word);
    if (word.empty() || k == known.end())
      return fail("\"" + t.substr(0, std::max<std::size_t>(w, 1)) +
                  "\" is no word of a site profile (SITE, ETCD, SHARED, CELL, HOST, PROXY)");
    // CELL is the one word that may repeat, each line adding a cell; insert reports false for a
    // word already seen.
    if (word != "CELL" && !words.insert(word).second) return fail("a second " + word + " line");
    std::map<std::string, std::string> tags;
    std::size_t i = w;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    // From here on i stands on a tag at the top of each pass, which the loop below relies on. A
    // word with no tags at all gets through, and the checks for that word decide.
    if (i < t.size() && tagAt(t, i) == 0) return fail("text before the first tag");
    while (i < t.size()) {
      std::size_t n = tagAt(t, i);
      std::string tag = lower(t.substr(i + 1, n));
      // Skips ':', the name and '.': for ":root./srv" at i = 0, n is 4 and the value starts at 6.
      std::size_t v = i + n + 2, e = v;
      while (e < t.size() && tagAt(t, e) == 0) ++e;
      if (!k->second.count(tag)) return fail("no :" + tag + ". tag on a " + word + " line");
      if (!tags.emplace(tag, trim(t.substr(v, e - v))).second)
        return fail("a second :" + tag + ". tag");
      i = e;
    }
    // A missing tag and an empty one both give null. The pointer is into tags, so it is good only
    // while this line is handled.
    auto need = [&](const char* tag) -> const std::string* {
      auto it = tags.find(tag);
      if (it == tags.end() || it->second.empty()) return nullptr;
      return &it->second;
    };
    if (word == "SITE") {
      const std::string* name = need("name");
      if (!name || !MailStoreSiteNameValid(*name))
        return fail("the SITE line needs a :name. of letters, digits, '.', '_' or '-'");
      p.name = *name;
      if (tags.count("domains")) {
        for (const std::string& d : splitList(tags["domains"])) {
          if (d.find_first_of("@/[]") != std::string::npos)
            return fail("\"" + d + "\" is no domain");
          p.domains.push_back(lower(d));
        }
      }
      // Without the tag the profile keeps its default separator; "none", in any case, makes it
      // empty.
      if (tags.count("separator")) {
        std::string s = tags["separator"];
        if (lower(s) == "none") s.clear();
        if (s.size() > 4 || s.find_first_of("@ ") != std::string::npos ||
            std::any_of(s.begin(), s.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
          return fail(
              "the :separator. is one to four characters that are no letters or digits (or none)");
        p.separator = s;
      }
    } else if (word == "ETCD") {
      const std::string* eps = need("endpoints");
      if (!eps) return fail("the ETCD line needs :endpoints.");
      for (const std::string& e : splitList(*eps)) {
        // The scheme and trailing slashes are taken off a copy for the check only; the endpoint is
        // stored as written.
        std::string rest = e;
        if (rest.rfind("http://", 0) == 0)
          rest = rest.substr(7);
        else if (rest.rfind("https://", 0) == 0)
          rest = rest.substr(8);
        while (!rest.empty() && rest.back() == '/') rest.pop_back();
        if (!address(rest)) return fail("\"" + e + "\" is no etcd endpoint (http://HOST:PORT)");
        p.etcd.endpoints.push_back(e);
      }
      long v = 0;
      if (tags.count("ttl")) {
        if (!number(tags["ttl"], 2, 3600, &v)) return fail("the :ttl. is 2 to 3600 seconds");
        p.leaseTtl = static_cast<int>(v);
      }
      if (tags.count("timeout")) {
        if (!number(tags["timeout"], 50, 60000, &v))
          return fail("the :timeout. is 50 to 60000 milliseconds");
        p.etcd.timeoutMs = static_cast<int>(v);
        // Keeps the connect timeout from exceeding the whole timeout: a :timeout. below the
        // default connect timeout lowers both.
        p.etcd.connectTimeoutMs = std::min(p.etcd.connectTimeoutMs, p.etcd.timeoutMs);
      }
      // Indexing tags yields an empty string for a tag that isn't on the line, so these settings
      // end up empty rather than keeping a default.
      p.etcd.caFile = tags["cafile"];
      p.etcd.certFile = tags["certfile"];
      p.etcd.keyFile = tags["keyfile"];
      p.etcd.user = tags["user"];
      passwordFile = tags["passwordfile"];
      if (!passwordFile.empty() && p.etcd.user.empty())
        return fail("a :passwordfile. without a :user.");
    } else if (word == "SHARED") {
      const std::string* root = need("root");
      if (!root || (*root)[0] != '/') return fail("the SHARED line needs an absolute :root.");
      p.sharedRoot = *root;
    } else if (word == "CELL") {
      const std::string* name = need("name");
      if (!name || !MailStoreSiteNameValid(*name))
        return fail("a CELL line needs a :name. of letters, digits, '.', '_' or '-'");
      if (p.hasCell(*name)) return fail("the cell " + *name + " is named twice");
      p.cells.push_back(*name);
    } else if (word == "HOST") {
      const std::string* name = need("name");
      if (!name || !MailStoreSiteNameValid(*name))
        return fail("the HOST line needs a :name. of letters, digits, '.', '_' or '-'");
      p.host.name = *name;
      for (const char* a : {"lmtp", "imap"}) {
        if (tags.count(a) && !tags[a].empty() && !address(tags[a]))
          return fail("the :" + std::string(a) + ". is HOST:PORT");
      }
      p.host.lmtp = tags["lmtp"];
      p.host.imap = tags["imap"];
      // Split at blanks into the program and its arguments. There is no quoting, and commas stay
      // in the words, unlike in splitList. With no value the default stays.
      if (!tags["fence"].empty()) {
        p.host.fence.clear();
        std::string cur;
        for (char c : tags["fence"]) {
          if (c == ' ' || c == '\t') {
            if (!cur.empty()) p.host.fence.push_back(cur);
            cur.clear();
          } else {
            cur += c;
          }
        }
        if (!cur.empty()) p.host.fence.push_back(cur);
        // The value is trimmed and not empty, so there is a first word with a first character.
        if (p.host.fence[0][0] != '/')
          return fail("the :fence. program is named by its absolute path");
      }
    } else if (word == "PROXY") {
      if (tags.count("backend")) {
        std::string b = lower(tags["backend"]);
        if (b != "loopback" && b != "tls") return fail("the :backend. is loopback or tls");
        p.proxyBackend = b;
      }
      p.proxyCaFile = tags["cafile"];
    }
  }
  lineNo = 0;
  if (p.name.empty()) return fail("no SITE line with the site's :name.");
  if (p.etcd.endpoints.empty()) return fail("no ETCD line with the :endpoints.");
  if (!passwordFile.empty()) {
    void* data = nullptr;
    std::uint32_t size = 0;
    if (FileLoadIntoMemory(passwordFile.c_str(), &data, &size) != 0)
      return fail("cannot read the etcd :passwordfile. " + passwordFile);
    // Copied before the buffer from FileLoadIntoMemory is freed. Line ends at the end are then
    // stripped, as an editor's final newline is not part of the password; other blanks stay.
    std::string pw(static_cast<const char*>(data), size);
    std::free(data);
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    p.etcd.password = pw;
  }
  *out = std::move(p);
  return true;
}

// The path doubles as the source name, so parse errors read "path:line: why".
bool MailStoreSiteProfileLoad(const std::string& path, MailStoreSiteProfile* out,
                              std::string* error) {
  void* data = nullptr;
  std::uint32_t size = 0;
  std::uint32_t rc = FileLoadIntoMemory(path.c_str(), &data, &size);
  if (rc != 0) {
    *error = path + ": cannot read the site profile (" + FileErrorText(rc) + ")";
    return false;
  }
  std::string text(static_cast<const char*>(data), size);
  std::free(data);
  return MailStoreSiteProfileParse(text, path, out, error);
}
