// The turns of copies into one folder (copy_turn.h).
#include "internal/base/copy_turn.h"

namespace copyturn {

namespace {
thread_local Turns* t_turns = nullptr;
}  // namespace

Turns* Current() { return t_turns; }

ScopedCopyTurns::ScopedCopyTurns(Turns* turns) : was_(t_turns) { t_turns = turns; }
ScopedCopyTurns::~ScopedCopyTurns() { t_turns = was_; }

}  // namespace copyturn
