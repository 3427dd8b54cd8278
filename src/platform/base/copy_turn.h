// The turns of copies into one folder. Several threads that copy notes into
// one folder at once (serve's delivery workers) keep the folder's notes in
// the order their letters arrived: each copy claims its number, and later
// adds its index entry, only after the copies ahead of it have; the files
// in between are written (and flushed) side by side.
//
// A thread inside a ScopedCopyTurns has the note copy (NoteCopyToFolder)
// wait for its turn at both steps; elsewhere the steps take no turns.
#pragma once

namespace copyturn {

enum class Step { kNumber = 0, kEntry = 1 };

class Turns {
 public:
  // Waits until the copies ahead have passed the step.
  virtual void enter(Step step) = 0;
  // This copy has passed the step (whether it succeeded or not).
  virtual void leave(Step step) = 0;

 protected:
  ~Turns() = default;
};

// The turns of the copies of one letter, by recipient (its place in the
// letter's list of recipients).
class LetterTurns {
 public:
  virtual Turns* of(int recipient) = 0;
  // The recipient's copy is over, made or not: the copies behind it pass.
  virtual void over(int recipient) = 0;

 protected:
  ~LetterTurns() = default;
};

// The calling thread's turns, or null.
Turns* Current();

class ScopedCopyTurns {
 public:
  explicit ScopedCopyTurns(Turns* turns);
  ~ScopedCopyTurns();
  ScopedCopyTurns(const ScopedCopyTurns&) = delete;
  ScopedCopyTurns& operator=(const ScopedCopyTurns&) = delete;

 private:
  Turns* was_;
};

// One step of a copy, in its turn: entered at construction, left at the end
// of the scope.
class InTurn {
 public:
  explicit InTurn(Step step) : turns_(Current()), step_(step) {
    if (turns_) turns_->enter(step_);
  }
  ~InTurn() {
    if (turns_) turns_->leave(step_);
  }
  InTurn(const InTurn&) = delete;
  InTurn& operator=(const InTurn&) = delete;

 private:
  Turns* turns_;
  Step step_;
};

}  // namespace copyturn
