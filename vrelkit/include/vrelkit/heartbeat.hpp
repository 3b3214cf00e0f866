// Heartbeats of the process's vital loops, for the service manager's watchdog.
//
// A loop registers under a name with its bound (the longest it may go without a beat while healthy:
// about twice its period plus its longest permitted wait) and beats at each round. A loop that waits
// for events marks itself idle before the wait: an idle loop is never late, however long it waits, until
// its next beat. The registration ends with the returned handle, so a loop that is stopped on purpose
// (the order poll outside a configured, running app) is no longer watched.
//
//   auto beat = vrelkit::Heartbeats::Global().Register("router inbound loop", std::chrono::seconds(60));
//   for (;;) {
//     beat.Idle();
//     auto msg = ch->Receive(stop);
//     if (!msg) break;
//     beat();
//     handle(*msg);   // a handler that hangs past the bound shows in Stuck()
//   }
//
//   for (const auto& s : vrelkit::Heartbeats::Global().Stuck()) ...   // loops past their bound
//
// Thread-safety: every operation may be called from any thread; `Beat` is one atomic store.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vrelkit {

class Heartbeats {
  struct Entry {
    std::string name;
    std::chrono::steady_clock::duration bound;
    std::atomic<int64_t> last;  // steady clock ticks since its epoch; kIdle while waiting for an event
    bool silenced = false;  // under the registry's lock
  };

 public:
  // One loop's registration; unregisters when destroyed.
  class Beat {
   public:
    Beat() = default;
    Beat(Beat&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), entry_(std::move(other.entry_)) {}
    Beat& operator=(Beat&& other) noexcept;
    Beat(const Beat&) = delete;
    Beat& operator=(const Beat&) = delete;
    ~Beat();

    // The loop made progress now.
    void operator()() const;
    // The loop waits for an event; it is not late until it beats again.
    void Idle() const;

   private:
    friend class Heartbeats;
    Beat(Heartbeats* owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    void release();
    Heartbeats* owner_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  // A loop past its bound: its name and how long since its last beat.
  struct Late {
    std::string name;
    std::chrono::steady_clock::duration since;
    std::chrono::steady_clock::duration bound;
  };

  // The process's registry.
  static Heartbeats& Global();

  // Registers a loop, counted as having beaten now.
  Beat Register(std::string name, std::chrono::steady_clock::duration bound);
  // The registered loops whose last beat is older than their bound.
  std::vector<Late> Stuck() const;
  // Tests only: loops registered under `name` (now or later) count as past their bound from now on,
  // whatever they do, as if they had hung.
  void Silence(const std::string& name);

 private:
  void remove(const Entry* entry);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::vector<std::string> silenced_;
};

}  // namespace vrelkit
