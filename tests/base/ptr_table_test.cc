// PtrTable and PtrSet: the open-addressing tables behind the store's object,
// list and session indexes, checked against std::unordered_map.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "mailstor/base/ptr_table.h"

namespace {

// Keys packed into a narrow address range collide in long probe runs, which
// is where a deletion that breaks a run would lose keys.
const void* key_of(std::uint32_t i) {
  return reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0x1000 + 16 * i));
}

TEST(PtrTable, AgreesWithAStandardMapThroughInsertsAndErasesInAnyOrder) {
  for (std::uint32_t keys : {5u, 40u, 3000u}) {
    SCOPED_TRACE(keys);
    PtrTable<int> table;
    std::unordered_map<const void*, int> model;
    std::mt19937 rng(keys);
    for (int step = 0; step < 20000; ++step) {
      // Key 0 is the null pointer, which the table files apart.
      const void* k = rng() % 8 == 0 ? nullptr : key_of(rng() % keys);
      if (rng() % 3 == 0) {
        ASSERT_EQ(table.erase(k), model.erase(k) == 1);
      } else {
        bool inserted = false;
        int& v = table.insert(k, &inserted);
        ASSERT_EQ(inserted, model.count(k) == 0);
        v += 1;
        model[k] += 1;
      }
      ASSERT_EQ(table.size(), model.size());
    }
    for (std::uint32_t i = 0; i < keys; ++i) {
      const int* v = table.find(key_of(i));
      auto it = model.find(key_of(i));
      ASSERT_EQ(v != nullptr, it != model.end()) << i;
      if (v) {
        EXPECT_EQ(*v, it->second);
      }
    }
    std::size_t seen = 0;
    table.forEach([&](const void* k, int& v) {
      ++seen;
      EXPECT_EQ(v, model.at(k));
    });
    EXPECT_EQ(seen, model.size());
    table.clear();
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.contains(nullptr));
    EXPECT_FALSE(table.contains(key_of(1)));
  }
}

TEST(PtrSet, InsertReportsNewKeysAndEraseReportsPresentOnes) {
  PtrSet set;
  std::vector<int> objects(100);
  for (int& o : objects) EXPECT_TRUE(set.insert(&o));
  EXPECT_FALSE(set.insert(&objects[7]));
  EXPECT_EQ(set.size(), 100u);
  for (std::size_t i = 0; i < objects.size(); i += 2) EXPECT_TRUE(set.erase(&objects[i]));
  EXPECT_FALSE(set.erase(&objects[0]));
  for (std::size_t i = 0; i < objects.size(); ++i)
    EXPECT_EQ(set.contains(&objects[i]), i % 2 == 1) << i;
  EXPECT_EQ(set.size(), 50u);
}

}  // namespace
