/*
 * Translates between the program's key-value types and the JSON that etcd's HTTP gateway speaks.
 * Keys and values are raw bytes, so they travel as base64 text, while 64-bit numbers are written
 * as decimal strings. Outgoing calls are built by the request functions, and a transaction nests
 * those same bodies inside its operations. Incoming answers go through range or txnResult, which
 * share the helpers for numbers, the header and single key-values. Absent fields become zero,
 * false or empty, but a field of the wrong type throws. No state is kept between calls.
 */
#include "internal/cluster/etcd_json.h"

#include <stdexcept>

using nlohmann::json;

namespace etcd_json {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The -1 for a character outside the alphabet also covers '=', so decode must strip the padding
// before it calls this.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void wrong(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

std::string encode(const std::string& bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain and are padded to four characters. The bytes "Ma" give v = 0x4D6100,
  // whose sextets 19, 22 and 4 become "TWE=", while "M" alone becomes "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Padding is optional: at most two trailing '=' are dropped, and a third one is rejected as a bad
// character.
std::string decode(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=' && text.size() - end < 2) --end;
  std::string out;
  out.reserve(end / 4 * 3 + 2);
  unsigned v = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    int s = sextet(text[i]);
    if (s < 0) wrong("a value that is not base64");
    // Old high bits may shift out of v without harm, since no more than the lowest 12 bits are
    // still needed.
    v = (v << 6) | static_cast<unsigned>(s);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  // Leftover bits of 0, 2 or 4 are normal endings. Six means a lone final character, which cannot
  // hold a byte, as in "TWFuT".
  if (bits >= 6) wrong("a base64 value of a wrong length");
  return out;
}

// Accepts a JSON integer or a decimal string. A missing or null field counts as 0, because
// protobuf's JSON form may omit fields that hold their default.
std::int64_t number(const json& j, const char* field) {
  if (!j.is_object()) wrong(std::string("no object around \"") + field + "\"");
  auto it = j.find(field);
  if (it == j.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    std::size_t used = 0;
    long long v = 0;
    try {
      v = std::stoll(s, &used, 10);
    } catch (const std::exception&) {
      // Text that is malformed or too large for 64 bits lands here, and zero sends it to the same
      // error as trailing characters: "12x" stops with used = 2 against a size of 3.
      used = 0;
    }
    if (used == 0 || used != s.size()) wrong(std::string("\"") + field + "\" is not a number");
    return v;
  }
  wrong(std::string("\"") + field + "\" is not a number");
}

// An answer without a header gives 0 instead of an error.
std::int64_t headerRevision(const json& answer) {
  if (!answer.is_object() || !answer.contains("header")) return 0;
  return number(answer["header"], "revision");
}

// Returns true only for a nonzero integer code. When there is no integer code, both outputs are
// left untouched, so callers should read them only after true.
bool gatewayError(const json& answer, int* code, std::string* message) {
  // {"error": "...", "message": "...", "code": N}; a lease grant's own
  // "error" string comes without a code.
  auto c = answer.find("code");
  if (c == answer.end() || !c->is_number_integer()) return false;
  *code = c->get<int>();
  auto m = answer.find("message");
  if (m == answer.end() || !m->is_string()) m = answer.find("error");
  *message = m != answer.end() && m->is_string() ? m->get<std::string>() : "error";
  return *code != 0;
}

// Absent fields keep their defaults, but a key or value that is present must be a base64 string.
MailStoreEtcdKeyValue keyValue(const json& kv) {
  if (!kv.is_object()) wrong("a key-value that is not an object");
  MailStoreEtcdKeyValue out;
  if (kv.contains("key")) {
    if (!kv["key"].is_string()) wrong("a key that is not a string");
    out.key = decode(kv["key"].get<std::string>());
  }
  if (kv.contains("value")) {
    if (!kv["value"].is_string()) wrong("a value that is not a string");
    out.value = decode(kv["value"].get<std::string>());
  }
  out.createRevision = number(kv, "create_revision");
  out.modRevision = number(kv, "mod_revision");
  out.version = number(kv, "version");
  out.lease = number(kv, "lease");
  return out;
}

MailStoreEtcdRange range(const json& answer) {
  MailStoreEtcdRange out;
  out.revision = headerRevision(answer);
  if (answer.contains("kvs")) {
    if (!answer["kvs"].is_array()) wrong("\"kvs\" is not a list");
    for (const json& kv : answer["kvs"]) out.kvs.push_back(keyValue(kv));
  }
  // This throws if the answer is not an object, so the lookup of "more" below always has one to
  // work on.
  out.count = number(answer, "count");
  out.more = answer.value("more", false);
  return out;
}

json putRequest(const std::string& key, const std::string& value, std::int64_t lease) {
  json r = {{"key", encode(key)}, {"value", encode(value)}};
  // Lease 0 means no lease, so the field is left out.
  if (lease != 0) r["lease"] = std::to_string(lease);
  return r;
}

json deleteRequest(const std::string& key, bool prefix) {
  // An empty prefix starts from a single zero byte, the lowest non-empty key, sent as "AA==". The
  // length is given explicitly because a plain "\0" literal would convert to an empty string.
  json r = {{"key", encode(prefix && key.empty() ? std::string(1, '\0') : key)}};
  if (prefix) r["range_end"] = encode(MailStoreEtcdPrefixEnd(key));
  return r;
}

// Reads and deletes name their key and range end alike, so a field added to deleteRequest would
// also reach every read.
json rangeRequest(const std::string& key, bool prefix) { return deleteRequest(key, prefix); }

namespace {

json op(const MailStoreEtcdOp& o) {
  switch (o.kind) {
    case MailStoreEtcdOp::Kind::get:
      return {{"request_range", rangeRequest(o.key, o.prefix)}};
    case MailStoreEtcdOp::Kind::put:
      return {{"request_put", putRequest(o.key, o.value, o.lease)}};
    case MailStoreEtcdOp::Kind::remove:
      return {{"request_delete_range", deleteRequest(o.key, o.prefix)}};
  }
  return json::object();
}

const char* targetName(MailStoreEtcdCompare::Target t) {
  switch (t) {
    case MailStoreEtcdCompare::Target::version:
      return "VERSION";
    case MailStoreEtcdCompare::Target::createRevision:
      return "CREATE";
    case MailStoreEtcdCompare::Target::modRevision:
      return "MOD";
    case MailStoreEtcdCompare::Target::value:
      return "VALUE";
    case MailStoreEtcdCompare::Target::lease:
      return "LEASE";
  }
  return "CREATE";
}

const char* resultName(MailStoreEtcdCompare::Result r) {
  switch (r) {
    case MailStoreEtcdCompare::Result::equal:
      return "EQUAL";
    case MailStoreEtcdCompare::Result::notEqual:
      return "NOT_EQUAL";
    case MailStoreEtcdCompare::Result::greater:
      return "GREATER";
    case MailStoreEtcdCompare::Result::less:
      return "LESS";
  }
  return "EQUAL";
}

}  // namespace

json txnRequest(const std::vector<MailStoreEtcdCompare>& compare,
                const std::vector<MailStoreEtcdOp>& success,
                const std::vector<MailStoreEtcdOp>& failure) {
  json cmp = json::array();
  for (const MailStoreEtcdCompare& c : compare) {
    json j = {
        {"key", encode(c.key)}, {"target", targetName(c.target)}, {"result", resultName(c.result)}};
    // The operand goes in the field that matches the target: c.value for a value comparison,
    // c.number for the others.
    switch (c.target) {
      case MailStoreEtcdCompare::Target::version:
        j["version"] = std::to_string(c.number);
        break;
      case MailStoreEtcdCompare::Target::createRevision:
        j["create_revision"] = std::to_string(c.number);
        break;
      case MailStoreEtcdCompare::Target::modRevision:
        j["mod_revision"] = std::to_string(c.number);
        break;
      case MailStoreEtcdCompare::Target::value:
        j["value"] = encode(c.value);
        break;
      case MailStoreEtcdCompare::Target::lease:
        j["lease"] = std::to_string(c.number);
        break;
    }
    cmp.push_back(std::move(j));
  }
  json ok = json::array(), ko = json::array();
  for (const MailStoreEtcdOp& o : success) ok.push_back(op(o));
  for (const MailStoreEtcdOp& o : failure) ko.push_back(op(o));
  return {{"compare", cmp}, {"success", ok}, {"failure", ko}};
}

MailStoreEtcdTxnResult txnResult(const json& answer) {
  MailStoreEtcdTxnResult out;
  out.succeeded = answer.value("succeeded", false);
  out.revision = headerRevision(answer);
  if (answer.contains("responses")) {
    if (!answer["responses"].is_array()) wrong("\"responses\" is not a list");
    for (const json& r : answer["responses"]) {
      // Only reads add an entry; put and delete replies are skipped. Positions in ranges therefore
      // count the reads of the branch that ran, not its operations: for put, get, get, the first
      // get is ranges[0].
      if (r.is_object() && r.contains("response_range"))
        out.ranges.push_back(range(r["response_range"]));
    }
  }
  return out;
}

}  // namespace etcd_json
