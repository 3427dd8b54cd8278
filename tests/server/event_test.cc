// The event library: parties that pass and parties that object.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "mailstor/event/event.h"

namespace {

// Checks how a raised event reaches the registered parties and how their answers become its
// result. A Party notes the type and data of its calls and gives back a preset answer, raise()
// runs one event from creation to release, and the fixture registers parties under ids it keeps.
// Registrations outlive a raise, so whatever a test registers has to be unregistered before the
// next test.
struct Party {
  std::uint32_t answer = 0;
  std::vector<std::pair<std::uint32_t, void*>> calls;
  static std::uint32_t call(void* ctx, std::uint32_t type, void* data) {
    auto* p = static_cast<Party*>(ctx);
    p->calls.emplace_back(type, data);
    return p->answer;
  }
};

std::uint32_t raise(std::uint32_t type, void* data) {
  Environment ev;
  EVENT* e = EVENTClass()->M_EventCreate(&ev, type, 0, data);
  EXPECT_NE(e, nullptr);
  std::uint32_t rc = e->EventRaise(&ev);
  qorFree(e, &ev);
  return rc;
}

struct EventTest : ::testing::Test {
  void TearDown() override {
    // The Party objects were locals of the test body and are already gone, so no event may be
    // raised before this loop ends. An id the test has unregistered itself just answers 1 here,
    // which is ignored.
    for (EventPartyId id : ids) EventUnregisterParty(id);
  }
  EventPartyId add(std::uint32_t type, Party* p) {
    EventPartyId id = 0;
    EXPECT_EQ(EventRegisterParty(type, &Party::call, p, &id), 0u);
    ids.push_back(id);
    return id;
  }
  std::vector<EventPartyId> ids;
};

TEST_F(EventTest, NobodyListeningOrEverybodyPassingGoesOn) {
  int record = 0;
  EXPECT_EQ(raise(EVENT_TYPE_ARRIVAL, &record), 0u);
  Party a, b, other;
  add(EVENT_TYPE_ARRIVAL, &a);
  add(EVENT_TYPE_ARRIVAL, &b);
  add(EVENT_TYPE_DELIVERY, &other);
  EXPECT_EQ(raise(EVENT_TYPE_ARRIVAL, &record), 0u);
  // The data pointer arrives unchanged, so a party sees the raiser's own record.
  EXPECT_EQ(a.calls, (std::vector<std::pair<std::uint32_t, void*>>{{1, &record}}));
  EXPECT_EQ(b.calls.size(), 1u);
  EXPECT_TRUE(other.calls.empty());  // only the parties of the event's type
}

TEST_F(EventTest, AnArrivalVetoStopsAtTheObjectingPartyADeliveryReachesEveryone) {
  Party first, veto, after;
  veto.answer = 5;
  add(EVENT_TYPE_ARRIVAL, &first);
  add(EVENT_TYPE_ARRIVAL, &veto);
  add(EVENT_TYPE_ARRIVAL, &after);
  EXPECT_EQ(raise(EVENT_TYPE_ARRIVAL, nullptr), 5u);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(veto.calls.size(), 1u);
  EXPECT_TRUE(after.calls.empty());

  Party d1, d2, d3;
  d1.answer = 3;
  d2.answer = 4;
  add(EVENT_TYPE_DELIVERY, &d1);
  add(EVENT_TYPE_DELIVERY, &d2);
  add(EVENT_TYPE_DELIVERY, &d3);
  // Answers 3, 4 and 0 give 3: a later objection does not replace the first, and the calls go on
  // after both.
  EXPECT_EQ(raise(EVENT_TYPE_DELIVERY, nullptr), 3u);  // the first objection
  EXPECT_EQ(d3.calls.size(), 1u);
}

TEST_F(EventTest, AnUnregisteredPartyIsNotCalledAndUnregisteringWaitsForItsCall) {
  Party gone;
  EventPartyId id = add(EVENT_TYPE_ARRIVAL, &gone);
  EXPECT_EQ(EventUnregisterParty(id), 0u);
  EXPECT_EQ(EventUnregisterParty(id), 1u);
  EXPECT_EQ(raise(EVENT_TYPE_ARRIVAL, nullptr), 0u);
  EXPECT_TRUE(gone.calls.empty());
  EXPECT_EQ(EventRegisterParty(1, nullptr, nullptr, &id), 87u);

  // A party in the middle of a call: unregistering returns after the call.
  struct Slow {
    std::promise<void> entered;
    std::promise<void> mayLeave;
    // Set as the last step of the call, so it can only be true after EventUnregisterParty if that
    // waited.
    std::atomic<bool> left{false};
  } slow;
  EventPartyId slowId = 0;
  EventRegisterParty(
      EVENT_TYPE_DELIVERY,
      [](void* ctx, std::uint32_t, void*) -> std::uint32_t {
        auto* s = static_cast<Slow*>(ctx);
        s->entered.set_value();
        s->mayLeave.get_future().wait();
        s->left = true;
        return 0;
      },
      &slow, &slowId);
  std::thread raiser([] { raise(EVENT_TYPE_DELIVERY, nullptr); });
  // Without this wait the party could be unregistered before the raise reached it, and nothing
  // would be tested.
  slow.entered.get_future().wait();
  // Another thread has to let the call go, since this one may be blocked in EventUnregisterParty.
  std::thread releaser([&] { slow.mayLeave.set_value(); });
  EXPECT_EQ(EventUnregisterParty(slowId), 0u);
  EXPECT_TRUE(slow.left);
  raiser.join();
  releaser.join();

  // A party may unregister itself from inside its call.
  struct Self {
    EventPartyId id = 0;
    int calls = 0;
  } self;
  EventRegisterParty(
      EVENT_TYPE_ARRIVAL,
      [](void* ctx, std::uint32_t, void*) -> std::uint32_t {
        auto* s = static_cast<Self*>(ctx);
        ++s->calls;
        // Waiting for its own call here would hang. The 0 of a successful unregistering is also
        // the party's answer, so the raise goes on.
        return EventUnregisterParty(s->id);
      },
      &self, &self.id);
  EXPECT_EQ(raise(EVENT_TYPE_ARRIVAL, nullptr), 0u);
  EXPECT_EQ(raise(EVENT_TYPE_ARRIVAL, nullptr), 0u);
  EXPECT_EQ(self.calls, 1);
}

}  // namespace
