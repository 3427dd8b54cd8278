// The storage object a piece of work goes through: the server session's own,
// or, for work without a server session (or whose session has none), a
// temporary one of the default storage class that goes with this object.
#pragma once

class MAILSTOR;
class SESSION;
struct Environment;

class SessionStorage {
 public:
  SessionStorage(Environment* ev, SESSION* session);
  ~SessionStorage();
  SessionStorage(const SessionStorage&) = delete;
  SessionStorage& operator=(const SessionStorage&) = delete;
  // Null only when no storage class is known.
  MAILSTOR* get() const { return store_; }

 private:
  Environment* ev_;
  MAILSTOR* store_ = nullptr;
  bool temporary_ = false;
};
