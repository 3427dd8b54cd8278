// Handles under one folder handle: 10,000 and 100,000 note handles made as a
// folder listing makes them (HandleMakeChild), walked child by child
// (HandleQueryNextItem) and destroyed, against plain heap objects that make
// the same registry inserts (an object state filed by name, a pair in it)
// in the same run. The cost per handle must not grow with the number of
// children: a walk or a removal that searched the child list would make the
// 100,000 run ten times dearer per handle than the 10,000 one.
//
// HandleCreate of notes under a folder handle (physical name from the
// folder's sequence number, the entry appended to the folder's index, the
// parent's child count) is measured beside it, without fsync, on 1,000 and
// 10,000 notes. Its cost per note must not grow with the folder: an append
// reads the index to its end only when the file changed since this process
// last wrote it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "mailstor/base/file.h"
#include "mailstor/base/folder.h"
#include "mailstor/base/note.h"
#include "mailstor/mailctrl/globalst.h"
#include "mailstor/mailctrl/handle.h"
#include "mailstor/mailctrl/objstate.h"
#include "mailstor/mailctrl/shp.h"
#include "mailstor/server/sobjects.h"
#include "mailstor/store/storage.h"

namespace {

std::string& store_dir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/handle_bench_XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

const std::vector<std::string>& names(std::size_t n) {
  static std::vector<std::string> all;
  while (all.size() < n) all.push_back(store_dir() + "/" + std::to_string(all.size() + 1) + ".ENV");
  return all;
}

HANDLE* folder_handle(Environment* ev, const std::string& dir, SFOLDER** object) {
  *object = qorNew<SFOLDER>(SFOLDERClass(), ev);
  (*object)->ObjSetName(ev, dir.c_str());
  (*object)->FolderSetFlags(ev, FOLDER_EXISTING);
  return HANDLEClass()->HandleCreate(ev, nullptr, *object, nullptr);
}

void BM_HandleChildren(benchmark::State& state) {
  Environment ev;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string>& paths = names(n);
  SFOLDER* object = nullptr;
  HANDLE* folder = folder_handle(&ev, store_dir(), &object);
  std::vector<HANDLE*> children(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i)
      children[i] = folder->HandleMakeChild(&ev, paths[i].c_str(), HT_NOTE);
    std::size_t walked = 0;
    for (auto* c = static_cast<HANDLE*>(folder->HandleQueryFirstItem(&ev, HI_CHILDREN)); c;
         c = folder->HandleQueryNextItem(&ev, HI_CHILDREN, c))
      ++walked;
    if (walked != n) state.SkipWithError("the walk missed children");
    for (HANDLE* c : children) qorFree(c, &ev);
  }
  qorFree(folder, &ev);
  qorFree(object, &ev);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// What a handle is without the handle: a heap object of the same size and
// the registry work of its life, under the global mutex like the handle's.
struct PlainChild {
  void* fields[8];
  OBJSTATE* objState;
  SHP* pair;
};

void BM_PlainObjects(benchmark::State& state) {
  Environment ev;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::string>& paths = names(n);
  GLOBALST* gs = GlobalStateQueryGlobalState();
  std::vector<PlainChild*> children(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) {
      auto* c = new PlainChild();
      GlobalStateLock lock(&ev);
      OBJSTATE* os = gs->GlobalStateFindObjFromPhysName(&ev, paths[i].c_str());
      if (!os) {
        os = qorNew<OBJSTATE>(OBJSTATEClass(), &ev);
        os->ObjStateSetPhysName(&ev, paths[i].c_str());
      }
      SHP* pair = qorNew<SHP>(SHPClass(), &ev);
      pair->SHPSetHandle(&ev, reinterpret_cast<HANDLE*>(c));
      os->ObjStateInsertItem(&ev, OBJSTATE_KIND_SHP, pair);
      c->objState = os;
      c->pair = pair;
      children[i] = c;
    }
    for (PlainChild* c : children) {
      GlobalStateLock lock(&ev);
      c->objState->ObjStateDeleteItem(&ev, OBJSTATE_KIND_SHP, c->pair);
      if (!c->objState->ObjStateQueryFirstItem(&ev, OBJSTATE_KIND_SHP))
        gs->GlobalStateDeleteItem(&ev, GLOBALST_KIND_OBJSTATE, c->objState);
      delete c;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_HandleCreateNotes(benchmark::State& state) {
  Environment ev;
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  std::size_t run = 0;
  std::vector<HANDLE*> handles(n);
  std::vector<SNOTE*> notes(n);
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh folder per run: its index starts empty.
    std::string dir = store_dir() + "/F" + std::to_string(n) + "_" + std::to_string(run++);
    std::system(("mkdir -p '" + dir + "'").c_str());
    SFOLDER* object = nullptr;
    HANDLE* folder = folder_handle(&ev, dir, &object);
    for (std::size_t i = 0; i < n; ++i) notes[i] = qorNew<SNOTE>(SNOTEClass(), &ev);
    state.ResumeTiming();
    for (std::size_t i = 0; i < n; ++i)
      handles[i] = HANDLEClass()->HandleCreate(&ev, folder, notes[i], nullptr);
    for (HANDLE* h : handles) qorFree(h, &ev);
    state.PauseTiming();
    for (SNOTE* note : notes) qorFree(note, &ev);
    qorFree(folder, &ev);
    qorFree(object, &ev);
    std::system(("rm -rf '" + dir + "'").c_str());
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      // The best of the repetitions: the machine may be busy with other work.
      if (it != r.counters.end() && r.run_type == Run::RT_Iteration) {
        std::string name = r.run_name.function_name + "/" + r.run_name.args;
        rates[name] = std::max(rates[name], double(it->second));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_HandleChildren)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK(BM_PlainObjects)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK(BM_HandleCreateNotes)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  FileSetFlushing(false);
  GlobalStateInitialize();
  MSFILEClass();  // the storage class of work without a session
  names(100000);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto rate = [&](const char* name) { return reporter.rates[name]; };
  double h10 = rate("BM_HandleChildren/10000"), h100 = rate("BM_HandleChildren/100000");
  double p10 = rate("BM_PlainObjects/10000"), p100 = rate("BM_PlainObjects/100000");
  double c1 = rate("BM_HandleCreateNotes/1000");
  double c10 = rate("BM_HandleCreateNotes/10000");
  if (h10 > 0 && h100 > 0 && p10 > 0 && p100 > 0) {
    std::printf(
        "\nnote handles under one folder handle (made, walked, destroyed):\n"
        "   10,000: %9.0f handles/s, plain objects %9.0f/s, handles cost %.2fx plain\n"
        "  100,000: %9.0f handles/s, plain objects %9.0f/s, handles cost %.2fx plain\n"
        "  cost per handle from 10,000 to 100,000: x%.2f, per plain object x%.2f\n"
        "  (a search of the child list per handle would make it x10; what growth there is\n"
        "  comes from the larger tables of the runtime and registry, as for plain objects)\n",
        h10, p10, p10 / h10, h100, p100, p100 / h100, h10 / h100, p10 / p100);
  }
  if (c1 > 0 && c10 > 0)
    std::printf(
        "HandleCreate of notes under a folder handle (index entries, no fsync):\n"
        "    1,000: %9.0f notes/s\n   10,000: %9.0f notes/s\n"
        "  cost per note from 1,000 to 10,000: x%.2f (1.0 is linear growth)\n",
        c1, c10, c1 / c10);
  std::system(("rm -rf '" + store_dir() + "'").c_str());
  benchmark::Shutdown();
  return 0;
}
