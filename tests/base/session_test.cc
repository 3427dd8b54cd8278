// SESSION: the root path callers shorten in place, and notifications.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mailstor/base/index.h"
#include "mailstor/base/session.h"

namespace {

// Checks a session's root path buffer and its notification callback. The context pointer given
// with the handler leads back to a Seen, to which record appends the code and objects of each
// call, so the test can compare the whole sequence at the end.
struct Seen {
  std::vector<std::uint32_t> codes;
  std::vector<QLOBJ*> objects;
};

std::uint32_t record(void* ctx, SESSION*, std::uint32_t code, QLOBJ** objs, std::uint32_t n,
                     std::uint32_t) {
  auto* s = static_cast<Seen*>(ctx);
  s->codes.push_back(code);
  // A post with a null array and a count of 0 adds an empty range, leaving just its code.
  s->objects.insert(s->objects.end(), objs, objs + n);
  return 0;
}

TEST(Session, RootPathIsTheSessionsOwnCopyAndNotificationsReachTheHandler) {
  Environment ev;
  SESSION* s = qorNew<SESSION>(SESSIONClass(), &ev);
  EXPECT_EQ(s->SessionQueryRootPath(&ev), nullptr);
  std::string root = "/srv/mail/ann//";
  s->SessionSetRootPath(&ev, root.c_str());
  root[1] = 'X';  // a copy was taken
  char* p = s->SessionQueryRootPath(&ev);
  // The cut is made in the buffer the session returned, and the next query must show it.
  p[std::strlen(p) - 1] = '\0';  // a caller cuts one trailing '/'
  EXPECT_STREQ(s->SessionQueryRootPath(&ev), "/srv/mail/ann/");

  INDEX* e = INDEXClass()->M_IndexCreate(&ev);
  QLOBJ* objs[] = {e};
  // With no handler set yet, the post returns 0 and nothing is recorded.
  EXPECT_EQ(s->SessionPostNotification(&ev, SESSION_NOTIFY_CHANGED, 0, objs, 1, 0), 0u);
  Seen seen;
  s->SessionSetNotificationHandler(&ev, &record, &seen);
  s->SessionPostNotification(&ev, SESSION_NOTIFY_CHANGED, 0, objs, 1, 0);
  s->SessionPostNotification(&ev, SESSION_NOTIFY_DELETED, 0, nullptr, 0, 0);
  EXPECT_EQ(seen.codes, (std::vector<std::uint32_t>{0xA0, 0x90}));
  EXPECT_EQ(seen.objects, (std::vector<QLOBJ*>{e}));
  qorFree(e, &ev);
  qorFree(s, &ev);
}

}  // namespace
