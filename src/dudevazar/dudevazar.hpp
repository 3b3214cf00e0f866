// DudeVazar: the flexibility engine. The router makes one and keeps it for the life of the process.
//
// It holds the settings record (`config`, shared with the parts that read it), the site's main meter
// and flexible devices found by discovery, the flex-session state, the site ID of the hub's web
// application, the MQTT transport, the time-series database client, the flexibility company's client
// and the reporter that sends to it.
//
//   dudevazar::Options options;
//   options.welto = weltoClient;
//   auto engine = dudevazar::NewDudeVazar(transport, cfg.InfluxDBUrl, options);
//   engine->SetNDays(cfg.Ndays);
//   if (auto err = engine->SetRequiredFlexibleDevices(devices)) spdlog::error(...);
//   engine->updateFlexState("PowerOff");          // an order of the company: devices off, user told
//
// Device data. The main meter, the candidate meters, the flexible devices and the error text
// (`DeviceData`), and every field of the records in the lists, are guarded by one lock and reached only
// through `WithDeviceData`, which runs a function with the lock held (the const form gives a const
// `DeviceData`, but the records behind its pointers stay writable: change them only through the
// non-const form). Nothing inside that function may publish, call HTTP, query the database or call an
// engine operation that takes the lock (`WithDeviceData`, discovery, the flex-session operations,
// `PrettyPrint`, the diagnostic form): it would deadlock. Long operations copy what they need under the
// lock and work on the copy. Discovery builds its lists without the lock and swaps them in under it,
// carrying over what others set on the records it replaces, so a reader sees either the old lists or
// the finished new ones.
//
//   bool running = engine->Session().Running();
//   engine->WithDeviceData([](DeviceData& d) { if (d.Flexdevices) for (auto& f : *d.Flexdevices) f->Enabled = true; });
//
// Flex sessions are the FlexSession's (flex_session.hpp): the engine's session operations hand the
// company's orders and the router's commands to it, and "FlexState" is its view.
//
// Report workers. `StartReportWorker` starts four periodic tasks: the hourly reports (first at the
// first full hour, then every hour), the order poll (every 5 s), the momentary reports (every minute)
// and the device check of the report requester (every `checkInterval`). Each tick reads the main
// meter and the flexible devices afresh under the device-data lock (the device check works on copies
// of the records, the reports copy the fields they need), so discovery may replace them meanwhile.
// A task's runs never overlap; of the ticks that come during a run one is kept and the rest dropped.
// The hourly task makes one set per hour of the wall clock, whatever the clock does: the ticks follow
// the monotonic clock, so a tick after the wall clock was set back may fall in an hour whose set was
// made already (it is not made again), and one after the clock was set forward may have jumped over
// hours (their sets are made first, oldest first, for a step of up to a day).
// `StopReportWorker` ends every wait at once and returns when the four tasks have finished their
// current work; start and stop may be repeated, a stop without a start does nothing but log.
//
//   engine->StartReportWorker();
//   ...
//   engine->StopReportWorker();
//
// Outbox. With `Options::outbox` given a path, every report goes through the outbox (outbox.hpp): what
// the company could not take is kept in that file and sent after the next successful exchange, a
// report or an order poll that was answered. Its sending runs while the report workers run.
//
// Thread-safety: every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <vrelkit/error.hpp>
#include <vrelkit/heartbeat.hpp>
#include <vrelkit/json_writer.hpp>
#include <vrelkit/mqtt_transport.hpp>
#include <vrelkit/periodic_task.hpp>
#include <vrelkit/primevrel/site.hpp>

#include "dudevazar/config.hpp"
#include "dudevazar/devices.hpp"
#include "dudevazar/flex_session.hpp"
#include "dudevazar/notification.hpp"
#include "dudevazar/outbox.hpp"
#include "dudevazar/report_requester.hpp"
#include "dudevazar/reporter.hpp"
#include "dudevazar/session_journal.hpp"
#include "dudevazar/welto.hpp"
#include "repository/measurement.hpp"
#include "tsdb/client.hpp"
#include "timeutil/clock.hpp"
#include "timeutil/zones.hpp"

namespace quelvar::dudevazar {

// Where the hub's web application keeps the site ID.
inline constexpr std::string_view kSiteIDFile = "/var/www/ambrolex/project/app/data/site.data";

// The site ID file to read: the environment variable QUELVAR_SITE_ID_FILE when it is set and not empty
// (a simulated hub or a test points it elsewhere), else kSiteIDFile.
std::string SiteIDFile();

using HanMeterList = std::vector<std::shared_ptr<HanMeter>>;

// The engine's device data, guarded by the device-data lock (see `DudeVazar::WithDeviceData`).
struct DeviceData {
  std::shared_ptr<HanMeter> MainHanMeter;          // absent until a main meter is found
  std::optional<HanMeterList> PossibleHanMeters;  // absent before the first discovery
  std::optional<FlexDeviceList> Flexdevices;      // absent before discovery and without a main meter
  std::string ErrorMessage;                       // the last user-facing error; empty when none
};

// The report workers' timings. Tests shorten them; the hub keeps these.
struct WorkerSchedule {
  std::chrono::milliseconds hourly{std::chrono::hours(1)};
  std::chrono::milliseconds orders{std::chrono::seconds(5)};
  std::chrono::milliseconds momentary{std::chrono::minutes(1)};
  std::optional<std::chrono::milliseconds> deviceCheck;  // nothing: the settings' check interval
  std::chrono::milliseconds hourWaitStep{std::chrono::seconds(10)};  // of the wait for the first full hour
  // Tests only: the first hourly set runs at once instead of at the next full hour.
  bool hourlyAtOnce = false;

  // The hub's schedule, or for tests of the built service an hour of QUELVAR_TEST_HOUR_S whole seconds
  // (from 1 to 3600) whose first set runs at start.
  static WorkerSchedule FromEnvironment();
};

// The main meter (null when none is known) and the flexible devices as one tick of a worker sees them:
// copies taken under the device-data lock, the worker's own.
struct DeviceSnapshot {
  std::shared_ptr<const HanMeter> meter;
  FlexDeviceList devices;
};

// What the report workers run at each tick, given copies of the records. An empty function runs the
// engine's own work (MakeHourlyReports, RunWeltoOrders, MakeMomentaryReports, the requester's
// CheckDevices); tests put their own in to watch the schedule. The hourly task is also given the time
// its set is made as (the tick's, or for a set a step of the clock skipped, the start of that hour).
struct WorkerTasks {
  std::function<void(const DeviceSnapshot&, std::chrono::system_clock::time_point)> hourly;
  std::function<vrelkit::Error()> orders;
  std::function<void(const DeviceSnapshot&)> momentary;
  std::function<void(const DeviceSnapshot&)> deviceCheck;
};

// The pause between the devices switched back on at a session's end: QUELVAR_RESTORE_STEP_S, whole
// seconds from 0 to 3600; 2 s when unset. A value that is not such a number gives 2 s and an error
// that says so (the start-up logs it).
vrelkit::Result<std::chrono::milliseconds> RestoreStepSetting();

// How long a session may run without the company's power-on: "max_flex_duration" whole hours (3 when
// it is not a whole number of at least 0) plus a grace of 15 minutes.
std::chrono::seconds SessionLimit(std::string_view maxFlexDurationHours);

// What the router and tests set; the defaults are the hub's.
struct Options {
  std::string siteIDFile = SiteIDFile();
  const timeutil::Clock* clock = &timeutil::SystemClock();
  tsdb::ClientOptions influx;
  // The flexibility company's client, shared with the reporter; null: nothing can be sent to it.
  std::shared_ptr<weltoClient> welto;
  // The hub's local zone as the reports read it; null: timeutil::Local().
  const timeutil::Zone* localZone = nullptr;
  // The settings record to use, for a company client made before the engine; null: a new one.
  std::shared_ptr<config> settings;
  // The pause after each failed deletion of an order (tests shorten it).
  std::chrono::milliseconds weltoDeletePause{std::chrono::seconds(1)};
  WorkerSchedule workerSchedule = WorkerSchedule::FromEnvironment();
  WorkerTasks workerTasks;
  // Where the session journal lives; empty: no journal is kept (sessions do not survive a restart).
  std::string journalPath;
  // The outbox of reports the company could not take yet; an empty path: none, a failed report is
  // only logged.
  OutboxOptions outbox;
  // The pause between devices switched on at a session's end; zero: all at once.
  std::chrono::milliseconds restoreStep = RestoreStepSetting().value;
  // Tests only: replaces the limit that SetMaxFlexDuration gives (QUELVAR_TEST_SESSION_LIMIT_S in the
  // environment, whole seconds, sets it for the built service).
  std::optional<std::chrono::milliseconds> sessionLimit = TestSessionLimit();

  static std::optional<std::chrono::milliseconds> TestSessionLimit();
};

class DudeVazar {
 public:
  DudeVazar(std::shared_ptr<config> settings, std::shared_ptr<vrelkit::MqttTransport> mqt,
            std::shared_ptr<tsdb::Client> influx, Options options);
  // Ends the pauses of a restore in progress (the rest of its devices are switched at once) and
  // stops the workers and the local-end timer.
  ~DudeVazar();
  DudeVazar(const DudeVazar&) = delete;
  DudeVazar& operator=(const DudeVazar&) = delete;

  // Settings, each under the settings lock.
  std::string GetWeltoDeviceID() const { return cfg->GetWeltoDeviceID(); }
  std::string GetSignature() const { return cfg->GetSignature(); }
  void SetCredentials(std::string deviceID, std::string signature) {
    cfg->SetCredentials(std::move(deviceID), std::move(signature));
  }
  void SetAvailability(const std::vector<std::string>& hours) { cfg->SetAvailability(hours); }
  bool IsAvailable(std::chrono::system_clock::time_point t, const timeutil::Zone& zone) const {
    return cfg->IsAvailable(t, zone);
  }
  void SetNDays(int64_t n) { cfg->SetNDays(n); }
  int64_t GetNDays() const { return cfg->GetNDays(); }
  void SetTrustPercent(double p) { cfg->SetTrustPercent(p); }
  double GetTrustPercent() const { return cfg->GetTrustPercent(); }
  // The record itself, for the parts that share it.
  const std::shared_ptr<config>& Settings() const { return cfg; }

  // The site ID file's bytes as read at construction; empty when it could not be read.
  std::string GetSiteID() const;

  vrelkit::MqttTransport* Transport() const { return mqt.get(); }
  tsdb::Client& Influx() const { return *influx; }
  const timeutil::Clock& Clock() const { return *clock; }
  reporter& Reporter() { return *reports; }
  // The reporter's minute and hourly sets over the main meter and the flexible devices as they are
  // now (taken under the device-data lock, which is not held while reporting).
  void MakeMomentaryReports();
  void MakeHourlyReports();
  // The hourly set as made at `now` (see reporter::makeHourlyReports).
  void MakeHourlyReports(std::chrono::system_clock::time_point now);

  // Discovery: finds the main meter, the main-meter candidates and the flexible devices in the hub's
  // device list, then reads their units from the database. "Han meter couldnt be found" when the list
  // has no main meter; database failures are logged and never fail it. Runs one at a time; takes the
  // device-data lock only to swap in its finished lists.
  vrelkit::Error SetRequiredFlexibleDevices(const std::vector<vrelkit::primevrel::Device>& devices);

  // True once the database lists at least one measurement.
  bool CheckTallyvardAvailability();

  // One poll of the company's order queue; at most one order is handled. An empty queue (204) gives
  // no error; another status than 200 "welto error: <status>"; a request that cannot be made, a
  // transport failure, a body that breaks off or does not decode are logged and returned. An order
  // with "ClassName" "Command" goes to `updateFlexState` first (a power-off's commands go out before
  // the answer; a power-on's restore runs afterwards on the session's thread), is then answered
  // ("Error when sending response: …" on failure) and then deleted by its ETag without quotes: up to 60
  // attempts, each failure logged ("Delete message returned error …") and followed by a pause of
  // `Options::weltoDeletePause`; a stop ends the pauses and the attempts (the company offers an
  // undeleted order again). Neither a failed answer nor failed deletions make it an error. An answer
  // the company did not take (no reply, 408, 429, 5xx) is kept in memory and sent again after each
  // later poll it answers (after the deletions; a poll that hands out a later order tries it once
  // more before that order's answer), until it is taken or refused with another 4xx, or the company
  // hands out another order: then it is dropped with an error line. So one answer at most is kept, and
  // an order handed out again gets its fresh answer only. Runs on the order-poll thread only, one
  // call at a time; takes no lock across the network.
  vrelkit::Error RunWeltoOrders(std::stop_token stop = {});

  // An order of the flexibility company, by its "CommandName": "PowerOff" starts a flex session (or,
  // during one, moves the time of the last order), "PowerOn" ends it; any other name (case counts)
  // does nothing.
  void updateFlexState(std::string_view commandName);
  // Starts (true) or ends (false) a flex session, as the orders do (see FlexSession).
  void UpdateFlexState(bool on);

  // The flex session (see flex_session.hpp).
  FlexSession& Session() { return *session; }
  const FlexSession& Session() const { return *session; }
  // The limit of a session: the hours of "max_flex_duration" plus 15 minutes (see SessionLimit). A
  // running session's local end keeps the limit it started with.
  void SetMaxFlexDuration(std::string_view hours);
  // At start-up, before the devices are known: see FlexSession::Resume.
  void ResumeSession() { session->Resume(); }
  // After discovery at start-up: see FlexSession::RestoreLost.
  void RestoreLostSession() { session->RestoreLost(); }
  // The router's reconnect command: ends any session at once (see FlexSession::Reconnect) and returns
  // the devices the session switched off that are not enabled now and were on when it began, which the
  // router switches on beside the enabled ones.
  std::vector<FlexDevice> EndSessionByReconnect();

  // Tells the user `text` through the notification service; failures are logged, never returned.
  void SendNotification(const std::string& text);
  // Notes the English and Norwegian texts on the timeline; failures are logged, never returned.
  void SendTimeline(const std::string& en, const std::string& no);

  // Starts the four report workers and returns at once. Logs "Starting report worker..." (debug).
  // While they run, a second start only logs.
  void StartReportWorker();
  // Stops the report workers and returns when they have ended; at once when none run. Logs
  // "stopping report worker..." and "log worker has been stopped." (debug).
  void StopReportWorker();

  // The report requester that the device check runs.
  ReportRequester& Requester() { return *requester; }

  // A table of the flexible devices for the log. Takes the device-data lock.
  std::string PrettyPrint() const;

  // The diagnostic JSON form: "MainHanMeter", "PossibleHanMeters", "Flexdevices", "FlexState",
  // "LastPowerOffSignal", "ErrorMessage", and only while a running session's journal cannot be written,
  // "SessionNotProtected" with the reason. Takes the device-data lock.
  friend void WriteJson(vrelkit::JsonWriter& w, const DudeVazar& d);

  // Runs fn(DeviceData&) with the device-data lock held and returns what it returns. See the file
  // comment for what fn must not do.
  template <typename F>
  decltype(auto) WithDeviceData(F&& fn) {
    std::lock_guard g(deviceLock);
    return std::forward<F>(fn)(data);
  }
  template <typename F>
  decltype(auto) WithDeviceData(F&& fn) const {
    std::lock_guard g(deviceLock);
    return std::forward<F>(fn)(static_cast<const DeviceData&>(data));
  }

 private:
  friend std::shared_ptr<DudeVazar> NewDudeVazar(std::shared_ptr<vrelkit::MqttTransport>, std::string, Options);
  // Reads the site ID file, unchanged, into siteID; on a read error leaves siteID and returns the error.
  vrelkit::Error setSiteID();
  // Publishes on the address's topic; the failure as it is known at once (not connected, for one).
  vrelkit::Error publish(vrelkit::Address address, const vrelkit::VrelMessage& msg);
  // Builds and publishes a device's switch command.
  SwitchOutcome switchDevice(const FlexDevice& device, bool on);
  // What the session needs of the engine.
  SessionHooks sessionHooks();

  // The report workers' bodies (see StartReportWorker), each one periodic task.
  std::unique_ptr<vrelkit::PeriodicTask> reportHourly();
  std::unique_ptr<vrelkit::PeriodicTask> checkWeltoOrders();
  std::unique_ptr<vrelkit::PeriodicTask> reportMomentary();
  std::unique_ptr<vrelkit::PeriodicTask> checkDevicesPeriodically();
  // Waits, in steps of 10 s, until a full hour has begun (true) or the stop comes (false, at once).
  bool waitForFullHour(std::stop_token stop);
  // One tick of the hourly task: the set of the wall clock's current hour, unless it was made already,
  // after those of the hours a forward step of the clock jumped over.
  void hourlyTick(std::stop_token stop);
  // Copies of the main meter and the flexible devices, taken under the device-data lock.
  DeviceSnapshot snapshot() const;
  // One poll of the company's order queue.
  vrelkit::Error runWeltoOrders(std::stop_token stop);
  // Sends the kept answer again, if any (see RunWeltoOrders).
  void sendOwedAnswer(std::stop_token stop);

  std::shared_ptr<config> cfg;
  std::string siteID;
  std::shared_ptr<vrelkit::MqttTransport> mqt;
  std::shared_ptr<tsdb::Client> influx;
  const timeutil::Clock* clock;
  std::shared_ptr<weltoClient> welto;
  std::chrono::milliseconds weltoDeletePause;
  // The answer to an order that the company could not take yet; the order poll's own.
  std::optional<WeltoResponse> owedAnswer;
  // Before the reporter, which sends through it.
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<reporter> reports;
  std::shared_ptr<repository::Measurement> measurement;
  std::shared_ptr<ReportRequester> requester;
  std::string siteIDFile;
  mutable std::mutex deviceLock;
  DeviceData data;  // guarded by deviceLock
  // Serialises discovery runs, which build their lists without deviceLock.
  std::mutex discoveryLock;
  std::optional<std::chrono::milliseconds> sessionLimitOverride;
  int connectListener = 0;
  // After everything its hooks use, so that it is stopped first.
  std::unique_ptr<FlexSession> session;
  // Last, so that running workers are stopped before anything they use goes away.
  WorkerSchedule workerSchedule = WorkerSchedule::FromEnvironment();
  WorkerTasks workerTasks;
  // Serialises start and stop of the workers and guards the list; never taken by the tasks.
  std::mutex workerLock;
  std::vector<std::unique_ptr<vrelkit::PeriodicTask>> workers;
  // The last hourly set: the start of the wall clock's hour it was made in, and the wall and monotonic
  // times it was made at. Only the hourly task touches it, and one runs at a time (a start follows the
  // join of the last stop); it outlives a stop, so that a start within the same hour makes no second set.
  struct HourlyMark {
    std::chrono::system_clock::time_point hour;
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady;
  };
  std::optional<HourlyMark> lastHourly;
  // The order poll's heartbeat, registered while the workers run (set and reset under workerLock while
  // the poll's thread is not running).
  vrelkit::Heartbeats::Beat orderBeat;
};

// Builds the engine on the connected transport and the database's query URL. Never fails: an
// unreadable site ID file is logged ("Couldn't set SiteID" and the error) and leaves the ID empty.
std::shared_ptr<DudeVazar> NewDudeVazar(std::shared_ptr<vrelkit::MqttTransport> mqt, std::string influxDbUrl,
                                        Options options = {});

// Whether a device's type map declares that it can serve as the main meter: "supported" "meter"
// lists "main_elec".
bool canBeHan(const vrelkit::primevrel::AnyMap& type);

// The number text of report values: whole numbers with four decimals ("2.0000"), others in their
// shortest general form ("2.5", "5e-05").
std::string toNumber(double x);

}  // namespace quelvar::dudevazar
