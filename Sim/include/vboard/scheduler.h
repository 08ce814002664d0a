// Emulated time and the event queue that every timed behaviour of the virtual board runs on.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <utility>

namespace vboard {

// Emulated time in picoseconds since power-on. One cycle of an 8 MHz clock is 125'000 ps, of a
// 32 MHz clock 31'250 ps; 2^64 ps is about 213 days, far beyond any run.
using Picos = uint64_t;

constexpr Picos kPicosPerSecond = 1'000'000'000'000ull;
constexpr Picos ms(uint64_t n) {
  return n * 1'000'000'000ull;
}
constexpr Picos us(uint64_t n) {
  return n * 1'000'000ull;
}

// Picoseconds per cycle of a clock of hz (integer; every clock this chip uses divides evenly).
constexpr Picos period_of(uint32_t hz) {
  return kPicosPerSecond / hz;
}

// A time-ordered queue of callbacks. Events at the same time run in the order they were
// scheduled. The owner advances `now` and calls run_due(); nothing here ticks by itself.
class Scheduler {
 public:
  using Id = uint64_t;

  Picos now() const { return now_; }

  // Moves time forward (never back) without running anything.
  void advance_to(Picos t) {
    if (t > now_) now_ = t;
  }

  Id schedule(Picos when, std::function<void()> fn) {
    Id id = next_id_++;
    queue_.emplace(Key{when < now_ ? now_ : when, id}, std::move(fn));
    return id;
  }

  void cancel(Id id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.id == id) {
        queue_.erase(it);
        return;
      }
    }
  }

  bool empty() const { return queue_.empty(); }
  Picos next_time() const { return queue_.empty() ? UINT64_MAX : queue_.begin()->first.when; }

  // Runs every event due at or before t, in order, moving now to each event's time; events
  // scheduled by a callback for a time <= t run too. Leaves now at t.
  void run_until(Picos t) {
    while (!queue_.empty() && queue_.begin()->first.when <= t) {
      auto it = queue_.begin();
      now_ = it->first.when;
      std::function<void()> fn = std::move(it->second);
      queue_.erase(it);
      fn();
    }
    advance_to(t);
  }

 private:
  struct Key {
    Picos when;
    Id id;
    bool operator<(const Key &o) const { return when != o.when ? when < o.when : id < o.id; }
  };
  Picos now_ = 0;
  Id next_id_ = 1;
  std::map<Key, std::function<void()>> queue_;
};

// One pending callback of a model on the queue: arming it again replaces the pending one,
// cancel() drops it, and the handle cancels it when it goes, so that no event of a model that
// was reset or destroyed ever runs. when() is the time it is due, UINT64_MAX when not armed.
class TimedEvent {
 public:
  static constexpr Picos kNever = UINT64_MAX;

  explicit TimedEvent(Scheduler &sched) : sched_(sched) {}
  ~TimedEvent() { cancel(); }
  TimedEvent(const TimedEvent &) = delete;
  TimedEvent &operator=(const TimedEvent &) = delete;

  void arm(Picos when, std::function<void()> fn) {
    cancel();
    when_ = when;
    id_ = sched_.schedule(when, [this, fn = std::move(fn)] {
      // Disarmed before the callback runs, so the callback may arm it again.
      id_ = 0;
      when_ = kNever;
      fn();
    });
  }
  void cancel() {
    if (id_ != 0) sched_.cancel(id_);
    id_ = 0;
    when_ = kNever;
  }
  bool armed() const { return id_ != 0; }
  Picos when() const { return when_; }

 private:
  Scheduler &sched_;
  Scheduler::Id id_ = 0;
  Picos when_ = kNever;
};

// Any number of pending callbacks of one model, each run once at its time: for events that
// overlap (several frames on the wire at once, each with its own start and end). Each one
// leaves the set as it runs; cancel_all() drops the rest, and so does the destructor, so no
// event of a destroyed model ever runs.
class TimedEvents {
 public:
  explicit TimedEvents(Scheduler &sched) : sched_(sched) {}
  ~TimedEvents() { cancel_all(); }
  TimedEvents(const TimedEvents &) = delete;
  TimedEvents &operator=(const TimedEvents &) = delete;

  void add(Picos when, std::function<void()> fn) {
    // A list keeps each entry where it is while others come and go, so an event can find and
    // drop its own entry when it runs.
    auto it = ids_.insert(ids_.end(), Scheduler::Id{0});
    *it = sched_.schedule(when, [this, it, fn = std::move(fn)] {
      ids_.erase(it);
      fn();
    });
  }
  void cancel_all() {
    for (Scheduler::Id id : ids_) sched_.cancel(id);
    ids_.clear();
  }
  size_t pending() const { return ids_.size(); }

 private:
  Scheduler &sched_;
  std::list<Scheduler::Id> ids_;
};

}  // namespace vboard
