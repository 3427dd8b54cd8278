// The etcd cluster of tests/support/etcd_cluster.h for tests written as
// scripts: starts it, prints "endpoints URL,URL,URL" (or "error WHY" and
// exits 1), then takes one command a line on standard input, answering
// each with "ok" or "error": kill N, pause N, resume N, restart N, leader
// (answers the member's number, or -1). The cluster stops at the end of the
// input, or when the script dies.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "support/etcd_cluster.h"

int main(int argc, char** argv) {
  int members = argc > 1 ? std::atoi(argv[1]) : 3;
  EtcdCluster etcd(members < 1 ? 3 : members);
  if (!etcd.ok()) {
    std::cout << "error " << etcd.error() << std::endl;
    return 1;
  }
  std::string list;
  for (const std::string& e : etcd.endpoints()) list += (list.empty() ? "" : ",") + e;
  std::cout << "endpoints " << list << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    int n = -1;
    in >> command >> n;
    bool valid = n >= 0 && n < etcd.size();
    if (command == "leader") {
      std::cout << etcd.leader() << std::endl;
    } else if (!valid) {
      std::cout << "error no member " << n << std::endl;
    } else if (command == "kill") {
      etcd.kill(n);
      std::cout << "ok" << std::endl;
    } else if (command == "pause") {
      etcd.pause(n);
      std::cout << "ok" << std::endl;
    } else if (command == "resume") {
      etcd.resume(n);
      std::cout << "ok" << std::endl;
    } else if (command == "restart") {
      std::cout << (etcd.restart(n) ? "ok" : "error it did not come back") << std::endl;
    } else {
      std::cout << "error unknown command " << command << std::endl;
    }
  }
  return 0;
}
