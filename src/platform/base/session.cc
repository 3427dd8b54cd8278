// SESSION: the base session of the store.
#include "mailstor/base/session.h"

// Registers SESSION with the class system and relays posted notifications to the callback the
// session holds, handing it the stored context and the session itself.
QOR_DEFINE_CLASS(SESSION, QorClass, &QLOBJNewClass, nullptr,
                 qorDescribe<SESSION>("SESSION", "QLOBJ",
                                      {"SessionQueryRootPath", "SessionSetRootPath",
                                       "SessionQueryUserId", "SessionSetUserId",
                                       "SessionPostNotification", "SessionSetNotificationHandler"},
                                      false, false))

std::uint32_t SESSION::SessionPostNotification(Environment*, std::uint32_t code, std::uint32_t,
                                               QLOBJ** objects, std::uint32_t count,
                                               std::uint32_t mode) {
  // Without a callback the post returns 0; otherwise the callback's own result goes back
  // unchanged.
  if (!notify_) return 0;
  return notify_(notifyContext_, this, code, objects, count, mode);
}
