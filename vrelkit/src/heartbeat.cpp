/*
 * Keeps a registry of named loops that stamp the time on their own entries, and reports the loops
 * whose last stamp is older than their bound. A Beat shares its entry with the registry and takes
 * it off the list when it is destroyed or assigned over. Stamping touches just an atomic in the
 * entry, while mu_ guards the list and the silenced names.
 */
#include "vrelkit/heartbeat.hpp"

#include <algorithm>
#include <limits>

namespace vrelkit {
namespace {

// Stands for a loop that is waiting on purpose; Stuck skips it until the next beat overwrites it.
constexpr int64_t kIdle = std::numeric_limits<int64_t>::max();

int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

Heartbeats::Beat& Heartbeats::Beat::operator=(Beat&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    entry_ = std::move(other.entry_);
  }
  return *this;
}

Heartbeats::Beat::~Beat() { release(); }

void Heartbeats::Beat::release() {
  if (owner_ != nullptr && entry_) owner_->remove(entry_.get());
  // Clearing both members makes a second release do nothing.
  owner_ = nullptr;
  entry_.reset();
}

void Heartbeats::Beat::operator()() const {
  if (entry_) entry_->last.store(nowTicks(), std::memory_order_relaxed);
}

void Heartbeats::Beat::Idle() const {
  if (entry_) entry_->last.store(kIdle, std::memory_order_relaxed);
}

Heartbeats& Heartbeats::Global() {
  static Heartbeats* global = new Heartbeats();  // never destroyed: loops may beat during exit
  return *global;
}

Heartbeats::Beat Heartbeats::Register(std::string name, std::chrono::steady_clock::duration bound) {
  auto e = std::make_shared<Entry>();
  e->name = std::move(name);
  e->bound = bound;
  e->last.store(nowTicks());
  std::lock_guard lock(mu_);
  // Silence keeps its names, so one given before the loop registers still takes effect here.
  e->silenced = std::find(silenced_.begin(), silenced_.end(), e->name) != silenced_.end();
  entries_.push_back(e);
  return Beat(this, std::move(e));
}

std::vector<Heartbeats::Late> Heartbeats::Stuck() const {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Late> out;
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    const int64_t ticks = e->last.load();
    if (e->silenced) {
      // A silenced entry is reported whatever its stamp says, even when idle, with its bound
      // standing in for the age.
      out.push_back({e->name, e->bound, e->bound});
      continue;
    }
    if (ticks == kIdle) continue;
    const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    if (now - last > e->bound) out.push_back({e->name, now - last, e->bound});
  }
  return out;
}

void Heartbeats::Silence(const std::string& name) {
  std::lock_guard lock(mu_);
  silenced_.push_back(name);
  for (const auto& e : entries_) {
    if (e->name == name) e->silenced = true;
  }
}

void Heartbeats::remove(const Entry* entry) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.get() == entry; });
}

}  // namespace vrelkit
