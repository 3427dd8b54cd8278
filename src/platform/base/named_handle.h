// A store object known by its physical name only (a folder by its
// directory, most often), for index entries whose parent handle must name
// it: the entry reads and changes the index through the name, and nothing
// else of a handle is asked of it. It answers as a folder handle.
#pragma once

#include <string>
#include <utility>

#include "mailstor/base/qlobj.h"

class NamedHandle final : public StoreHandle {
 public:
  explicit NamedHandle(std::string name) : name_(std::move(name)) {}
  const char* StoreHandleQueryName(Environment*) override { return name_.c_str(); }
  std::uint32_t StoreHandleSetPhysName(Environment*, const char*) override { return 1; }
  StoreHandle* StoreHandleQueryParent(Environment*) override { return nullptr; }
  SESSION* StoreHandleQuerySession(Environment*) override { return nullptr; }
  std::uint32_t StoreHandleQueryType(Environment*) override { return 1; }  // HT_FOLDER

 private:
  std::string name_;
};
