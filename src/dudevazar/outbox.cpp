/*
 * Posts reports, holds the ones that got no usable answer, and sends those again from a background
 * thread. Callers of `Send` post first and file the result afterwards, while the thread waits in
 * `run` for `due_` and empties the store in `flush`. Both sides share `entries_`, `bytes_` and
 * `due_` under `mu_`, which is released before a post. `entries_` stays sorted by time stamp, and
 * `bytes_` is the header plus the kept lines. The methods ending in `Locked` expect the caller to
 * hold `mu_`.
 */
#include "dudevazar/outbox.hpp"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <vrelkit/files.hpp>
#include <vrelkit/json_writer.hpp>

namespace quelvar::dudevazar {
namespace {

// Time stamps are ordered; equal ones keep the order they came in.
bool earlier(const OutboxEntry& a, const OutboxEntry& b) { return a.Stamp < b.Stamp; }

}  // namespace

// `bytes_` starts at the header's size because the byte bound applies to the whole file. Loading
// happens here, before `Start` can create the thread.
Outbox::Outbox(std::shared_ptr<weltoClient> welto, const timeutil::Clock& clock, OutboxOptions options)
    : welto_(std::move(welto)), clock_(clock), options_(std::move(options)), bytes_(kOutboxHeader.size()) {
  load();
}

Outbox::~Outbox() { Stop(); }

Outbox::Fate Outbox::fateOf(const WeltoPostResult& r) {
  if (!r.err) return Fate::kTaken;
  return r.Refused() ? Fate::kRefused : Fate::kKeep;
}

// Loaded entries leave `due_` false, so they wait for the first successful exchange of this run.
void Outbox::load() {
  if (const int stale = vrelkit::RemoveStaleTemporaries(options_.path); stale > 0) {
    spdlog::info("Removed {} unfinished writes of the outbox", stale);
  }
  OutboxOnDisk disk = ReadOutboxFile(options_.path, options_.maxBytes);
  if (!disk.present) return;
  if (disk.err) {
    setAside(disk.err);
    return;
  }
  // The decoder does not check the order of the lines, but `keepLocked` searches by time stamp and
  // the bounds drop from the front, so the order is restored here.
  std::stable_sort(disk.entries.begin(), disk.entries.end(), earlier);
  std::lock_guard lock(mu_);
  for (auto& e : disk.entries) {
    auto line = EncodeOutboxLine(e);
    if (line.err) continue;  // a decoded body is valid UTF-8: not reached
    bytes_ += line.value.size();
    entries_.push_back(kept{std::move(e), std::move(line.value), nextId_++});
  }
  if (applyBoundsLocked() > 0) persistLocked();
  if (!entries_.empty()) spdlog::info("{} reports kept for sending later from the last run", entries_.size());
}

void Outbox::setAside(const vrelkit::Error& why) {
  const std::string aside = options_.path + ".set-aside";
  // Rename replaces a file already standing under the ".set-aside" name, so at most one such copy
  // exists.
  if (::rename(options_.path.c_str(), aside.c_str()) != 0) {
    // The next write replaces it where it can; new reports go either way.
    spdlog::error("The outbox file cannot be used and cannot be set aside ({}): {}",
                  vrelkit::SysError("rename", options_.path, errno).Text(), why.Text());
    return;
  }
  spdlog::error("The outbox file cannot be used, set aside as {}: {}", aside, why.Text());
}

std::vector<OutboxEntry> Outbox::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<OutboxEntry> out;
  out.reserve(entries_.size());
  for (const auto& k : entries_) out.push_back(k.entry);
  return out;
}

// The post runs without `mu_`, so several callers can post at the same time and may reach the lock
// in another order than their time stamps.
vrelkit::Error Outbox::Send(const SensorKind& kind, const WeltoSensorMessage& msg) {
  auto body = vrelkit::ToJson(msg);
  if (body.err) return body.err;
  WeltoPostResult r = welto_->SendSensorBytes(body.value);
  const Fate fate = fateOf(r);
  std::lock_guard lock(mu_);
  if (fate == Fate::kTaken) {
    // A kept switch state older than this one, sent after it, would undo it.
    if (kind.Kept == Keep::kLatest && removeSensorLocked(msg.SensorID, msg.Timestamp)) afterRemovalLocked();
    // Success shows that the company can be reached, so the thread is woken for what is still
    // kept.
    if (!entries_.empty()) {
      due_ = true;
      cv_.notify_all();
    }
  } else if (fate == Fate::kKeep && kind.Kept != Keep::kNever) {
    OutboxEntry e{msg.Timestamp, clock_.Now(), msg.SensorID, std::move(body.value)};
    auto line = EncodeOutboxLine(e);
    if (line.err) {
      spdlog::error("{} cannot be kept for sending later: {}", kind.Name, line.err.Text());
    } else {
      // The bytes just posted are moved into the entry, so the later try repeats them exactly
      // instead of encoding the message again.
      keepLocked(kind, std::move(e), std::move(line.value), r.err);
    }
  }
  return r.err;
}

void Outbox::CompanyAnswered() {
  std::lock_guard lock(mu_);
  if (entries_.empty()) return;
  due_ = true;
  cv_.notify_all();
}

void Outbox::keepLocked(const SensorKind& kind, OutboxEntry e, std::string line, const vrelkit::Error& why) {
  if (kind.Kept == Keep::kLatest) {
    // Of two that raced, the later one stands.
    for (const auto& k : entries_) {
      // With a 10:05 state kept, a 10:00 state arriving now is discarded. The other way round, the
      // 10:00 one is removed below and the 10:05 one takes its place. Equal stamps also replace.
      if (k.entry.SensorID == e.SensorID && k.entry.Stamp > e.Stamp) return;
    }
    removeSensorLocked(e.SensorID, e.Stamp);
  }
  const bool wasEmpty = entries_.empty();
  if (wasEmpty) {
    spdlog::info("{} not sent ({}): reports kept for sending later", kind.Name, why.Text());
    sentLater_ = 0;
    due_ = false;  // the success that started a round was before this failure
  }
  // The upper bound puts a new entry behind those with the same stamp: 7 inserted into 5, 7, 7, 9
  // lands just before the 9.
  const auto at = std::upper_bound(entries_.begin(), entries_.end(), e,
                                   [](const OutboxEntry& a, const kept& b) { return earlier(a, b.entry); });
  bytes_ += line.size();
  entries_.insert(at, kept{std::move(e), std::move(line), nextId_++});
  // The new entry can be dropped at once, as when its stamp is the oldest and the store is full,
  // or when its line alone exceeds `maxBytes`. The store may therefore be empty afterwards.
  applyBoundsLocked();
  if (entries_.empty()) {
    afterRemovalLocked();
  } else {
    persistLocked();
  }
}

// Looks up by id because positions may have shifted while the entry was being posted. False means
// that the entry has already gone.
bool Outbox::removeLocked(uint64_t id) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      bytes_ -= it->line.size();
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

bool Outbox::removeSensorLocked(int64_t sensorID, std::chrono::system_clock::time_point upTo) {
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const kept& k) {
    if (k.entry.SensorID != sensorID || k.entry.Stamp > upTo) return false;
    bytes_ -= k.line.size();
    return true;
  });
  return entries_.size() != before;
}

// Age counts from the moment of keeping, not from the message's own stamp. The count and byte
// bounds then take entries from the front: with 2003 entries and a limit of 2000, `front` stops at
// 3. The caller must write the file when the result is above zero.
std::size_t Outbox::applyBoundsLocked() {
  const auto oldest = clock_.Now() - options_.maxAge;
  const size_t before = entries_.size();
  std::erase_if(entries_, [&](const kept& k) {
    if (k.entry.Kept >= oldest) return false;
    bytes_ -= k.line.size();
    return true;
  });
  size_t front = 0;
  while (front < entries_.size() &&
         (entries_.size() - front > options_.maxMessages || bytes_ > options_.maxBytes)) {
    // `bytes_` shrinks inside the loop because the loop condition reads it; the entries themselves
    // are erased in one go below.
    bytes_ -= entries_[front++].line.size();
  }
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(front));
  const size_t dropped = before - entries_.size();
  if (dropped > 0) {
    spdlog::warn("The outbox is over its bounds ({} reports, {} bytes, {} days): dropped the {} oldest reports",
                 options_.maxMessages, options_.maxBytes, options_.maxAge.count() / 24, dropped);
  }
  return dropped;
}

void Outbox::afterRemovalLocked() {
  persistLocked();
  if (entries_.empty()) spdlog::info("The outbox is empty again: {} kept reports sent", sentLater_);
}

// An empty store is represented by no file at all, so one that is already missing counts as
// success. Otherwise the whole text is rebuilt from the stored lines.
void Outbox::persistLocked() {
  vrelkit::Error err;
  if (entries_.empty()) {
    if (::unlink(options_.path.c_str()) != 0 && errno != ENOENT) err = vrelkit::SysError("remove", options_.path, errno);
  } else {
    std::string text(kOutboxHeader);
    text.reserve(bytes_);
    for (const auto& k : entries_) text += k.line;
    err = WriteOutboxFile(options_.path, text);
  }
  // One line per run of failures: a read-only folder would otherwise log at every change.
  if (err && !writeFailing_) {
    spdlog::error("Couldn't write the outbox, its reports are kept in memory only: {}", err.Text());
  } else if (!err && writeFailing_) {
    spdlog::info("The outbox is written again");
  }
  writeFailing_ = static_cast<bool>(err);
}

void Outbox::Start() {
  std::lock_guard starting(runLock_);
  if (sender_.joinable()) return;
  sender_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Joins while holding only `runLock_`. The thread needs `mu_` to finish its round, so holding that
// across the join would deadlock. `Start` may be called again afterwards.
void Outbox::Stop() {
  std::lock_guard starting(runLock_);
  if (!sender_.joinable()) return;
  sender_.request_stop();
  sender_.join();
  sender_ = {};
}

void Outbox::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      std::chrono::steady_clock::time_point notBefore;
      {
        std::unique_lock lock(mu_);
        // The wait also ends on a stop request, and gives false only then.
        if (!cv_.wait(lock, stop, [&] { return due_ && !entries_.empty(); })) return;
        notBefore = notBefore_;
      }
      // The pause is waited out without `mu_`, so `Send` is not held up by it.
      if (clock_.Steady() < notBefore && !clock_.WaitUntil(notBefore, stop)) return;
      {
        std::lock_guard lock(mu_);
        // Cleared before the round rather than after it, so a success reported during the round
        // asks for another one.
        due_ = false;
      }
      flush(stop);
    } catch (const std::exception& e) {
      spdlog::error("Outbox CRASHED with error : {}", e.what());
      std::lock_guard lock(mu_);
      due_ = false;  // the next success tries again
    }
  }
}

void Outbox::flush(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    // Entries age while nothing else happens, so the bounds are applied again before anything is
    // sent.
    if (applyBoundsLocked() > 0) afterRemovalLocked();
  }
  size_t unsaved = 0;
  while (!stop.stop_requested()) {
    // The pace runs from start to start: at 100 ms, a post that took 40 ms is followed by a wait
    // of 60 ms. A stop leaves by `break`, so the write below the loop still happens.
    if (lastSend_ && clock_.Steady() < *lastSend_ + options_.pace &&
        !clock_.WaitUntil(*lastSend_ + options_.pace, stop)) {
      break;
    }
    kept next;
    {
      std::lock_guard lock(mu_);
      if (entries_.empty()) break;
      // A copy, because the vector may change once the lock is released for the post.
      next = entries_.front();
    }
    lastSend_ = clock_.Steady();
    const WeltoPostResult r = welto_->SendSensorBytes(next.entry.Body);
    const Fate fate = fateOf(r);
    std::lock_guard lock(mu_);
    if (fate == Fate::kKeep) {
      // Failed rounds in a row give 30, 60, 120, 240, 480 and 960 s, then 1800 s, as 1920 is over
      // the default maximum.
      pause_ = pause_.count() == 0 ? options_.firstPause : std::min(pause_ * 2, options_.maxPause);
      notBefore_ = clock_.Steady() + pause_;
      spdlog::info("Sending the kept reports stopped ({}): {} left, the next try after a success and {} s",
                   r.err.Text(), entries_.size(), pause_.count() / 1000);
      break;
    }
    // Either way it leaves: a message the company refuses would block every one after it.
    const bool removed = removeLocked(next.id);
    if (fate == Fate::kTaken) {
      // Only a kept message that was taken resets the pause; a refusal leaves it as it is.
      pause_ = {};
      if (removed) ++sentLater_;
    } else {
      spdlog::error("The company refused a kept report with {}, dropped: {}", r.err.Text(), next.entry.Body);
    }
    if (!removed) continue;  // replaced or dropped meanwhile, and written then
    // The file follows every ten sends (one second's worth) and when the last one has gone: a crash in
    // between sends at most those ten again.
    if (entries_.empty() || ++unsaved >= 10) {
      afterRemovalLocked();
      unsaved = 0;
    }
  }
  std::lock_guard lock(mu_);
  // Covers a round that ended between two writes: after 13 sends and a failure, the last 3
  // removals are written here.
  if (unsaved > 0) persistLocked();
}

}  // namespace quelvar::dudevazar
