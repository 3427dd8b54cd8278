// The global state: buckets, filing and lookup by name, the lock, the dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/base/test_hooks.h"
#include "internal/mailctrl/test_hooks.h"
#include "mailctrl/registry_fixture.h"
#include "support/dump_capture.h"
#include "support/log_capture.h"

namespace {

// Tests a table, one per process, that files object states under their names and finds them again.
// A name is reduced to a bucket number, each bucket keeps a list with the newest first, and a
// lookup compares whole names within one bucket, under a mutex. Setting a name files the object
// state, so the tests delete theirs through the table to leave it empty for the next one. The
// order inside shows only in the debug dump, which this helper turns back into pointers; the last
// test uses it to compare the table with a simple model.
std::vector<OBJSTATE*> dumped_order(GLOBALST* gs, Environment* ev) {
  DumpCapture dump;
  gs->qorDumpSelfInt(ev, 0);
  std::vector<OBJSTATE*> out;
  for (const std::string& l : dump.lines()) {
    void* p = nullptr;
    // The blank at the start of the format matches any indentation, so the dump's depth doesn't
    // matter. Other lines fail before %p and return 0.
    if (std::sscanf(l.c_str(), "    //-- Object State (%p) instance data:", &p) == 1)
      out.push_back(static_cast<OBJSTATE*>(p));
  }
  return out;
}

TEST(GlobalStatePointer, IsNullBeforeTheGlobalStateIsMade) {
  // The global state outlives the test that makes it, so the null pointer can be seen only if
  // nothing in this process made it earlier.
  if (GLOBALSTClassData.classObject) GTEST_SKIP() << "an earlier test of this process made it";
  EXPECT_EQ(GlobalStateQueryGlobalState(), nullptr);
  GLOBALST* gs = GlobalStateInitialize();
  EXPECT_EQ(GlobalStateQueryGlobalState(), gs);
  EXPECT_NE(GLOBALSTClassData.classObject, nullptr);
}

TEST(GlobalStateBucket, FollowsTheBucketFunction) {
  // Characters are paired from the end, the later one as the high byte, and the sums are reduced
  // modulo 10007. "12345" gives 0x3534 + 0x3332 = 26726, less 2 * 10007 = 6712. "9912345" gives
  // 39327, less 3 * 10007 = 9306. In "1234" the pair "12" starts at the first character and is
  // left out: 0x3433 = 13363, less 10007 = 3356. A null name gives -1, which is no index, so
  // callers must test for null first.
  const struct {
    const char* name;
    int bucket;
  } cases[] = {
      {"12345", 6712},   {"1234", 3356}, {"x12345", 6712},  // the pair that starts at the first
                                                            // character never counts
      {"9912345", 9306},                                    // 0x3534 + 0x3332 + 0x3139
      {"abc", 7211},                                        // folded: 'B' | 'C' << 8
      {"ABC", 7211},     {"", 0},        {"a", 0},         {"ab", 0}, {nullptr, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GlobalStateQueryBucket(c.name), c.bucket) << (c.name ? c.name : "(null)");
  // Only the last 16 characters count.
  EXPECT_EQ(GlobalStateQueryBucket("ABC0123456789abcdef"),
            GlobalStateQueryBucket("xyz0123456789ABCDEF"));
  EXPECT_NE(GlobalStateQueryBucket("/m/box1"), GlobalStateQueryBucket("/m/box2"));
}

TEST_F(RegistryTest, NamesThatShareABucketAreToldApartByTheirBytes) {
  // Case differs: same bucket, different objects (names compare byte for byte).
  const char* upper = "/srv/mail/users/jo/InBox";
  const char* lower = "/srv/mail/users/jo/inbox";
  // Differ before the last 16 characters: same bucket.
  const char* userA = "/srv/mail/users/uA/InBox/00001.ENV";
  // The last 16 characters are "/InBox/00001.ENV" in both names, and the differing letter stands
  // just before them.
  const char* userB = "/srv/mail/users/uB/InBox/00001.ENV";
  // These make sure that the names do collide; otherwise the lookups below would succeed without
  // comparing a byte.
  ASSERT_EQ(GlobalStateQueryBucket(upper), GlobalStateQueryBucket(lower));
  ASSERT_EQ(GlobalStateQueryBucket(userA), GlobalStateQueryBucket(userB));
  OBJSTATE* a = Named(upper);
  OBJSTATE* b = Named(lower);
  OBJSTATE* c = Named(userA);
  OBJSTATE* d = Named(userB);
  EXPECT_EQ(Find(upper), a);
  EXPECT_EQ(Find(lower), b);
  EXPECT_EQ(Find(userA), c);
  EXPECT_EQ(Find(userB), d);
  // The bucket folds case, so the search reaches the list that holds both names, but neither
  // matches exactly.
  EXPECT_EQ(Find("/SRV/MAIL/USERS/JO/INBOX"), nullptr);
  EXPECT_EQ(Find(nullptr), nullptr);
  for (OBJSTATE* os : {a, b, c, d}) gs->GlobalStateDeleteItem(&ev, 1, os);
  EXPECT_EQ(Find(upper), nullptr);
  EXPECT_EQ(Find(userB), nullptr);
}

TEST_F(RegistryTest, OfTwoObjectStatesOfOneNameTheLaterFiledIsFoundFirst) {
  OBJSTATE* older = Named("/m/Drafts");
  OBJSTATE* newer = Named("/m/Drafts");
  // The adjacent literals join to "/m/Drafts/x": a longer name that begins with the searched one
  // must not match.
  OBJSTATE* other = Named(
      "/m/Dr"
      "afts/x");
  EXPECT_EQ(Find("/m/Drafts"), newer);
  // Removing only takes the object state off its list. It stays alive and can be filed again,
  // unlike after GlobalStateDeleteItem.
  gs->GlobalStateRemoveItem(&ev, 1, newer);
  EXPECT_EQ(Find("/m/Drafts"), older);
  gs->GlobalStateInsertItem(&ev, 1, newer);
  gs->GlobalStateRemoveItem(&ev, 1, older);
  EXPECT_EQ(Find("/m/Drafts"), newer);
  // older is no longer filed at this point; deleting must cope with that.
  for (OBJSTATE* os : {older, newer, other}) gs->GlobalStateDeleteItem(&ev, 1, os);
  EXPECT_EQ(Find("/m/Drafts"), nullptr);
}

TEST_F(RegistryTest, AnObjectStateFiledTwiceIsListedTwiceAndLeavesWithItsTeardown) {
  OBJSTATE* os = Named("12345");
  // Named() has filed it once already, so this adds a second copy.
  EXPECT_EQ(gs->GlobalStateInsertItem(&ev, 1, os), 0u);
  {
    DumpCapture dump;
    gs->qorDumpSelfInt(&ev, 0);
    std::vector<std::string> lines = dump.lines();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(),
                   Format("    //-- Object State (%p) instance data:", static_cast<void*>(os))),
        2);
  }
  // One call takes out one copy, not both.
  EXPECT_EQ(gs->GlobalStateRemoveItem(&ev, 1, os), 0u);
  EXPECT_EQ(Find("12345"), os);  // the second copy is still filed
  EXPECT_EQ(gs->GlobalStateInsertItem(&ev, 1, os), 0u);
  // Destroyed while filed twice: no copy may stay behind (the dump would
  // read freed memory).
  EXPECT_EQ(gs->GlobalStateDeleteItem(&ev, 1, os), 0u);
  EXPECT_EQ(Find("12345"), nullptr);
  // Looks at all buckets through the dump, where the lookup above sees only the one for its name.
  EXPECT_TRUE(dumped_order(gs, &ev).empty());
}

TEST_F(RegistryTest, ItemKindsOtherThanOneAndNamelessObjectStatesFail) {
  OBJSTATE* os = Named("/k/a");
  OBJSTATE* nameless = Named(nullptr);
  // In these calls 1 reports failure and 0 success; only item kind 1 is accepted.
  for (std::uint32_t kind : {0u, 2u, 0xFFFFFFFFu}) {
    EXPECT_EQ(gs->GlobalStateInsertItem(&ev, kind, os), 1u);
    EXPECT_EQ(gs->GlobalStateRemoveItem(&ev, kind, os), 1u);
    EXPECT_EQ(gs->GlobalStateDeleteItem(&ev, kind, os), 1u);
  }
  // A delete with the wrong kind must neither free the object state nor unfile it.
  EXPECT_TRUE(qorIsLive(os));
  EXPECT_EQ(Find("/k/a"), os);
  // Without a name there is no bucket to file it in.
  EXPECT_EQ(gs->GlobalStateInsertItem(&ev, 1, nameless), 1u);
  EXPECT_EQ(gs->GlobalStateRemoveItem(&ev, 1, nameless), 1u);
  // Removing what was never filed, from a bucket that never had a list.
  OBJSTATE* unfiled = Named("1234");
  // Undoes the filing done by Named(), so that the next call removes something that isn't there,
  // which still counts as success.
  gs->GlobalStateRemoveItem(&ev, 1, unfiled);
  EXPECT_EQ(gs->GlobalStateRemoveItem(&ev, 1, unfiled), 0u);
  EXPECT_EQ(gs->GlobalStateRemoveItem(&ev, 1, os), 0u);
  EXPECT_EQ(gs->GlobalStateRemoveItem(&ev, 1, os), 0u);
  for (OBJSTATE* o : {os, nameless, unfiled}) gs->GlobalStateDeleteItem(&ev, 1, o);
}

TEST_F(RegistryTest, WithoutTheMutexNothingIsReadOrChanged) {
  OBJSTATE* filed = Named("/t/filed");
  OBJSTATE* unfiled = Named("/t/unfiled");
  // Takes the object state out while the mutex still works, so the failed insert below starts from
  // an unfiled one.
  gs->GlobalStateRemoveItem(&ev, 1, unfiled);
  LogCapture log;
  // Makes only the next mutex request fail. The Find() after the failed insert gets the mutex
  // again, so its null means that nothing was filed.
  SemTestFailMutexRequests(1);
  EXPECT_EQ(gs->GlobalStateInsertItem(&ev, 1, unfiled), 1u);
  EXPECT_EQ(Find("/t/unfiled"), nullptr);
  SemTestFailMutexRequests(1);
  EXPECT_EQ(gs->GlobalStateRemoveItem(&ev, 1, filed), 1u);
  EXPECT_EQ(Find("/t/filed"), filed);
  SemTestFailMutexRequests(1);
  // The result looks the same as for an unknown name; only the log tells the two apart.
  EXPECT_EQ(Find("/t/filed"), nullptr);
  EXPECT_EQ(log.count("GlobalStateInsertItem: SemRequestMutex failed, rc=640", 5), 1);
  EXPECT_EQ(log.count("GlobalStateRemoveItem: SemRequestMutex failed, rc=640", 5), 1);
  // This message names a different function from the other two, and the test compares the text as
  // it is logged.
  EXPECT_EQ(log.count("GlobalStateFindObjFromPhysName: DosRequestMutex failed, rc=640", 5), 1);
  {
    // The dump walks the table only with the mutex held.
    DumpCapture dump;
    SemTestFailMutexRequests(1);
    gs->qorDumpSelfInt(&ev, 0);
    // /t/filed is in the table, so an empty dump proves that the walk was skipped.
    EXPECT_EQ(dump.text().find("Object State ("), std::string::npos) << dump.text();
    EXPECT_EQ(log.count("GLOBALSTqorDumpSelfInt: SemRequestMutex failed, rc=640", 5), 1);
  }
  gs->GlobalStateDeleteItem(&ev, 1, filed);
  gs->GlobalStateDeleteItem(&ev, 1, unfiled);
}

TEST_F(RegistryTest, AGlobalStateWithoutTableFilesNothingAndDumpsNull) {
  LogCapture log;
  // The switch is on only while this one object is made; the regular global state keeps its table.
  GlobalStateTestFailTableAllocation(true);
  auto* bare = qorNew<GLOBALST>(GLOBALSTClass(), &ev);
  GlobalStateTestFailTableAllocation(false);
  EXPECT_TRUE(log.contains("GLOBALSTqorInit: can't allocate the object state table", 5));
  OBJSTATE* os = Named("/n/a");
  // The regular global state has already filed it by its name; this call tries the one without a
  // table.
  EXPECT_EQ(bare->GlobalStateInsertItem(&ev, 1, os), 1u);
  EXPECT_EQ(bare->GlobalStateFindObjFromPhysName(&ev, "/n/a"), nullptr);
  DumpCapture dump;
  // Level 1 indents the output by two spaces, as the expected lines show.
  bare->qorDumpSelf(&ev, 1);
  void* self = static_cast<void*>(bare);
  EXPECT_EQ(dump.lines(),
            (std::vector<std::string>{
                Format("  { --- Global State: %p", self),
                Format("    //-- Global State (%p) instance data:", self),
                Format("    Mutex Handle: %x", bare->GlobalStateQueryMutexHandle(&ev)),
                "    Object State List: (null)",
                "      { -- Object State Table:",
                "      }",
                "  }",
            }));
  qorFree(bare, &ev);
  // Neither making nor freeing a second global state may replace the pointer to the first.
  EXPECT_EQ(GlobalStateQueryGlobalState(), gs);
  gs->GlobalStateDeleteItem(&ev, 1, os);
}

TEST_F(RegistryTest, TheDumpShowsEveryObjectStateInBucketOrder) {
  // Made in the reverse of bucket order, so a dump in order of creation would fail.
  OBJSTATE* late = Named("12345");  // bucket 6712
  OBJSTATE* early = Named("1234");  // bucket 3356
  // Only its address is used, so it needs no value.
  int marker;
  early->ObjStateSetUserData(&ev, &marker);
  DumpCapture dump;
  gs->qorDumpSelf(&ev, 0);
  std::vector<std::string> lines = dump.lines();
  auto state_lines = [](OBJSTATE* os, const char* name, void* user) {
    return std::vector<std::string>{
        Format("      //-- Object State (%p) instance data:", static_cast<void*>(os)),
        Format("      Physical name:          %s", name),
        Format("      User Data:              %p", user),
        "      (Session, Handle) List: ",  // a pointer follows
        "        { -- (Session, Handle) List (0 items):",
        "        }",
    };
  };
  std::vector<std::string> expected = {
      Format("{ --- Global State: %p", static_cast<void*>(gs)),
      Format("  //-- Global State (%p) instance data:", static_cast<void*>(gs)),
      Format("  Mutex Handle: %x", gs->GlobalStateQueryMutexHandle(&ev)),
      "  Object State List: 0x",  // the table's address follows
      "    { -- Object State Table:",
  };
  for (auto& l : state_lines(early, "1234", &marker)) expected.push_back(l);
  for (auto& l : state_lines(late, "12345", nullptr)) expected.push_back(l);
  expected.push_back("    }");
  expected.push_back("}");
  // Must stop the test on a mismatch, because the loop below indexes both lists by the same
  // number.
  ASSERT_EQ(lines.size(), expected.size()) << dump.text();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // An expected line ending in a blank or "x" is only a prefix, since an address that can't be
    // predicted follows. A line meant to match in full must not end that way.
    bool prefix = expected[i].back() == ' ' || expected[i].back() == 'x';
    if (prefix)
      EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
    else
      EXPECT_EQ(lines[i], expected[i]);
  }
  gs->GlobalStateDeleteItem(&ev, 1, late);
  gs->GlobalStateDeleteItem(&ev, 1, early);
}

// The table against a model of its lists: buckets of object states, the
// newest first, a lookup walking the name's bucket for the first object
// state whose current name is the one asked for.
class Model {
 public:
  Model() : buckets_(GLOBALST_BUCKETS) {}
  void insert(OBJSTATE* os, Environment* ev) {
    // The front is the newest place, which is why the later of two equal names is found first.
    if (auto* l = bucket(os, ev)) l->insert(l->begin(), os);
  }
  void remove(OBJSTATE* os, Environment* ev) {
    if (auto* l = bucket(os, ev)) {
      // Takes out one copy, from the bucket of the current name. It therefore has to run before a
      // rename; afterwards it would search the wrong list.
      auto it = std::find(l->begin(), l->end(), os);
      if (it != l->end()) l->erase(it);
    }
  }
  void forget(OBJSTATE* os) {
    // Searches all buckets, because an object state filed twice and then renamed leaves a copy
    // under its old name.
    for (auto& l : buckets_) l.erase(std::remove(l.begin(), l.end(), os), l.end());
  }
  // The name must not be null: its bucket number would be -1.
  OBJSTATE* find(const char* name, Environment* ev) const {
    for (OBJSTATE* os : buckets_[GlobalStateQueryBucket(name)]) {
      // A leftover copy may by now carry another name or none, so the current name is read each
      // time.
      const char* n = os->ObjStateQueryPhysName(ev);
      if (n && std::strcmp(n, name) == 0) return os;
    }
    return nullptr;
  }
  // Gives the order of the dump: buckets by rising number, and within each the newest first.
  std::vector<OBJSTATE*> order() const {
    std::vector<OBJSTATE*> out;
    for (const auto& l : buckets_) out.insert(out.end(), l.begin(), l.end());
    return out;
  }

 private:
  // Returns null for a nameless object state, which insert() and remove() then leave alone.
  std::vector<OBJSTATE*>* bucket(OBJSTATE* os, Environment* ev) {
    const char* n = os->ObjStateQueryPhysName(ev);
    return n ? &buckets_[GlobalStateQueryBucket(n)] : nullptr;
  }
  std::vector<std::vector<OBJSTATE*>> buckets_;
};

TEST_F(RegistryTest, LookupsAndOrderMatchTheBucketListsUnderAnyMixOfChanges) {
  // Chosen to collide: the first three names share a bucket, as do "12345" and "x12345", and "ab"
  // and the empty name both land in bucket 0.
  const std::vector<const char*> pool = {
      "/srv/mail/users/uA/InBox/00001.ENV",
      "/srv/mail/users/uB/InBox/00001.ENV",
      "/srv/mail/users/uA/inbox/00001.env",
      "/srv/mail/users/uA/InBox/00002.ENV",
      "/srv/mail/users/uA/InBox",
      "12345",
      "x12345",
      "1234",
      "ab",
      "",
  };
  // Twice: with object states filed twice now and then (which, renamed,
  // leave a copy under a name they no longer have), and without.
  for (bool twice : {false, true}) {
    // Fixed seeds repeat the same sequence, so the step number in a failure can be found again.
    std::mt19937 rng(twice ? 7 : 3);
    Model model;
    std::vector<OBJSTATE*> live;
    // n must be at least 1, since n - 1 would wrap around at 0. The test for an empty live list
    // below ensures that.
    auto pick = [&](std::size_t n) {
      return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
    };
    for (int step = 0; step < 3000; ++step) {
      int op = static_cast<int>(pick(10));
      // Of ten equally likely values, 0 to 2 create, 3 to 5 rename, 6 unfiles, 7 files again and 8
      // and 9 destroy.
      if (live.empty() || op < 3) {  // a new object state, named at once
        OBJSTATE* os = qorNew<OBJSTATE>(OBJSTATEClass(), &ev);
        // Setting the name files the object state in the real table, so only the model needs an
        // explicit insert.
        os->ObjStateSetPhysName(&ev, pool[pick(pool.size())]);
        model.insert(os, &ev);
        live.push_back(os);
        continue;
      }
      std::size_t i = pick(live.size());
      OBJSTATE* os = live[i];
      if (op < 6) {  // renamed, now and then to no name
        const char* name = pick(10) == 0 ? nullptr : pool[pick(pool.size())];
        // The model must remove under the old name and insert under the new one, on either side of
        // the rename; the real table does both inside the setter.
        model.remove(os, &ev);
        os->ObjStateSetPhysName(&ev, name);
        model.insert(os, &ev);
      } else if (op == 6) {
        model.remove(os, &ev);
        gs->GlobalStateRemoveItem(&ev, 1, os);
      } else if (op == 7) {
        // Removing first keeps it to one copy and moves it to the front; in the second round the
        // old copy stays and another is added.
        if (!twice) {
          model.remove(os, &ev);
          gs->GlobalStateRemoveItem(&ev, 1, os);
        }
        model.insert(os, &ev);
        gs->GlobalStateInsertItem(&ev, 1, os);
      } else {  // destroyed
        model.remove(os, &ev);
        // The real delete drops copies left under earlier names too, so the model has to do the
        // same before the object state is gone.
        model.forget(os);
        gs->GlobalStateDeleteItem(&ev, 1, os);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Checked after nearly every step, so a wrong result points at the change that caused it;
      // creating steps skip it and are covered by the next one.
      for (const char* name : pool)
        ASSERT_EQ(Find(name), model.find(name, &ev)) << "step " << step << " name " << name;
      // The order needs a full dump, so it is compared only now and then, and once more after the
      // loop.
      if (step % 250 == 0) {
        ASSERT_EQ(dumped_order(gs, &ev), model.order()) << "step " << step;
      }
    }
    ASSERT_EQ(dumped_order(gs, &ev), model.order());
    for (OBJSTATE* os : live) gs->GlobalStateDeleteItem(&ev, 1, os);
    // Also the starting condition for the second round, whose model begins empty.
    EXPECT_TRUE(dumped_order(gs, &ev).empty());
  }
}

}  // namespace
