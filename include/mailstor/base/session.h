// SESSION: a client's session with the store, as the base library knows it:
// the root directory of the user's store, the user ID, and the channel on
// which the store tells the client about changes (SessionPostNotification).
// The server's SSESSION derives from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

// Notification codes.
constexpr std::uint32_t SESSION_NOTIFY_CHANGED = 0xA0;  // entries listed, added or changed
constexpr std::uint32_t SESSION_NOTIFY_DELETED = 0x90;
constexpr std::uint32_t SESSION_NOTIFY_MOVED = 0x16;
constexpr std::uint32_t SESSION_NOTIFY_MOVED_SELF = 0x72;

class SESSION;
// Receives a session's notifications when set (SessionSetNotificationHandler).
// The objects may be reused as soon as the call returns.
using SessionNotificationFn = std::uint32_t (*)(void* context, SESSION* session, std::uint32_t code,
                                                QLOBJ** objects, std::uint32_t count,
                                                std::uint32_t mode);

class SESSION : public QLOBJ {
 public:
  // The session's own modifiable copy of its root directory, or null. Callers
  // may shorten it in place (a trailing '/' is cut by writing a zero over it);
  // later queries see the shortened text.
  char* SessionQueryRootPath(Environment*) { return root_ ? root_->data() : nullptr; }
  std::uint32_t SessionSetRootPath(Environment*, const char* root) {
    if (root)
      root_ = std::string(root);
    else
      root_.reset();
    return 0;
  }
  const char* SessionQueryUserId(Environment*) const { return user_ ? user_->c_str() : nullptr; }
  std::uint32_t SessionSetUserId(Environment*, const char* user) {
    if (user)
      user_ = user;
    else
      user_.reset();
    return 0;
  }

  // Hands objects to the session's client: a code (SESSION_NOTIFY_*), 0, the
  // objects, their count and a mode. The base session passes them to its
  // handler and answers its result, or 0 when it has none.
  virtual std::uint32_t SessionPostNotification(Environment* ev, std::uint32_t code,
                                                std::uint32_t reserved, QLOBJ** objects,
                                                std::uint32_t count, std::uint32_t mode);
  std::uint32_t SessionSetNotificationHandler(Environment*, SessionNotificationFn fn,
                                              void* context) {
    notify_ = fn;
    notifyContext_ = context;
    return 0;
  }

 private:
  std::optional<std::string> root_;
  std::optional<std::string> user_;
  SessionNotificationFn notify_ = nullptr;
  void* notifyContext_ = nullptr;
};

QOR_DECLARE_CLASS(SESSION, QorClass)

MAILSTOR_API_END
