// A real etcd cluster for a test: Debian's etcd-server, its members on
// loopback on free ports, their data in a temporary directory, started by
// the constructor and stopped (and removed) by the destructor. Members can
// be killed, stopped, continued and started again, to see what the store's
// hosts make of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class EtcdCluster {
 public:
  // Starts the members and waits until every one answers; ok() says whether
  // it did, error() why not (etcd not installed, no quorum in time).
  explicit EtcdCluster(int members = 3);
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int size() const { return static_cast<int>(members_.size()); }
  // "http://127.0.0.1:PORT", one per member.
  std::vector<std::string> endpoints() const;
  std::string endpoint(int member) const { return members_[member].clientUrl; }
  const std::string& dir() const { return dir_; }

  void kill(int member);    // SIGKILL, and waits for it
  void pause(int member);   // SIGSTOP
  void resume(int member);  // SIGCONT
  // Starts a killed member again on its data, and waits until it answers.
  bool restart(int member);
  // The member that leads, as the members that answer say; -1 where none does.
  int leader() const;
  // Whether the member answers a read (of any kind) within timeoutMs.
  bool answers(int member, int timeoutMs = 1000) const;

 private:
  struct Member {
    std::string name, clientUrl, peerUrl, dataDir, log;
    pid_t pid = -1;
  };
  bool startAll(int members);
  bool spawn(Member& m, bool fresh);
  void stopAll();

  std::string dir_;
  std::string initialCluster_;
  std::vector<Member> members_;
  bool ok_ = false;
  std::string error_;
};
