// Lookups of object states by physical name with 100,000 object states
// filed, against a std::unordered_map of the same names in the same run.
//
// The names are those of a store: /srv/mail/users/uNNN/InBox/NNNNN.ENV for
// 100 users with 1,000 notes each. The bucket function counts only the last
// 16 characters, so each note number's names share a bucket: about a
// thousand buckets of a hundred names each. "walk" shows what walking such
// a bucket with the name comparison would cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "mailstor/base/file.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/objstate.h"

namespace {

constexpr int kUsers = 100;
constexpr int kNotes = 1000;

struct Fixture {
  std::vector<std::string> names;    // in filing order
  std::vector<std::string> lookups;  // copies of the same names, shuffled; every run asks these
  std::unordered_map<std::string, OBJSTATE*> map;
  std::vector<std::vector<std::pair<const char*, OBJSTATE*>>> buckets;  // for the walk
  GLOBALST* gs = nullptr;

  Fixture() : buckets(GLOBALST_BUCKETS) {
    Environment ev;
    gs = GlobalStateInitialize();
    char buf[64];
    for (int u = 0; u < kUsers; ++u)
      for (int n = 0; n < kNotes; ++n) {
        std::snprintf(buf, sizeof buf, "/srv/mail/users/u%03d/InBox/%05d.ENV", u, n);
        names.emplace_back(buf);
      }
    map.reserve(names.size());
    for (const std::string& name : names) {
      auto* os = qorNew<OBJSTATE>(OBJSTATEClass(), &ev);
      os->ObjStateSetPhysName(&ev, name.c_str());
      map.emplace(name, os);
      auto& b = buckets[static_cast<std::size_t>(GlobalStateQueryBucket(name.c_str()))];
      b.insert(b.begin(), {os->ObjStateQueryPhysName(&ev), os});
    }
    std::vector<std::size_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    for (std::size_t i : order) lookups.push_back(names[i]);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_RegistryFind(benchmark::State& state) {
  Fixture& f = fixture();
  Environment ev;
  std::size_t i = 0, misses = 0;
  for (auto _ : state) {
    OBJSTATE* os = f.gs->GlobalStateFindObjFromPhysName(&ev, f.lookups[i].c_str());
    misses += os == nullptr;
    benchmark::DoNotOptimize(os);
    if (++i == f.lookups.size()) i = 0;
  }
  if (misses) state.SkipWithError("a filed name was not found");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_UnorderedMapFind(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = f.map.find(f.lookups[i]);
    benchmark::DoNotOptimize(it);
    if (++i == f.lookups.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_BucketWalk(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    const char* name = f.lookups[i].c_str();
    OBJSTATE* found = nullptr;
    for (const auto& e : f.buckets[static_cast<std::size_t>(GlobalStateQueryBucket(name))])
      if (FileQueryEqualNames(e.first, name)) {
        found = e.second;
        break;
      }
    benchmark::DoNotOptimize(found);
    if (++i == f.lookups.size()) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Keeps the items per second of every run for the closing figure.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_RegistryFind);
BENCHMARK(BM_UnorderedMapFind);
BENCHMARK(BM_BucketWalk);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // filing 100,000 object states is not part of any run
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double registry = reporter.rates["BM_RegistryFind"];
  double map = reporter.rates["BM_UnorderedMapFind"];
  double walk = reporter.rates["BM_BucketWalk"];
  std::size_t used = 0, longest = 0;
  for (const auto& b : fixture().buckets) {
    used += !b.empty();
    longest = std::max(longest, b.size());
  }
  if (registry > 0 && map > 0) {
    std::printf(
        "\n%zu object states in %zu buckets (longest %zu)\n"
        "GlobalStateFindObjFromPhysName: %.2f M lookups/s\n"
        "std::unordered_map:             %.2f M lookups/s\n"
        "bucket walk:                    %.2f M lookups/s\n"
        "registry is %.2fx slower than unordered_map (target: within 5x)\n",
        fixture().names.size(), used, longest, registry / 1e6, map / 1e6, walk / 1e6,
        map / registry);
  }
  benchmark::Shutdown();
  return 0;
}
