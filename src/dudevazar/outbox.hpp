// The outbox: reports for the flexibility company that could not be sent now are kept and sent later,
// also across a restart, so that an evening without internet does not cost the household the hours
// the company settles on.
//
// Every sensor message goes through `Send`, which posts it at once and judges the company's answer:
//   - taken (200 to 399): done;
//   - no answer (the connection failed, the exchange timed out, the request could not be made), 408,
//     429, or any other status from 500 on: the message is kept, unless its kind is never kept (the
//     minute power, stale by the next minute); of the switch state only the latest (by its time stamp)
//     is kept, and a switch state taken by the company removes a kept older one, which would otherwise
//     follow it and tell the company a state that is over;
//   - any other 4xx: the company refuses that message; it is not kept (the report logs the status).
//
// Kept messages stay byte for byte as first posted, their own "TimeStamp" included, in the order of
// their time stamps, in the file of outbox_file.hpp, rewritten atomically at each change. They are
// bounded to `maxMessages` (2000), a file of `maxBytes` (1 MB) and an age of `maxAge` (7 days since
// kept); past a bound the oldest go first, with one warning that counts them.
//
// Sending later. Once `Start` has run, a thread of the outbox sends the kept messages after each
// successful exchange with the company (a message taken by `Send`, or an order poll that was answered:
// `CompanyAnswered`): oldest first, at most one every `pace` (10 a second), each judged as above: taken
// and refused ones leave the outbox, and the first one that fails again stops the round. After a round
// stopped by a failure the next one waits for a success and for a pause of `firstPause` (30 s) that
// doubles with each further failed round up to `maxPause` (30 min); a message taken starts the pause
// over. A new report never waits for this: `Send` posts at once, on the caller's thread.
//
// What is seen: one info line when the outbox starts holding ("... reports kept for sending later"),
// one when it is empty again ("The outbox is empty again: N kept reports sent"); a file that cannot be
// used is set aside beside it (".set-aside", replacing an earlier one) with an error line, and the
// outbox starts empty: new reports are never held up by it. A file that cannot be written is logged
// and the messages stay kept in memory.
//
//   Outbox outbox(welto, clock, {.path = "data/outbox.jsonl"});
//   outbox.Start();                                   // with the report workers
//   if (auto err = outbox.Send(kHanEnergy, msg)) ...  // the post's error, as SendSensorMessage gives it
//   outbox.CompanyAnswered();                         // an order poll got its answer
//   outbox.Stop();                                    // ends the waits; a post in flight is finished
//
// Thread-safety: every operation may be called from any thread. No lock is held across a post.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <vrelkit/error.hpp>

#include "dudevazar/outbox_file.hpp"
#include "dudevazar/sensor_catalogue.hpp"
#include "dudevazar/welto.hpp"
#include "timeutil/clock.hpp"

namespace quelvar::dudevazar {

struct OutboxOptions {
  std::string path;  // the file; empty: no outbox
  std::size_t maxMessages = 2000;
  std::size_t maxBytes = 1024 * 1024;  // of the file
  std::chrono::hours maxAge{24 * 7};
  std::chrono::milliseconds pace{100};  // between the starts of two sends of kept messages
  std::chrono::milliseconds firstPause{std::chrono::seconds(30)};
  std::chrono::milliseconds maxPause{std::chrono::minutes(30)};
};

class Outbox {
 public:
  // Reads what the last run kept (see the file comment for a file that cannot be used).
  Outbox(std::shared_ptr<weltoClient> welto, const timeutil::Clock& clock, OutboxOptions options);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Posts `msg` (of the catalogue's `kind`) now and keeps it when the company could not take it.
  // Returns the post's error, or the encoder's for a message that has no JSON form (never kept).
  vrelkit::Error Send(const SensorKind& kind, const WeltoSensorMessage& msg);
  // The company answered another exchange (an order poll): kept messages may follow.
  void CompanyAnswered();

  // Starts the thread that sends kept messages; a second start does nothing.
  void Start();
  // Ends the thread's waits and joins it; a post in flight is finished and judged first.
  void Stop();

  // What is kept now, in order.
  std::vector<OutboxEntry> Entries() const;

 private:
  struct kept {
    OutboxEntry entry;
    std::string line;  // as written in the file
    uint64_t id = 0;
  };
  enum class Fate { kTaken, kKeep, kRefused };
  static Fate fateOf(const WeltoPostResult& r);

  void load();
  void setAside(const vrelkit::Error& why);
  void keepLocked(const SensorKind& kind, OutboxEntry e, std::string line, const vrelkit::Error& why);
  // Removes the entry `id`, or every entry of `sensorID` stamped `upTo` or earlier; true when one was.
  bool removeLocked(uint64_t id);
  bool removeSensorLocked(int64_t sensorID, std::chrono::system_clock::time_point upTo);
  // Drops what is past a bound, oldest first, with the warning; the number dropped.
  std::size_t applyBoundsLocked();
  // After entries left: the file follows, and the line when none is left.
  void afterRemovalLocked();
  void persistLocked();
  void run(std::stop_token stop);
  // One round of sending kept messages.
  void flush(std::stop_token stop);

  const std::shared_ptr<weltoClient> welto_;
  const timeutil::Clock& clock_;
  const OutboxOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<kept> entries_;  // in the order of their time stamps
  std::size_t bytes_ = 0;      // of the file they make
  uint64_t nextId_ = 0;
  bool due_ = false;            // a success since the last round began
  std::size_t sentLater_ = 0;   // taken since the outbox began to hold
  std::chrono::milliseconds pause_{0};
  std::chrono::steady_clock::time_point notBefore_{};
  bool writeFailing_ = false;

  // The sending thread's own.
  std::optional<std::chrono::steady_clock::time_point> lastSend_;

  std::mutex runLock_;  // serialises Start and Stop
  std::jthread sender_;
};

}  // namespace quelvar::dudevazar
