// MAILUTIL: a second hand-over as a receiving server meets it
// (mailstor/mailutil/handover.h), on the record of hand-overs delivered
// that the new-mail thread and delivery keep (arrival_seen.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "internal/base/guard.h"
#include "internal/base/sysio.h"
#include "internal/mailutil/arrival_seen.h"
#include "mailstor/base/log.h"
#include "mailstor/mailutil/arrival.h"
#include "mailstor/mailutil/handover.h"
#include "mailstor/module.h"

namespace {
// Lets a receiving server notice that a letter is being handed over a second time.
// MailStoreHandoverPeerOf names the sender; the check combines that name with the queue ID, or a
// digest of the letter, into a key and reserves it in the inbox's record until it is destroyed.
// The caller looks at held() first, then asks delivered() for each recipient. Where no check can
// be made, held() stays true and delivered() answers false, so delivery goes ahead.
constexpr const char* kModule = "MAILUTIL";
}  // namespace

// A local peer is named by its user ID, such as "1000", a network peer by "ip:" and its address
// without the port, so a new connection from the same host gets the same name. Failure gives an
// empty string.
std::string MailStoreHandoverPeerOf(int fd) try {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  if (ss.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t n = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return std::string();
    return std::to_string(static_cast<unsigned long>(cred.uid));
  }
  // getsockname has overwritten len with the size of its own result.
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, host, sizeof host);
  else if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, host, sizeof host);
  return *host ? std::string("ip:") + host : std::string();
}
MAILSTOR_CATCH_AT_EDGE("MAILUTIL", "MailStoreHandoverPeerOf", return std::string())

struct MailStoreHandoverCheck::Impl {
  arrival::SeenHandovers* seen = nullptr;  // null: no check
  std::string key;
  // Only the timeout clears this.
  bool held = true;
};

MailStoreHandoverCheck::MailStoreHandoverCheck(const std::string& peer, const std::string& queueId,
                                               const void* letter, std::size_t size, int waitMs)
    : impl_(std::make_unique<Impl>()) {
  try {
    const long window = arrival::SeenWindow();
    if (window <= 0) return;
    const std::string key = arrival::HandoverKey(
        peer, queueId, queueId.empty() ? arrival::DataDigest(letter, size) : std::string());
    if (key.empty()) return;
    char* root = nullptr;
    char* inbox = nullptr;
    char* nowhere = nullptr;
    MailStoreGetServerBoxes(&root, &inbox, &nowhere);
    const std::string dir = inbox ? inbox : "";
    std::free(root);
    std::free(inbox);
    std::free(nowhere);
    if (dir.empty()) return;
    int dirFd = sysio::openDir(dir.c_str());
    if (dirFd < 0) return;
    arrival::SeenHandovers* seen = arrival::SeenHandovers::Of(dirFd, dir, window);
    sysio::close(dirFd);
    if (!seen) return;
    // Another delivery of it (a session the MTA gave up on, recovery's)
    // decides what this one still has to do.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // The key is tried before the clock is read, so a waitMs of 0 still gets one attempt; 100
    // allows about six, 20 ms apart.
    while (!seen->reserve(key)) {
      if (std::chrono::steady_clock::now() >= until) {
        MS_LOG(kModule, 4,
               "MailStoreHandoverCheck: the same hand-over (%s) is still being delivered; this "
               "one is put off",
               key.c_str());
        // seen stays null here, which keeps the destructor from releasing the other delivery's
        // reservation.
        impl_->held = false;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    impl_->seen = seen;
    impl_->key = key;
  } catch (const std::exception& e) {
    MS_LOG(kModule, 5, "MailStoreHandoverCheck: %s", e.what());
  }
}

// Releasing the key lets a waiting delivery proceed, so this object must live until the letter's
// deliveries are recorded.
MailStoreHandoverCheck::~MailStoreHandoverCheck() {
  if (impl_->seen) impl_->seen->release(impl_->key);
}

bool MailStoreHandoverCheck::held() const { return impl_->held; }

// Also false when the key wasn't reserved, so it means little unless held() is true.
bool MailStoreHandoverCheck::delivered(const std::string& user,
                                       const std::string& addressee) const {
  // No log of this hand-over's own is written yet: any record counts.
  return impl_->seen && impl_->seen->has(impl_->key, user, addressee, std::string());
}
