// The registry under several threads at once: object states found or made
// by name, pairs added and removed, object states renamed and destroyed with
// their last pair, as the handle layer does it under the global mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "mailctrl/registry_fixture.h"

namespace {

// One user of an object: the object state it holds and its own pair.
struct Use {
  OBJSTATE* os;
  HANDLE* handle;
};

TEST_F(RegistryTest, ThreadsFindRenameAndReleaseObjectStatesWithoutLosingAny) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
  constexpr int kNames = 64;  // shared by all threads, so they meet on object states
  auto name_of = [](int n) {
    return "/srv/mail/users/u" + std::to_string(n % 7) + "/InBox/" + std::to_string(n) + ".ENV";
  };
  // Buckets keep their lists once made: make them before counting.
  for (int n = 0; n < 2 * kNames; ++n) gs->GlobalStateDeleteItem(&ev, 1, Named(name_of(n).c_str()));
  std::size_t liveBefore = qorLiveObjectCount();
  std::atomic<int> errors{0};
  std::atomic<int> renames{0};

  auto acquire = [&](Environment* ev, const std::string& name, HANDLE* h) -> Use {
    GlobalStateLock lock(ev);
    if (!lock.owned()) return {nullptr, nullptr};
    OBJSTATE* os = gs->GlobalStateFindObjFromPhysName(ev, name.c_str());
    if (!os) {
      os = qorNew<OBJSTATE>(OBJSTATEClass(), ev);
      os->ObjStateSetPhysName(ev, name.c_str());
    }
    if (os->ObjStateQueryPhysName(ev) != name) ++errors;
    SHP* pair = qorNew<SHP>(SHPClass(), ev);
    pair->SHPSetHandle(ev, h);
    os->ObjStateInsertItem(ev, 1, pair);
    return {os, h};
  };
  auto release = [&](Environment* ev, const Use& u) {
    GlobalStateLock lock(ev);
    SHP* pair = u.os->ObjStateFindSHP(ev, nullptr, u.handle);
    if (!pair) ++errors;
    u.os->ObjStateDeleteItem(ev, 1, pair);
    if (!u.os->ObjStateQueryFirstItem(ev, 1)) gs->GlobalStateDeleteItem(ev, 1, u.os);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Environment ev;
      std::vector<Use> held;
      for (int r = 0; r < kRounds; ++r) {
        // A distinct fake handle per use; only compared, never read.
        auto* h =
            reinterpret_cast<HANDLE*>(static_cast<std::uintptr_t>((t * kRounds + r + 1) * 16));
        held.push_back(acquire(&ev, name_of((t * 13 + r * 7) % kNames), h));
        if (r % 5 == 0) {
          // Rename an object this thread uses, as a folder rename does.
          GlobalStateLock lock(&ev);
          Use& u = held[static_cast<std::size_t>(r) % held.size()];
          std::string to = name_of(kNames + (t * kRounds + r) % kNames);
          if (!gs->GlobalStateFindObjFromPhysName(&ev, to.c_str())) {
            u.os->ObjStateSetPhysName(&ev, to.c_str());
            if (gs->GlobalStateFindObjFromPhysName(&ev, to.c_str()) != u.os) ++errors;
            ++renames;
          }
        }
        if (held.size() > 6) {
          release(&ev, held.front());
          held.erase(held.begin());
        }
      }
      for (const Use& u : held) release(&ev, u);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(renames.load(), 0);
  for (int n = 0; n < 2 * kNames; ++n) EXPECT_EQ(Find(name_of(n).c_str()), nullptr) << name_of(n);
  EXPECT_EQ(qorLiveObjectCount(), liveBefore);
}

}  // namespace
