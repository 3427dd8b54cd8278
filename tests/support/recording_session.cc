/*
 * Installs a static callback as a session's notification handler and keeps a record of each
 * notification. What an object says of itself is copied during the call, since the pointers may be
 * stale by the time a test looks. The records and the answer given back to the session share one
 * mutex, and readers get copies. Ownership of the session decides what the destructor does.
 */
#include "support/recording_session.h"

#include "mailstor/base/index.h"
#include "mailstor/mailctrl/handle.h"

RecordingSession::RecordingSession(const std::string& root, const std::string& userId) {
  Environment ev;
  session_ = qorNew<SSESSION>(SSESSIONClass(), &ev);
  if (!root.empty()) session_->SessionSetRootPath(&ev, root.c_str());
  if (!userId.empty()) session_->SessionSetUserId(&ev, userId.c_str());
  // Passes this object as the context, which record casts back to reach the list and the answer.
  session_->SessionSetNotificationHandler(&ev, &RecordingSession::record, this);
}

RecordingSession::~RecordingSession() {
  Environment ev;
  if (owned_) {
    qorFree(session_, &ev);
  } else if (qorIsLive(session_)) {
    // A released session may already have been freed by its new owner, hence the liveness check.
    // One that lives on must lose the handler, or it would call into a destroyed object.
    session_->SessionSetNotificationHandler(&ev, nullptr, nullptr);
  }
}

SSESSION* RecordingSession::release() {
  owned_ = false;
  return session_;
}

std::uint32_t RecordingSession::record(void* context, SESSION*, std::uint32_t code, QLOBJ** objects,
                                       std::uint32_t count, std::uint32_t mode) {
  auto* self = static_cast<RecordingSession*>(context);
  Environment ev;
  RecordedNotification n;
  n.code = code;
  n.count = count;
  n.mode = mode;
  // With a null array the count is still recorded, but the per-object lists stay empty.
  for (std::uint32_t i = 0; objects && i < count; ++i) {
    QLOBJ* o = objects[i];
    n.objects.push_back(o);
    n.handles.push_back(o ? o->ObjQueryHandle(&ev) : nullptr);
    n.parentHandles.push_back(o ? o->ObjQueryParentHandle(&ev) : nullptr);
    n.classes.emplace_back(o ? o->qorGetClassName() : "");
    StoreHandle* h = n.handles.back();
    n.handlesLive.push_back(h && qorObjIsA(static_cast<HANDLE*>(h), HANDLEClass()) ? 1 : 0);
    if (qorObjIsA(o, INDEXClass())) {
      auto* e = static_cast<INDEX*>(o);
      const char* fn = e->ObjQueryFileName(&ev);
      n.fileNames.push_back(fn ? fn : "");
      n.kinds.push_back(e->IndexQueryKind(&ev));
      n.childCounts.push_back(e->IndexQueryChildCount(&ev));
    } else {
      // Placeholders keep the lists in step, so position i means the same object in each of them.
      n.fileNames.emplace_back();
      n.kinds.push_back(0);
      n.childCounts.push_back(0);
    }
  }
  // Locked only now, so the objects are queried without the mutex held.
  std::lock_guard<std::mutex> g(self->mutex_);
  self->records_.push_back(std::move(n));
  return self->answer_;
}

std::vector<RecordedNotification> RecordingSession::notifications() const {
  std::lock_guard<std::mutex> g(mutex_);
  return records_;
}

std::size_t RecordingSession::count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return records_.size();
}

std::vector<RecordedNotification> RecordingSession::withCode(std::uint32_t code) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<RecordedNotification> out;
  for (const auto& r : records_)
    if (r.code == code) out.push_back(r);
  return out;
}

void RecordingSession::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  records_.clear();
}

void RecordingSession::setAnswer(std::uint32_t answer) {
  std::lock_guard<std::mutex> g(mutex_);
  answer_ = answer;
}
