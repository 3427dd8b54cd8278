// A client of etcd (v3 API) through its HTTP/JSON gateway: the store's hosts
// keep who owns which cell, where each host listens and which cell each user
// lives in as etcd keys (docs/cluster.md).
//
// Every call is synchronous and bounded: each endpoint is given the
// options' timeout, and an endpoint that cannot be reached, times out or
// answers that it cannot serve (no leader, a request etcd timed out) makes
// the call go on to the next one. The endpoint that last answered is tried
// first by the next call. A write whose answer was lost may still have been
// applied by the cluster before the call went on to the next endpoint: a
// caller that must know reads the key back (a put-if-absent compares the
// key's lease with its own).
//
// The client is safe to use from several threads at once. It logs no
// request body, value or password; errors name the endpoint and the cause.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mailstor/export.h"

MAILSTOR_API_BEGIN

struct MailStoreEtcdOptions {
  // "http://host:port" or "https://host:port" ("host:port" means http).
  std::vector<std::string> endpoints;
  // Per endpoint tried: the whole request, and connecting alone.
  int timeoutMs = 2000;
  int connectTimeoutMs = 500;
  // For https endpoints: the CA that signed the members' certificates, and
  // this client's certificate and key where the cluster asks for one.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // etcd's own authentication, where the cluster has it turned on; the
  // password is sent only to /v3/auth/authenticate and never logged.
  std::string user;
  std::string password;
};

enum class MailStoreEtcdStatus {
  ok,
  // No endpoint answered (refused, timed out, no leader, no quorum): try
  // again later; nothing is known about the cluster's state.
  unavailable,
  // etcd answered and refused the request (a lease that is gone, a bad
  // argument, permission denied); code holds its gRPC code.
  refused,
  // The answer could not be read (not JSON, fields of the wrong kind).
  bad_answer,
};

struct MailStoreEtcdError {
  MailStoreEtcdStatus status = MailStoreEtcdStatus::ok;
  int code = 0;  // etcd's gRPC code where it gave one
  std::string message;
};

struct MailStoreEtcdKeyValue {
  std::string key;
  std::string value;
  std::int64_t createRevision = 0;
  std::int64_t modRevision = 0;
  std::int64_t version = 0;
  std::int64_t lease = 0;
};

struct MailStoreEtcdRange {
  std::int64_t revision = 0;  // the store's revision when it was read
  std::vector<MailStoreEtcdKeyValue> kvs;
  std::int64_t count = 0;  // keys in the range (kvs may hold fewer: limit)
  bool more = false;
};

// One comparison of a transaction.
struct MailStoreEtcdCompare {
  enum class Target { version, createRevision, modRevision, value, lease };
  enum class Result { equal, notEqual, greater, less };
  std::string key;
  Target target = Target::createRevision;
  Result result = Result::equal;
  std::int64_t number = 0;  // for every target but value
  std::string value;        // for value

  // The key does not exist (its create revision is 0).
  static MailStoreEtcdCompare absent(std::string key);
  static MailStoreEtcdCompare valueIs(std::string key, std::string value);
  static MailStoreEtcdCompare createRevisionIs(std::string key, std::int64_t revision);
  static MailStoreEtcdCompare modRevisionIs(std::string key, std::int64_t revision);
  static MailStoreEtcdCompare leaseIs(std::string key, std::int64_t lease);
};

// One operation of a transaction's branch.
struct MailStoreEtcdOp {
  enum class Kind { get, put, remove };
  Kind kind = Kind::get;
  std::string key;
  std::string value;       // put
  std::int64_t lease = 0;  // put: 0 for none
  bool prefix = false;     // get, remove: every key that begins with key

  static MailStoreEtcdOp get(std::string key, bool prefix = false);
  static MailStoreEtcdOp put(std::string key, std::string value, std::int64_t lease = 0);
  static MailStoreEtcdOp remove(std::string key, bool prefix = false);
};

struct MailStoreEtcdTxnResult {
  bool succeeded = false;     // the comparisons held: the success branch ran
  std::int64_t revision = 0;  // the store's revision after the transaction
  // The answer of each get of the branch that ran, in order.
  std::vector<MailStoreEtcdRange> ranges;
};

// A change a watch reports.
struct MailStoreEtcdEvent {
  enum class Type { put, remove };
  Type type = Type::put;
  MailStoreEtcdKeyValue kv;  // a removed key has only its key and mod revision
};

// What a watch hands its callback: the events of one revision or more, or
// a note that the watch lost its stream (connected false) or could not go
// on from where it was (reset: history was compacted, so the caller reads
// the keys again and the watch goes on from the current revision).
struct MailStoreEtcdWatchUpdate {
  std::vector<MailStoreEtcdEvent> events;
  std::int64_t revision = 0;
  bool connected = true;
  bool reset = false;
  std::string error;  // why the stream was lost, where connected is false
};

class MailStoreEtcdClient {
 public:
  explicit MailStoreEtcdClient(MailStoreEtcdOptions options);
  ~MailStoreEtcdClient();
  MailStoreEtcdClient(const MailStoreEtcdClient&) = delete;
  MailStoreEtcdClient& operator=(const MailStoreEtcdClient&) = delete;

  const MailStoreEtcdOptions& options() const;

  // The key, or every key that begins with it (prefix), in key order; an
  // absent key gives an empty kvs. limit 0: all of them.
  bool get(const std::string& key, MailStoreEtcdRange* out, MailStoreEtcdError* error);
  bool getPrefix(const std::string& prefix, MailStoreEtcdRange* out, MailStoreEtcdError* error,
                 std::int64_t limit = 0);
  // revision: the store's revision after the put (may be null).
  bool put(const std::string& key, const std::string& value, std::int64_t lease,
           std::int64_t* revision, MailStoreEtcdError* error);
  // deleted: how many keys went (may be null).
  bool remove(const std::string& key, bool prefix, std::int64_t* deleted,
              MailStoreEtcdError* error);
  bool txn(const std::vector<MailStoreEtcdCompare>& compare,
           const std::vector<MailStoreEtcdOp>& success, const std::vector<MailStoreEtcdOp>& failure,
           MailStoreEtcdTxnResult* out, MailStoreEtcdError* error);

  // A lease of ttlSeconds; *ttl is what the cluster granted.
  bool leaseGrant(std::int64_t ttlSeconds, std::int64_t* id, std::int64_t* ttl,
                  MailStoreEtcdError* error);
  // Renews the lease; *ttl is its new time to live, 0 where the lease has
  // already expired (or was revoked): its keys are gone.
  bool leaseKeepAlive(std::int64_t id, std::int64_t* ttl, MailStoreEtcdError* error);
  // Ends the lease and removes its keys. A lease that is already gone is
  // no error.
  bool leaseRevoke(std::int64_t id, MailStoreEtcdError* error);
  // The seconds the lease has left, -1 where it is gone.
  bool leaseTimeToLive(std::int64_t id, std::int64_t* ttl, MailStoreEtcdError* error);

  // Watches the key (or every key under the prefix) from startRevision (0:
  // from now) and calls back on the calling thread for each update until
  // *stop is set or the callback answers false. A lost stream is reported
  // (connected false) and taken up again on the next endpoint from the
  // revision after the last one seen, so no change is missed; between
  // attempts it waits retryMs. *stop is looked at least every 200 ms.
  // Answers false only where etcd refused the watch itself (error says why).
  bool watch(const std::string& key, bool prefix, std::int64_t startRevision,
             const std::function<bool(const MailStoreEtcdWatchUpdate&)>& callback,
             const std::atomic<bool>* stop, MailStoreEtcdError* error, int retryMs = 500);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The end of the key range that holds every key beginning with prefix (the
// prefix with its last byte that is not 0xff incremented; "\0" for all keys).
std::string MailStoreEtcdPrefixEnd(const std::string& prefix);

MAILSTOR_API_END
