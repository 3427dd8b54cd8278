// EVENT: raising arrival and delivery events to the parties the host
// registered (see event.h).
#include "mailstor/event/event.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "mailstor/base/log.h"

// Keeps one process-wide list of parties and, when an event is raised, calls those registered for
// its type. EventRaise hands each party its own context and the event's type and data. The
// registry mutex guards the list and the parties' running and removed fields, but it is not held
// during a call, so a party may register or unregister from inside one.
QOR_DEFINE_CLASS(M_EVENT, QorClass, &M_QLANYNewClass, nullptr,
                 qorDescribe<M_EVENT>("M_EVENT", "M_QLANY", {"M_EventCreate"}, false, false))
QOR_DEFINE_CLASS(EVENT, M_EVENT, &QLANYNewClass, &M_EVENTNewClass,
                 qorDescribe<EVENT>("EVENT", "QLANY",
                                    {"EventRaise", "EventQueryType", "EventQueryData"}, false,
                                    false))

namespace {

struct Party {
  EventPartyId id = 0;
  std::uint32_t type = 0;
  EventPartyFn fn = nullptr;
  void* context = nullptr;
  int running = 0;  // calls in progress (guarded by the registry mutex)
  bool removed = false;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable callEnded;
  std::vector<std::shared_ptr<Party>> parties;  // in order of registration
  EventPartyId nextId = 1;
};

Registry& registry() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

// The parties this thread is calling now, so that one may unregister itself.
thread_local std::vector<const Party*> t_calling;

}  // namespace

std::uint32_t EventRegisterParty(std::uint32_t type, EventPartyFn fn, void* context,
                                 EventPartyId* id) {
  if (!fn) return 87;
  Registry& r = registry();
  auto p = std::make_shared<Party>();
  p->type = type;
  p->fn = fn;
  p->context = context;
  std::lock_guard<std::mutex> g(r.mutex);
  p->id = r.nextId++;
  // Id 0 is skipped when the counter wraps, so no registered party has it.
  if (r.nextId == 0) r.nextId = 1;
  r.parties.push_back(p);
  if (id) *id = p->id;
  return 0;
}

std::uint32_t EventUnregisterParty(EventPartyId id) {
  Registry& r = registry();
  std::unique_lock<std::mutex> g(r.mutex);
  auto it = std::find_if(r.parties.begin(), r.parties.end(),
                         [id](const std::shared_ptr<Party>& p) { return p->id == id; });
  if (it == r.parties.end()) return 1;
  std::shared_ptr<Party> p = *it;
  p->removed = true;
  r.parties.erase(it);
  const bool self = std::find(t_calling.begin(), t_calling.end(), p.get()) != t_calling.end();
  // A call from this very thread is further up its stack: it ends after us.
  const int own = self ? 1 : 0;
  // Waiting releases the mutex, which EventRaise needs to lower running. A call on another thread
  // gives 1 > 0 and waits; a party unregistering itself from its only call gives 1 <= 1 and
  // returns.
  r.callEnded.wait(g, [&] { return p->running <= own; });
  return 0;
}

EVENT* M_EVENT::M_EventCreate(Environment* ev, std::uint32_t type, std::uint32_t, void* data) {
  EVENT* e = qorNew<EVENT>(this, ev);
  if (e) {
    e->type_ = type;
    e->data_ = data;
  }
  return e;
}

std::uint32_t EVENT::EventRaise(Environment*) {
  Registry& r = registry();
  // The shared pointers keep a Party alive for this loop even if it is unregistered and erased
  // meanwhile.
  std::vector<std::shared_ptr<Party>> parties;
  {
    std::lock_guard<std::mutex> g(r.mutex);
    for (const auto& p : r.parties)
      if (p->type == type_) parties.push_back(p);
  }
  std::uint32_t result = 0;
  for (const auto& p : parties) {
    {
      std::lock_guard<std::mutex> g(r.mutex);
      // Check and increment share one lock, so an unregistering thread either finds this call
      // counted or stops it from starting.
      if (p->removed) continue;
      ++p->running;
    }
    t_calling.push_back(p.get());
    std::uint32_t rc = p->fn(p->context, type_, data_);
    t_calling.pop_back();
    {
      std::lock_guard<std::mutex> g(r.mutex);
      --p->running;
    }
    r.callEnded.notify_all();
    if (rc != 0) {
      MS_LOG("EVENT", 3, "EventRaise: type=%u, party %u answered %u", type_, p->id, rc);
      // The first nonzero answer wins: 0, 5, 7 give 5. An arrival stops at the 5, so the third
      // party is not called.
      if (result == 0) result = rc;
      if (type_ == EVENT_TYPE_ARRIVAL) break;
    }
  }
  return result;
}
