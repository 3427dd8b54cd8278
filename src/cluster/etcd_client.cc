// etcd's HTTP/JSON gateway through libcurl: each call is one POST of a JSON
// body to /v3/..., keys and values in base64, 64-bit numbers as strings.
// docs/cluster.md says why the gateway and not gRPC.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "internal/cluster/etcd_json.h"
#include "mailstor/base/log.h"
#include "mailstor/cluster/etcd.h"

using nlohmann::json;

namespace {

constexpr const char* kModule = "etcd";
// An answer larger than this is no answer etcd gives the store's calls.
constexpr std::size_t kMaxAnswer = 64u << 20;

// etcd's gRPC codes that mean "this member cannot serve it now; another
// may": Unavailable (no leader, stopping), DeadlineExceeded (the request
// timed out inside the cluster), Aborted, ResourceExhausted... only the first
// two say nothing about the request itself.
bool retriableCode(int code) { return code == 14 || code == 4; }

// libcurl's global setup has to run once before handles are made, however many clients the process
// creates.
std::once_flag curlInit;

struct CurlHandle {
  CURL* curl = nullptr;
  ~CurlHandle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

// libcurl's write callback. Answering fewer bytes than it was given makes the transfer end with
// CURLE_WRITE_ERROR, which post() reports as an answer that is too large.
std::size_t appendAnswer(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  std::size_t bytes = size * n;
  if (out->size() + bytes > kMaxAnswer) return 0;
  out->append(data, bytes);
  return bytes;
}

std::string normalEndpoint(std::string e) {
  while (!e.empty() && e.back() == '/') e.pop_back();
  if (e.find("://") == std::string::npos) e = "http://" + e;
  return e;
}

}  // namespace

// The state behind one client. Requests from several threads may share it: each borrows its own
// curl handle from the pool, the token is copied out under its mutex, and neither mutex is held
// while the network is used.
struct MailStoreEtcdClient::Impl {
  MailStoreEtcdOptions options;
  // Index of the endpoint that last answered a call. It is a starting hint, so relaxed ordering is
  // enough and a stale value merely costs an extra attempt.
  std::atomic<std::size_t> preferred{0};
  std::mutex poolMutex;
  std::vector<std::unique_ptr<CurlHandle>> pool;
  std::mutex authMutex;
  std::string token;  // guarded by authMutex

  // Reuses a pooled handle where there is one, because a handle keeps its open connections between
  // requests. The handle's curl pointer can be null when a new one couldn't be made, so the caller
  // tests it.
  std::unique_ptr<CurlHandle> takeHandle() {
    {
      std::lock_guard<std::mutex> lock(poolMutex);
      if (!pool.empty()) {
        auto h = std::move(pool.back());
        pool.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<CurlHandle>();
    h->curl = curl_easy_init();
    return h;
  }
  void giveBack(std::unique_ptr<CurlHandle> h) {
    std::lock_guard<std::mutex> lock(poolMutex);
    // At most 16 idle handles are kept; one beyond that is destroyed here with its connections.
    if (pool.size() < 16) pool.push_back(std::move(h));
  }

  void setCommon(CURL* c, const std::string& url, int timeoutMs) {
    // Clears the options of the previous request but keeps live connections and the DNS cache,
    // which is what makes pooling worthwhile.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which a process with several threads
    // needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // A value of 0 means no limit on the whole transfer; watch() passes it because its answer has
    // no natural end. The connect timeout below still applies.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMs));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so the request body and the authorization header stay with the
    // configured endpoint.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    if (!options.certFile.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, options.certFile.c_str());
    if (!options.keyFile.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, options.keyFile.c_str());
  }

  // One POST to one endpoint. Answers the HTTP status (0 where the transport
  // failed, with *why saying how).
  long post(const std::string& endpoint, const char* path, const std::string& body,
            const std::string& authToken, std::string* answer, std::string* why) {
    auto h = takeHandle();
    if (!h->curl) {
      *why = "cannot make a curl handle";
      return 0;
    }
    CURL* c = h->curl;
    setCommon(c, endpoint + path, options.timeoutMs);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and doesn't copy the data, so body has to live until the transfer
    // is over. The size is given separately, so the text needs no terminator.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string auth;
    if (!authToken.empty()) {
      auth = "Authorization: " + authToken;
      headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    answer->clear();
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendAnswer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    // CURLE_OK covers any HTTP status, including 4xx and 5xx, because CURLOPT_FAILONERROR isn't
    // set. Telling those apart is left to the caller, which reads etcd's error from the body.
    if (rc == CURLE_OK) {
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    } else if (rc == CURLE_WRITE_ERROR) {
      *why = "the answer is larger than " + std::to_string(kMaxAnswer >> 20) + " MiB";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      *why = std::string(curl_easy_strerror(rc)) + " (after " + std::to_string(options.timeoutMs) +
             " ms)";
    } else {
      *why = curl_easy_strerror(rc);
    }
    curl_slist_free_all(headers);
    // Forget the body and the header list before the handle is pooled.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    // The list was freed just above; the handle must not go back to the pool still pointing at it.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    giveBack(std::move(h));
    return status;
  }

  // Hands out a copy, so a request can run without the lock while another thread replaces the
  // token.
  std::string currentToken() {
    std::lock_guard<std::mutex> lock(authMutex);
    return token;
  }

  // Asks the endpoint for a token; the password goes only into this body.
  // 1 with the token; 0 where this endpoint cannot answer now (*why); -1
  // where etcd refused the user or password (*why, *code).
  int authenticate(const std::string& endpoint, std::string* why, int* code) {
    json body = {{"name", options.user}, {"password", options.password}};
    std::string answer;
    long status = post(endpoint, "/v3/auth/authenticate", body.dump(), "", &answer, why);
    if (status == 0) return 0;
    json j = json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      *why = "HTTP " + std::to_string(status) + " without an etcd answer";
      return 0;
    }
    std::string message;
    if (etcd_json::gatewayError(j, code, &message)) {
      *why = "authentication as " + options.user + ": " + message;
      return retriableCode(*code) ? 0 : -1;
    }
    if (!j.contains("token") || !j["token"].is_string()) {
      *why = "authentication as " + options.user + ": no token in the answer";
      return 0;
    }
    // Locked after the request rather than around it, so other threads aren't held up by the
    // network. Two threads may therefore log in at the same time, and the later token is the one
    // kept.
    std::lock_guard<std::mutex> lock(authMutex);
    token = j["token"].get<std::string>();
    return 1;
  }

  // The call: every endpoint in turn from the one that last answered, until
  // one answers. what names the call in errors ("range", "lease grant").
  bool call(const char* what, const char* path, const json& request, json* out,
            MailStoreEtcdError* error) {
    const std::size_t n = options.endpoints.size();
    MailStoreEtcdError local;
    MailStoreEtcdError& err = error ? *error : local;
    // Clears what an earlier call left, so after a success the caller's error is empty.
    err = MailStoreEtcdError{};
    if (n == 0) {
      err.status = MailStoreEtcdStatus::unavailable;
      err.message = std::string("etcd ") + what + ": no endpoint is configured";
      return false;
    }
    const std::string body = request.dump();
    std::string failures;
    // With three endpoints and preferred at 2, the order is 2, 0, 1. The modulo keeps the start
    // within the list.
    const std::size_t first = preferred.load(std::memory_order_relaxed) % n;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t index = (first + i) % n;
      const std::string endpoint = normalEndpoint(options.endpoints[index]);
      std::string why;
      bool reauthenticated = false;
      // Runs a second time for one endpoint when the token was rejected. Otherwise it ends by
      // returning or by breaking out, with the reason in why, to go on to the next endpoint.
      for (;;) {
        std::string tok;
        if (!options.user.empty()) {
          tok = currentToken();
          int code = 0;
          // A token already held is used without asking again; a login happens when there is none
          // yet or when the last one was dropped below.
          int got = tok.empty() ? authenticate(endpoint, &why, &code) : 1;
          // Refused credentials end the whole call, since members of one cluster share their
          // users. An endpoint that merely couldn't answer (got is 0) gives way to the next one.
          if (got < 0) {
            err.status = MailStoreEtcdStatus::refused;
            err.code = code;
            err.message = std::string("etcd ") + what + " at " + endpoint + ": " + why + " (code " +
                          std::to_string(code) + ")";
            return false;
          }
          if (got == 0) break;
          tok = currentToken();
        }
        std::string answer;
        long status = post(endpoint, path, body, tok, &answer, &why);
        if (status == 0) break;
        json j = json::parse(answer, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          // These statuses without a JSON object point at the endpoint and not at the request, so
          // another endpoint is tried. Any other status with such a body ends the call as
          // bad_answer.
          if (status >= 500 || status == 404 || status == 405) {
            // A proxy in front of a member, or something that is no etcd.
            why = "HTTP " + std::to_string(status) + " without an etcd answer";
            break;
          }
          err.status = MailStoreEtcdStatus::bad_answer;
          err.message = std::string("etcd ") + what + " at " + endpoint + ": HTTP " +
                        std::to_string(status) + ", an answer that is not JSON";
          return false;
        }
        int code = 0;
        std::string message;
        if (etcd_json::gatewayError(j, &code, &message)) {
          // 16 is gRPC's Unauthenticated. The flag allows one new login per endpoint, so a token
          // that is rejected again comes out as refused instead of looping.
          if (code == 16 && !options.user.empty() && !reauthenticated) {
            // The token expired (or the member restarted): one new one.
            reauthenticated = true;
            // Emptying the token makes the next round log in. The guard's scope ends at the
            // continue, which matters because authenticate() takes this same mutex to store the
            // new token.
            std::lock_guard<std::mutex> lock(authMutex);
            token.clear();
            continue;
          }
          if (retriableCode(code)) {
            why = message + " (code " + std::to_string(code) + ")";
            break;
          }
          // An error about the request itself would come back the same from other members, so the
          // call ends here with etcd's code for the caller to inspect.
          err.status = MailStoreEtcdStatus::refused;
          err.code = code;
          err.message = std::string("etcd ") + what + " at " + endpoint + ": " + message +
                        " (code " + std::to_string(code) + ")";
          return false;
        }
        if (status != 200) {
          why = "HTTP " + std::to_string(status);
          break;
        }
        // Stored after a usable answer alone, so later calls start at a member known to work and
        // don't pay again for the timeouts of dead ones.
        preferred.store(index, std::memory_order_relaxed);
        *out = std::move(j);
        return true;
      }
      if (!failures.empty()) failures += "; ";
      // Every failed endpoint adds its reason, so the final message explains the whole round and
      // not just the last attempt.
      failures += endpoint + ": " + why;
      MS_LOG(kModule, 3, "etcd %s: %s: %s, trying the next endpoint", what, endpoint.c_str(),
             why.c_str());
    }
    err.status = MailStoreEtcdStatus::unavailable;
    err.message = std::string("etcd ") + what + ": no endpoint answered: " + failures;
    return false;
  }

  // For an answer that arrived but couldn't be read. The answer is false in every case, so callers
  // can return it directly.
  bool badAnswer(const char* what, const std::string& detail, MailStoreEtcdError* error) {
    if (error) {
      error->status = MailStoreEtcdStatus::bad_answer;
      error->code = 0;
      error->message = std::string("etcd ") + what + ": unexpected answer: " + detail;
    }
    return false;
  }
};

MailStoreEtcdClient::MailStoreEtcdClient(MailStoreEtcdOptions options)
    : impl_(std::make_unique<Impl>()) {
  // Comes before any handle of this client, since those are made on demand by later calls.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->options = std::move(options);
}

// Defined here, where Impl is complete; unique_ptr needs the full type to delete it.
MailStoreEtcdClient::~MailStoreEtcdClient() = default;

const MailStoreEtcdOptions& MailStoreEtcdClient::options() const { return impl_->options; }

// The first key after those with this prefix, as the exclusive end of a range. The last byte is
// raised by one: "a/" gives "a0", since '0' follows '/'. A 0xff byte can't be raised and is
// dropped first, so "a" followed by 0xff gives "b". When nothing is left, the single zero byte is
// etcd's sign for no upper end.
std::string MailStoreEtcdPrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    unsigned char last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

// A key that doesn't exist is no error: the call succeeds and the range comes back without
// entries.
bool MailStoreEtcdClient::get(const std::string& key, MailStoreEtcdRange* out,
                              MailStoreEtcdError* error) {
  json request = {{"key", etcd_json::encode(key)}};
  json answer;
  if (!impl_->call("range", "/v3/kv/range", request, &answer, error)) return false;
  try {
    *out = etcd_json::range(answer);
  } catch (const std::exception& e) {
    return impl_->badAnswer("range", e.what(), error);
  }
  return true;
}

bool MailStoreEtcdClient::getPrefix(const std::string& prefix, MailStoreEtcdRange* out,
                                    MailStoreEtcdError* error, std::int64_t limit) {
  // etcd refuses an empty key, so an empty prefix starts at the zero byte, the smallest key.
  // Together with the zero byte as range end this selects the whole key space.
  json request = {{"key", etcd_json::encode(prefix.empty() ? std::string(1, '\0') : prefix)},
                  {"range_end", etcd_json::encode(MailStoreEtcdPrefixEnd(prefix))}};
  // A limit of 0 or less is left out of the request, which etcd takes as no limit.
  if (limit > 0) request["limit"] = std::to_string(limit);
  json answer;
  if (!impl_->call("range", "/v3/kv/range", request, &answer, error)) return false;
  try {
    *out = etcd_json::range(answer);
  } catch (const std::exception& e) {
    return impl_->badAnswer("range", e.what(), error);
  }
  return true;
}

bool MailStoreEtcdClient::put(const std::string& key, const std::string& value, std::int64_t lease,
                              std::int64_t* revision, MailStoreEtcdError* error) {
  json request = etcd_json::putRequest(key, value, lease);
  json answer;
  if (!impl_->call("put", "/v3/kv/put", request, &answer, error)) return false;
  try {
    // etcd has accepted the write by now, so false with bad_answer from here doesn't mean that the
    // key was left unwritten.
    if (revision) *revision = etcd_json::headerRevision(answer);
  } catch (const std::exception& e) {
    return impl_->badAnswer("put", e.what(), error);
  }
  return true;
}

bool MailStoreEtcdClient::remove(const std::string& key, bool prefix, std::int64_t* deleted,
                                 MailStoreEtcdError* error) {
  json request = etcd_json::deleteRequest(key, prefix);
  json answer;
  if (!impl_->call("delete", "/v3/kv/deleterange", request, &answer, error)) return false;
  try {
    if (deleted) *deleted = etcd_json::number(answer, "deleted");
  } catch (const std::exception& e) {
    return impl_->badAnswer("delete", e.what(), error);
  }
  return true;
}

// Compares that don't hold are no failure: etcd runs the failure list instead and the call still
// answers true. The caller has to look in *out to learn which branch ran.
bool MailStoreEtcdClient::txn(const std::vector<MailStoreEtcdCompare>& compare,
                              const std::vector<MailStoreEtcdOp>& success,
                              const std::vector<MailStoreEtcdOp>& failure,
                              MailStoreEtcdTxnResult* out, MailStoreEtcdError* error) {
  json request = etcd_json::txnRequest(compare, success, failure);
  json answer;
  if (!impl_->call("txn", "/v3/kv/txn", request, &answer, error)) return false;
  try {
    // Decoded even when the caller wants no result, so a malformed answer is still reported.
    MailStoreEtcdTxnResult result = etcd_json::txnResult(answer);
    if (out) *out = std::move(result);
  } catch (const std::exception& e) {
    return impl_->badAnswer("txn", e.what(), error);
  }
  return true;
}

bool MailStoreEtcdClient::leaseGrant(std::int64_t ttlSeconds, std::int64_t* id, std::int64_t* ttl,
                                     MailStoreEtcdError* error) {
  // No ID is sent, which lets etcd choose one. The server may also grant another lifetime than the
  // one asked for, so callers should time their renewals by *ttl.
  json request = {{"TTL", std::to_string(ttlSeconds)}};
  json answer;
  if (!impl_->call("lease grant", "/v3/lease/grant", request, &answer, error)) return false;
  try {
    std::int64_t granted = etcd_json::number(answer, "ID");
    // 0 is no valid lease ID, so it means that nothing was granted; the answer's own error text is
    // passed on where there is one.
    if (granted == 0) {
      std::string why = answer.contains("error") && answer["error"].is_string()
                            ? answer["error"].get<std::string>()
                            : "no lease ID";
      return impl_->badAnswer("lease grant", why, error);
    }
    if (id) *id = granted;
    if (ttl) *ttl = etcd_json::number(answer, "TTL");
  } catch (const std::exception& e) {
    return impl_->badAnswer("lease grant", e.what(), error);
  }
  return true;
}

// True means that etcd answered, not that the lease lives: for an expired or unknown lease etcd
// reports a TTL of 0, so the caller has to check *ttl.
bool MailStoreEtcdClient::leaseKeepAlive(std::int64_t id, std::int64_t* ttl,
                                         MailStoreEtcdError* error) {
  json request = {{"ID", std::to_string(id)}};
  json answer;
  if (!impl_->call("lease keepalive", "/v3/lease/keepalive", request, &answer, error)) return false;
  try {
    // The gateway streams keep-alive answers: one object, {"result": …}.
    const json& result = answer.contains("result") ? answer["result"] : answer;
    if (ttl) *ttl = etcd_json::number(result, "TTL");
  } catch (const std::exception& e) {
    return impl_->badAnswer("lease keepalive", e.what(), error);
  }
  return true;
}

bool MailStoreEtcdClient::leaseRevoke(std::int64_t id, MailStoreEtcdError* error) {
  json request = {{"ID", std::to_string(id)}};
  json answer;
  MailStoreEtcdError local;
  // The code is needed below to recognise a lease that is already gone, so a local error stands in
  // when the caller passes none.
  MailStoreEtcdError& err = error ? *error : local;
  if (impl_->call("lease revoke", "/v3/lease/revoke", request, &answer, &err)) return true;
  if (err.status == MailStoreEtcdStatus::refused && err.code == 5) {  // NotFound: gone already
    err = MailStoreEtcdError{};
    return true;
  }
  return false;
}

// Asks for the remaining seconds without renewing the lease. etcd answers -1 for a lease that has
// expired or doesn't exist, and the call still returns true.
bool MailStoreEtcdClient::leaseTimeToLive(std::int64_t id, std::int64_t* ttl,
                                          MailStoreEtcdError* error) {
  json request = {{"ID", std::to_string(id)}};
  json answer;
  if (!impl_->call("lease timetolive", "/v3/lease/timetolive", request, &answer, error))
    return false;
  try {
    if (ttl) *ttl = etcd_json::number(answer, "TTL");
  } catch (const std::exception& e) {
    return impl_->badAnswer("lease timetolive", e.what(), error);
  }
  return true;
}

// ---- the watch: one long POST whose answer is a stream of JSON objects,
// one a line.

namespace {

// What one connection of the watch has learned. The curl callbacks fill it during the transfer,
// and watch() reads the flags afterwards to choose between ending, reconnecting at once and moving
// to the next endpoint.
struct WatchStream {
  const std::function<bool(const MailStoreEtcdWatchUpdate&)>* callback = nullptr;
  const std::atomic<bool>* stop = nullptr;
  std::string buffer;
  // 0 means from now on. Otherwise it is the first revision not yet seen, and watch() carries it
  // over to the next connection.
  std::int64_t next = 0;  // the revision to go on from
  bool created = false;
  bool stoppedByCaller = false;
  bool refused = false;
  bool compacted = false;
  std::string refusal;
  int refusalCode = 0;
  std::string failure;  // why the stream ended, as etcd said

  // Answers false to end the stream.
  bool line(const std::string& text) {
    if (text.empty()) return true;
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      failure = "a watch answer that is not JSON";
      return false;
    }
    if (j.contains("error")) {
      const json& e = j["error"];
      int code = 0;
      std::string message = "watch error";
      if (e.is_object()) {
        if (e.contains("grpc_code") && e["grpc_code"].is_number()) code = e["grpc_code"].get<int>();
        if (e.contains("message") && e["message"].is_string()) message = e["message"];
      }
      // A passing condition, or an error without a code, ends this stream but lets watch() try
      // again. Other codes mark the watch as refused, which ends it for good.
      if (retriableCode(code) || code == 0) {
        failure = message;
      } else {
        refused = true;
        refusalCode = code;
        refusal = message;
      }
      return false;
    }
    const json& r = j.contains("result") ? j["result"] : j;
    MailStoreEtcdWatchUpdate update;
    try {
      std::int64_t headerRev = r.contains("header") ? etcd_json::headerRevision(r) : 0;
      update.revision = headerRev;
      // Tested before the cancel flag, because etcd also marks this answer as cancelled. Taken as
      // a plain cancel, the watch would reconnect at the same compacted revision and fail again.
      if (etcd_json::number(r, "compact_revision") > 0) {
        // The history from next on is gone: the caller reads again, and the
        // watch starts over from now.
        compacted = true;
        update.reset = true;
        next = 0;
        if (!(*callback)(update)) stoppedByCaller = true;
        return false;
      }
      if (r.value("canceled", false)) {
        failure = r.contains("cancel_reason") && r["cancel_reason"].is_string()
                      ? r["cancel_reason"].get<std::string>()
                      : "the watch was cancelled";
        return false;
      }
      // Fixes the resume point of a watch that began from now: created at revision 41, it goes on
      // from 42. Were the connection lost before the first event, the changes made meanwhile would
      // still be delivered.
      if (r.value("created", false)) {
        created = true;
        if (next == 0) next = headerRev + 1;
        return true;
      }
      if (r.contains("events") && r["events"].is_array()) {
        for (const json& e : r["events"]) {
          MailStoreEtcdEvent event;
          // JSON leaves out a field that holds its default, and PUT is the default type, so an
          // event without a type is a put.
          event.type = e.value("type", std::string("PUT")) == "DELETE"
                           ? MailStoreEtcdEvent::Type::remove
                           : MailStoreEtcdEvent::Type::put;
          if (e.contains("kv")) event.kv = etcd_json::keyValue(e["kv"]);
          // After an event at revision 50 a new connection starts at 51. Taking the maximum keeps
          // the resume point from ever moving back.
          next = std::max(next, event.kv.modRevision + 1);
          update.events.push_back(std::move(event));
        }
      }
      // On a quiet key these notes move the resume point along with the store's revision, so a
      // later reconnect is less likely to ask for history that has been compacted. The caller
      // isn't told.
      if (update.events.empty()) {
        next = std::max(next, headerRev + 1);  // a progress note
        return true;
      }
    } catch (const std::exception& e) {
      failure = std::string("unexpected watch answer: ") + e.what();
      return false;
    }
    if (!(*callback)(update)) {
      stoppedByCaller = true;
      return false;
    }
    return true;
  }
};

// libcurl delivers pieces cut at arbitrary places. Complete lines are handled at once and the rest
// waits in buffer: the piece "A\nB" handles A and keeps B until its newline arrives. Answering 0
// makes libcurl end the transfer, with the reason already noted in the stream's fields.
std::size_t watchData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<WatchStream*>(user);
  std::size_t bytes = size * n;
  s->buffer.append(data, bytes);
  if (s->buffer.size() > kMaxAnswer) {
    s->failure = "a watch answer larger than the limit";
    return 0;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = s->buffer.find('\n', start);
    if (nl == std::string::npos) break;
    std::string text = s->buffer.substr(start, nl - start);
    start = nl + 1;
    if (!s->line(text)) return 0;
  }
  s->buffer.erase(0, start);
  return bytes;
}

// libcurl calls this about once a second even when no data flows, so a raised stop flag is noticed
// on a silent stream too. A nonzero answer aborts the transfer.
int watchProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<WatchStream*>(user);
  if (s->stop && s->stop->load()) {
    s->stoppedByCaller = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Blocks the calling thread and runs the callback on it. True means that the caller ended the
// watch, through the stop flag or a callback that answered false; false means a refusal, no
// configured endpoint or no curl handle. Other failures lead to a new connection from the last
// known revision.
bool MailStoreEtcdClient::watch(
    const std::string& key, bool prefix, std::int64_t startRevision,
    const std::function<bool(const MailStoreEtcdWatchUpdate&)>& callback,
    const std::atomic<bool>* stop, MailStoreEtcdError* error, int retryMs) {
  Impl& im = *impl_;
  const std::size_t n = im.options.endpoints.size();
  if (error) *error = MailStoreEtcdError{};
  if (n == 0) {
    if (error) {
      error->status = MailStoreEtcdStatus::unavailable;
      error->message = "etcd watch: no endpoint is configured";
    }
    return false;
  }
  std::int64_t next = startRevision;
  std::size_t index = im.preferred.load() % n;
  // Set once a connection's watch was created and cleared when the loss is reported, so the caller
  // hears of an outage once and not after every failed attempt.
  bool wasConnected = false;
  std::string tok;
  while (!(stop && stop->load())) {
    const std::string endpoint = normalEndpoint(im.options.endpoints[index]);
    if (!im.options.user.empty()) {
      std::string why;
      int code = 0;
      if (im.currentToken().empty() && im.authenticate(endpoint, &why, &code) < 0) {
        if (error) {
          error->status = MailStoreEtcdStatus::refused;
          error->code = code;
          error->message = "etcd watch at " + endpoint + ": " + why;
        }
        return false;
      }
      tok = im.currentToken();
    }
    json create = {{"key", etcd_json::encode(prefix && key.empty() ? std::string(1, '\0') : key)},
                   {"progress_notify", true}};
    if (prefix) create["range_end"] = etcd_json::encode(MailStoreEtcdPrefixEnd(key));
    // The start revision is inclusive, and next is the first one not seen, so a reconnect neither
    // repeats nor skips a change. Left out, etcd starts from now.
    if (next > 0) create["start_revision"] = std::to_string(next);
    const std::string body = json{{"create_request", create}}.dump();

    WatchStream s;
    s.callback = &callback;
    s.stop = stop;
    s.next = next;
    // A handle of its own instead of a pooled one, since the stream may hold it for as long as the
    // watch lasts.
    CURL* c = curl_easy_init();
    if (!c) {
      if (error) {
        error->status = MailStoreEtcdStatus::unavailable;
        error->message = "etcd watch: cannot make a curl handle";
      }
      return false;
    }
    im.setCommon(c, endpoint + "/v3/watch", 0);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string auth;
    if (!tok.empty()) {
      auth = "Authorization: " + tok;
      headers = curl_slist_append(headers, auth.c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, watchData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
    // Progress calls are off by default in libcurl; without this line watchProgress would never
    // run and the stop flag would go unseen while the stream is silent.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watchProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    // Carried over before the outcome is examined, so each way of reconnecting below uses it,
    // including the 0 that a compaction sets.
    next = s.next;
    // Comes before the other tests because a stop makes libcurl report an aborted transfer, which
    // would otherwise look like a lost connection.
    if (s.stoppedByCaller) return true;
    if (s.refused) {
      if (error) {
        error->status = MailStoreEtcdStatus::refused;
        error->code = s.refusalCode;
        error->message = "etcd watch at " + endpoint + ": " + s.refusal;
      }
      return false;
    }
    if (s.created) wasConnected = true;
    // The endpoint is healthy and the callback has already received the reset, so there is no loss
    // report, no wait and no change of endpoint.
    if (s.compacted) continue;  // at once, from now
    std::string why = !s.failure.empty() ? s.failure
                      : rc != CURLE_OK   ? std::string(curl_easy_strerror(rc))
                                         : std::string("the stream ended");
    if (wasConnected) {
      MailStoreEtcdWatchUpdate lost;
      lost.connected = false;
      // The last revision covered so far: with next at 51 this is 50. It is 0 when no revision is
      // known yet.
      lost.revision = next > 0 ? next - 1 : 0;
      lost.error = endpoint + ": " + why;
      if (!callback(lost)) return true;
      wasConnected = false;
    }
    MS_LOG(kModule, 3, "etcd watch: %s: %s, trying the next endpoint", endpoint.c_str(),
           why.c_str());
    index = (index + 1) % n;
    // Wait before the next attempt, looking at the stop flag meanwhile.
    for (int waited = 0; waited < retryMs && !(stop && stop->load()); waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(50, retryMs - waited)));
  }
  return true;
}

// etcd treats a key that doesn't exist as having create revision 0, so this holds exactly while
// the key is absent. With a put in the success list it makes a create that can't overwrite.
MailStoreEtcdCompare MailStoreEtcdCompare::absent(std::string key) {
  return createRevisionIs(std::move(key), 0);
}
MailStoreEtcdCompare MailStoreEtcdCompare::valueIs(std::string key, std::string value) {
  MailStoreEtcdCompare c;
  c.key = std::move(key);
  c.target = Target::value;
  c.value = std::move(value);
  return c;
}
// Holds while the key is still the same incarnation: overwriting keeps the create revision,
// whereas deleting the key and making it again changes it.
MailStoreEtcdCompare MailStoreEtcdCompare::createRevisionIs(std::string key,
                                                            std::int64_t revision) {
  MailStoreEtcdCompare c;
  c.key = std::move(key);
  c.target = Target::createRevision;
  c.number = revision;
  return c;
}
// Holds while the key hasn't been written since it was read at that revision. The number field is
// shared with the other compares, so changing the target is enough.
MailStoreEtcdCompare MailStoreEtcdCompare::modRevisionIs(std::string key, std::int64_t revision) {
  MailStoreEtcdCompare c = createRevisionIs(std::move(key), revision);
  c.target = Target::modRevision;
  return c;
}
// The lease ID travels in the same number field; 0 matches a key that has no lease.
MailStoreEtcdCompare MailStoreEtcdCompare::leaseIs(std::string key, std::int64_t lease) {
  MailStoreEtcdCompare c = createRevisionIs(std::move(key), lease);
  c.target = Target::lease;
  return c;
}

MailStoreEtcdOp MailStoreEtcdOp::get(std::string key, bool prefix) {
  MailStoreEtcdOp op;
  op.kind = Kind::get;
  op.key = std::move(key);
  op.prefix = prefix;
  return op;
}
// A nonzero lease ties the key to it, so etcd removes the key when that lease expires or is
// revoked.
MailStoreEtcdOp MailStoreEtcdOp::put(std::string key, std::string value, std::int64_t lease) {
  MailStoreEtcdOp op;
  op.kind = Kind::put;
  op.key = std::move(key);
  op.value = std::move(value);
  op.lease = lease;
  return op;
}
MailStoreEtcdOp MailStoreEtcdOp::remove(std::string key, bool prefix) {
  MailStoreEtcdOp op;
  op.kind = Kind::remove;
  op.key = std::move(key);
  op.prefix = prefix;
  return op;
}
