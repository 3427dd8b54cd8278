// The etcd client's calls against a real 3-member etcd on loopback, beside
// the same requests as bare libcurl POSTs on one reused handle (the least a
// call through the HTTP gateway can cost): p50 and p99 of each, and the
// ratio of the client's p50 to the bare one's, over several rounds.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mailstor/cluster/etcd.h"
#include "support/etcd_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Both figures are in milliseconds, since main() feeds stats() with values from ms().
struct Stats {
  double p50 = 0, p99 = 0;
};

// Takes the samples by value because it sorts them, and needs at least one. The percentiles are
// picked by index, without interpolation: for 300 samples p50 is v[150] and p99 is v[297], the
// third largest.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

// A libcurl write callback must return the number of bytes it was given, or the transfer is
// aborted. Only the length of the response is kept, as that many spaces.
std::size_t sink(char*, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, ' ');
  return size * n;
}

// One reused handle, as the client's pool keeps them.
struct Bare {
  // The handle lives as long as the object, so libcurl can keep the connection open from one
  // post() to the next and the calls don't each pay for a new one.
  CURL* c = curl_easy_init();
  std::string out;
  ~Bare() { curl_easy_cleanup(c); }
  void post(const std::string& url, const std::string& body) {
    out.clear();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // libcurl keeps this pointer without copying the body, so the string must outlive
    // curl_easy_perform() below. Binding the parameter by reference for the whole call ensures
    // that.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_perform(c);
  }
};

// The gateway's JSON carries keys and values as base64. Three bytes become four characters and a
// shorter tail is padded: "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string b64(const std::string& s) {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string o;
  std::size_t i = 0;
  // Written as i + 2 < size() because size() - 2 would wrap around for strings shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    o += a[v >> 18 & 63];
    o += a[v >> 12 & 63];
    o += a[v >> 6 & 63];
    o += a[v & 63];
  }
  // One or two bytes are left. For "M" (77), v is 0x4D0000, whose top two groups are 19 and 16, so
  // "TQ" and then two pads.
  if (i < s.size()) {
    unsigned v = (unsigned char)s[i] << 16 | (i + 1 < s.size() ? (unsigned char)s[i + 1] << 8 : 0);
    o += a[v >> 18 & 63];
    o += a[v >> 12 & 63];
    o += i + 1 < s.size() ? a[v >> 6 & 63] : '=';
    o += '=';
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Both counts must be at least 1: the medians below index into vectors that hold one entry per
  // call or per round.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int calls = argc > 2 ? std::atoi(argv[2]) : 300;
  EtcdCluster etcd;
  if (!etcd.ok()) {
    std::printf("etcd_bench: SKIPPED: %s\n", etcd.error().c_str());
    return 0;
  }
  // The leader's endpoint first, so neither side pays for a forward.
  int leader = std::max(0, etcd.leader());
  MailStoreEtcdOptions o;
  o.endpoints = {etcd.endpoint(leader)};
  MailStoreEtcdClient client(o);
  MailStoreEtcdError error;
  Bare bare;
  const std::string url = etcd.endpoint(leader);
  std::int64_t lease = 0, ttl = 0;
  // This lease is shared by both sides: the puts attach their keys to it and the keepalives renew
  // it.
  client.leaseGrant(60, &lease, &ttl, &error);

  const char* names[] = {"lease grant", "compare-and-swap (put if absent)", "lease keepalive",
                         "get"};
  // Milliseconds printed beside the results at the end; 0 means there is no figure to print for
  // that operation.
  const double issue[] = {1.9, 2.2, 1.1, 0};
  std::vector<std::vector<double>> ratios(4), p50s(4), p99s(4);
  for (int r = 0; r < rounds; ++r) {
    for (int op = 0; op < 4; ++op) {
      std::vector<double> mine, base;
      for (int i = 0; i < calls; ++i) {
        // Each call gets a key of its own, such as /bench/2/1/17, so the "absent" comparison holds
        // and the put branch is the one timed.
        std::string key =
            "/bench/" + std::to_string(r) + "/" + std::to_string(op) + "/" + std::to_string(i);
        // The bare request needs a different key: the client has just created the first one, and
        // with it the bare transaction would take its failure branch.
        std::string keyB = key + "b";
        auto t0 = Clock::now();
        switch (op) {
          case 0: {
            std::int64_t id = 0;
            client.leaseGrant(30, &id, &ttl, &error);
            break;
          }
          case 1: {
            MailStoreEtcdTxnResult res;
            client.txn({MailStoreEtcdCompare::absent(key)},
                       {MailStoreEtcdOp::put(key, "{\"host\":\"h1\"}", lease)},
                       {MailStoreEtcdOp::get(key)}, &res, &error);
            break;
          }
          case 2:
            client.leaseKeepAlive(lease, &ttl, &error);
            break;
          case 3: {
            MailStoreEtcdRange range;
            // Reads the key written by the first compare-and-swap of round 0, so operation 1 has
            // to run before operation 3.
            client.get("/bench/0/1/0", &range, &error);
            break;
          }
        }
        // Ends the client's time and starts the bare request's, which therefore includes building
        // the JSON body and its base64.
        auto t1 = Clock::now();
        switch (op) {
          case 0:
            bare.post(url + "/v3/lease/grant", "{\"TTL\":\"30\"}");
            break;
          case 1:
            // A create revision of 0 means the key does not exist, the same condition as absent()
            // on the client's side. 64-bit integers travel as strings in this JSON.
            bare.post(
                url + "/v3/kv/txn",
                "{\"compare\":[{\"key\":\"" + b64(keyB) +
                    "\",\"target\":\"CREATE\",\"result\":\"EQUAL\",\"create_revision\":\"0\"}],"
                    "\"success\":[{\"request_put\":{\"key\":\"" +
                    b64(keyB) + "\",\"value\":\"" + b64("{\"host\":\"h1\"}") + "\",\"lease\":\"" +
                    std::to_string(lease) + "\"}}],\"failure\":[{\"request_range\":{\"key\":\"" +
                    b64(keyB) + "\"}}]}");
            break;
          case 2:
            bare.post(url + "/v3/lease/keepalive", "{\"ID\":\"" + std::to_string(lease) + "\"}");
            break;
          case 3:
            bare.post(url + "/v3/kv/range", "{\"key\":\"" + b64("/bench/0/1/0") + "\"}");
            break;
        }
        auto t2 = Clock::now();
        mine.push_back(ms(t1 - t0));
        base.push_back(ms(t2 - t1));
      }
      Stats m = stats(mine), b = stats(base);
      p50s[op].push_back(m.p50);
      p99s[op].push_back(m.p99);
      ratios[op].push_back(m.p50 / b.p50);
      std::printf(
          "round %d  %-34s client p50 %.3f ms p99 %.3f ms | bare libcurl p50 %.3f ms p99 %.3f ms | "
          "ratio %.2f\n",
          r + 1, names[op], m.p50, m.p99, b.p50, b.p99, m.p50 / b.p50);
    }
  }
  std::printf("\nOver %d rounds of %d calls (median [range]):\n", rounds, calls);
  for (int op = 0; op < 4; ++op) {
    // Returns the whole vector sorted, so the caller reads the median from the middle and the
    // range from both ends. With 5 rounds the median is element 2.
    auto med = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    auto r = med(ratios[op]);
    auto p = med(p50s[op]);
    auto q = med(p99s[op]);
    std::printf("  %-34s p50 %.3f ms [%.3f-%.3f], p99 %.3f ms; client/bare %.2f [%.2f-%.2f]",
                names[op], p[p.size() / 2], p.front(), p.back(), q[q.size() / 2], r[r.size() / 2],
                r.front(), r.back());
    if (issue[op] > 0) std::printf("; the issue measured %.1f ms", issue[op]);
    std::printf("\n");
  }
  return 0;
}
