// A store handle with a name, a parent and a type and nothing behind it:
// what the base, server and MIME libraries see of a handle, for the tests of
// those layers (the handle layer's own tests use real handles). A rename
// through it changes its name and is counted, unless it is made to refuse.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "mailstor/base/qlobj.h"

class FakeStoreHandle : public StoreHandle {
 public:
  explicit FakeStoreHandle(std::string name = "", StoreHandle* parent = nullptr,
                           std::uint32_t type = 0)
      : name(std::move(name)), parent(parent), type(type) {}
  virtual ~FakeStoreHandle() = default;

  const char* StoreHandleQueryName(Environment*) override {
    return name.empty() ? nullptr : name.c_str();
  }
  std::uint32_t StoreHandleSetPhysName(Environment*, const char* n) override {
    if (refuseRenames) return 1;
    name = n ? n : "";
    ++renames;
    return 0;
  }
  StoreHandle* StoreHandleQueryParent(Environment*) override { return parent; }
  SESSION* StoreHandleQuerySession(Environment*) override { return nullptr; }
  std::uint32_t StoreHandleQueryType(Environment*) override { return type; }

  std::string name;
  StoreHandle* parent;
  std::uint32_t type;
  int renames = 0;
  bool refuseRenames = false;
};
