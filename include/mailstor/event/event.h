// The event library: arrival and delivery events, and the parties that the
// host registers to hear them.
//
// The store raises an event by creating an EVENT (M_EventCreate on the EVENT
// class object: type, 0, data), calling EventRaise and freeing it (qorFree).
// EventRaise calls the parties registered for the event's type, in the order
// they were registered, on the raising thread, with the event's data:
//   type 1, arrival:  data is the DELIVERY record of the arrived mail. A
//                     party that answers nonzero objects: the mail is not
//                     delivered, and no later party is called.
//   type 2, delivery: data is a DELIVERYEVENT (one delivered copy). Every
//                     party is called; an answer is only logged.
// Other types behave as type 2. EventRaise answers 0 when nobody objected,
// else the first nonzero answer.
//
// Host API. EventRegisterParty adds a party for a type and gives its ID;
// EventUnregisterParty removes it and returns once no call of it is running
// (a party may unregister itself from inside its own call). Both may be
// called from any thread at any time.
#pragma once

#include <cstdint>

#include "mailstor/base/qlobj.h"
#include "mailstor/export.h"

MAILSTOR_API_BEGIN

constexpr std::uint32_t EVENT_TYPE_ARRIVAL = 1;
constexpr std::uint32_t EVENT_TYPE_DELIVERY = 2;

// A party: context as registered, the event type and the event's data.
// 0 to go on, nonzero to object.
using EventPartyFn = std::uint32_t (*)(void* context, std::uint32_t type, void* data);
using EventPartyId = std::uint32_t;

// 0 and the party's ID (never 0) in *id; 87 for a null function.
std::uint32_t EventRegisterParty(std::uint32_t type, EventPartyFn fn, void* context,
                                 EventPartyId* id);
// 0, or 1 when no party has that ID.
std::uint32_t EventUnregisterParty(EventPartyId id);

class EVENT : public QLANY {
 public:
  std::uint32_t EventRaise(Environment* ev);
  std::uint32_t EventQueryType(Environment*) const { return type_; }
  void* EventQueryData(Environment*) const { return data_; }

 private:
  friend class M_EVENT;
  std::uint32_t type_ = 0;
  void* data_ = nullptr;
};

class M_EVENT : public M_QLANY {
 public:
  // A new event of the type with the data (not owned); flags: 0. Null when
  // it cannot be made.
  EVENT* M_EventCreate(Environment* ev, std::uint32_t type, std::uint32_t flags, void* data);
};

QOR_DECLARE_CLASS(M_EVENT, QorClass)
QOR_DECLARE_CLASS(EVENT, M_EVENT)

MAILSTOR_API_END
