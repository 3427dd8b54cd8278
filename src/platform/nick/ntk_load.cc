// NtkLoadNames: parsing a names file and loading it into a NickNames
// container (format in ntk.h).
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>

#include "mailstor/base/file.h"
#include "mailstor/base/log.h"
#include "mailstor/nick/ntk.h"

namespace {

constexpr std::size_t kLoggedProblems = 10;

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Length of an item start ":tag." at text[pos], 0 when there is none.
std::size_t item_start(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != ':') return 0;
  std::size_t p = pos + 1;
  while (p < text.size() && is_tag_char(text[p])) ++p;
  if (p == pos + 1 || p >= text.size() || text[p] != '.') return 0;
  return p + 1 - pos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Item {
  std::string_view tag;
  std::string_view value;
};

// Splits a line (leading blanks removed) into its items; false when it
// does not start with one.
bool split_items(std::string_view line, std::vector<Item>* items) {
  items->clear();
  std::size_t pos = 0;
  std::size_t len = item_start(line, pos);
  if (!len) return false;
  while (len) {
    Item item;
    item.tag = line.substr(pos + 1, len - 2);
    std::size_t vstart = pos + len;
    std::size_t next = vstart;
    std::size_t nextLen = 0;
    for (std::size_t i = vstart; i < line.size(); ++i) {
      if (is_blank(line[i]) && (nextLen = item_start(line, i + 1)) != 0) {
        next = i + 1;
        break;
      }
    }
    if (!nextLen) next = line.size();
    item.value = trim(line.substr(vstart, next - vstart));
    items->push_back(item);
    pos = next;
    len = nextLen;
  }
  return true;
}

// The reading of a names text, line by line: the entries so far (a later
// entry of a nickname takes the place of the earlier one), the entry the
// items now belong to, and the problems met.
struct NamesReader {
  NamesReader(std::vector<NickEntry>* entries, NtkLoadReport& r) : entries(entries), r(r) {}

  std::vector<NickEntry>* entries;
  NtkLoadReport& r;
  std::unordered_map<std::string, std::size_t> byNick;
  bool inEntry = false;        // items now belong to entries->back()
  bool skippingEntry = false;  // items now belong to an entry left out
  std::vector<Item> items;

  void problem(std::uint32_t line, std::string what) {
    r.problems.push_back({line, std::move(what)});
  }

  void finish_entry() {
    if (!inEntry) return;
    inEntry = false;
    std::string key = fold(entries->back().nick);
    auto it = byNick.find(key);
    if (it == byNick.end()) {
      byNick.emplace(std::move(key), entries->size() - 1);
      return;
    }
    // The later entry takes the place of the earlier one.
    (*entries)[it->second] = std::move(entries->back());
    entries->pop_back();
  }

  // One line without its line end. A line none of whose items could be
  // loaded counts as left out.
  void read_line(std::string_view line, std::uint32_t lineNo) {
    std::string_view body = trim(line);
    if (body.empty()) return;
    if (body.find('\0') != std::string_view::npos) {
      problem(lineNo, "line holds a NUL byte");
      ++r.linesLeftOut;
      return;
    }
    if (!split_items(body, &items)) {
      problem(lineNo, "line does not start with a :tag. item");
      ++r.linesLeftOut;
      return;
    }
    bool lineLoaded = false, lineLost = false;
    for (const Item& item : items) {
      if (take_item(item, lineNo))
        lineLoaded = true;
      else
        lineLost = true;
    }
    if (lineLost && !lineLoaded) ++r.linesLeftOut;
  }

  // A :nick. item starts an entry (one without a nickname is left out with
  // its items); any other item belongs to the entry in hand. False when the
  // item was not loaded.
  bool take_item(const Item& item, std::uint32_t lineNo) {
    if (item.tag.size() == 4 && strncasecmp(item.tag.data(), "nick", 4) == 0) {
      finish_entry();
      if (item.value.empty()) {
        problem(lineNo, "entry without a nickname left out");
        skippingEntry = true;
        return false;
      }
      skippingEntry = false;
      if (byNick.count(fold(item.value)))
        problem(lineNo, "nickname " + std::string(item.value) +
                            " given again; this entry "
                            "replaces the earlier one");
      NickEntry e;
      e.nick = std::string(item.value);
      entries->push_back(std::move(e));
      inEntry = true;
      return true;
    }
    if (inEntry) {
      entries->back().tags.emplace_back(std::string(item.tag), std::string(item.value));
      return true;
    }
    if (!skippingEntry) problem(lineNo, ":" + std::string(item.tag) + ". outside an entry");
    return false;
  }
};

}  // namespace

std::uint32_t NtkParseNames(std::string_view text, std::vector<NickEntry>* entries,
                            NtkLoadReport* report, const std::function<bool()>& cancelled) {
  NtkLoadReport local;
  NtkLoadReport& r = report ? *report : local;
  r = NtkLoadReport();
  entries->clear();
  NamesReader reader(entries, r);

  std::uint32_t lineNo = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (cancelled && cancelled()) return NTK_RC_CANCELLED;
    std::size_t eol = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, eol == std::string_view::npos ? text.size() - pos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    reader.read_line(line, lineNo);
  }
  reader.finish_entry();
  r.entries = static_cast<std::uint32_t>(entries->size());
  return r.problems.empty() ? NTK_RC_OK : NTK_RC_PARTIAL;
}

void NtkStoreNames(NickNames* names, std::vector<NickEntry> entries, std::uint32_t flags) {
  if (!(flags & NTK_LOAD_MERGE)) names->Clear();
  for (NickEntry& e : entries) names->Put(std::move(e));
}

std::uint32_t NtkReadNames(const char* path, std::vector<NickEntry>* entries, NtkLoadReport* report,
                           const std::function<bool()>& cancelled) {
  if (!entries || !path || !*path) return NTK_RC_BAD_ARGUMENT;
  std::uint32_t size = 0;
  if (FileQuerySize(path, &size) == 0 && size > NTK_MAX_FILE_SIZE) {
    MS_LOG("NTK", 5, "NtkLoadNames: %s is larger than %u bytes; not loaded", path,
           NTK_MAX_FILE_SIZE);
    return NTK_RC_TOO_LARGE;
  }
  void* data = nullptr;
  std::uint32_t rc = FileLoadIntoMemory(path, &data, &size);
  if (rc != 0) {
    MS_LOG("NTK", 4, "NtkLoadNames: can't read %s, rc=%u", path, rc);
    return rc;
  }
  std::unique_ptr<void, decltype(&std::free)> hold(data, &std::free);
  NtkLoadReport local;
  NtkLoadReport& r = report ? *report : local;
  rc =
      NtkParseNames(std::string_view(static_cast<const char*>(data), size), entries, &r, cancelled);
  if (rc == NTK_RC_CANCELLED) return rc;
  for (std::size_t i = 0; i < r.problems.size() && i < kLoggedProblems; ++i)
    MS_LOG("NTK", 4, "NtkLoadNames: %s line %u: %s", path, r.problems[i].line,
           r.problems[i].text.c_str());
  if (r.problems.size() > kLoggedProblems)
    MS_LOG("NTK", 4, "NtkLoadNames: %s: %zu more problems", path,
           r.problems.size() - kLoggedProblems);
  return rc;
}

std::uint32_t NtkLoadNamesEx(NickNames* names, const char* path, std::uint32_t flags,
                             NtkLoadReport* report, const std::function<bool()>& cancelled) {
  if (!names) return NTK_RC_BAD_ARGUMENT;
  NtkLoadReport local;
  NtkLoadReport& r = report ? *report : local;
  std::vector<NickEntry> entries;
  std::uint32_t rc = NtkReadNames(path, &entries, &r, cancelled);
  if (rc != NTK_RC_OK && rc != NTK_RC_PARTIAL) return rc;
  NtkStoreNames(names, std::move(entries), flags);
  MS_LOG("NTK", 3, "NtkLoadNames: %u entries loaded from %s, %u lines left out", r.entries, path,
         r.linesLeftOut);
  return rc;
}

std::uint32_t NtkLoadNames(NickNames* names, const char* path, std::uint32_t flags) {
  return NtkLoadNamesEx(names, path, flags, nullptr, nullptr);
}
