// MqttTransport: the one connection of this process to the hub's MQTT broker.
//
// It connects with retries, remembers every topic it subscribed and subscribes to all of them again
// after each (re)connection, decodes every incoming message once (topic into an `Address`, "j1" payload
// into a `VrelMessage`) and offers it to every registered channel that wants it. Channels are named
// queues owned by the receiving code; a channel may sit behind a `VrelFilter` or a `FilterFunc`.
//
//   auto mqt = vrelkit::NewMqttTransport("tcp://localhost:1883", "quelvar", "", "", true, 1, 1);
//   if (auto err = mqt->Start()) spdlog::error("no broker: {}", err);
//   auto ch = std::make_shared<vrelkit::MessageCh>(5);
//   mqt->RegisterChannelWithFilter("ch1", ch, {.Topic = "pt:j1/mt:cmd/#", .Service = "*", .Interface = "*"});
//   (void)mqt->Subscribe("pt:j1/mt:cmd/rt:app/rn:quelvar/ad:1");
//   while (auto msg = ch->Receive()) handle(**msg);
//
// Connection. The transport's network thread runs the MQTT library's loop: it makes every connection
// attempt (30 s at most each, keep-alive 30 s), reads and writes, and after a lost connection tries
// again with pauses doubling from 1 s to 10 min. Each attempt uses a new library client, so nothing the
// library kept from a lost connection is sent late.
//
// Delivery. Each message is decoded on the network thread, which must never wait: while it is in our
// callback nothing is read or written, so every publication from any thread, and the keep-alive, would
// wait with it. That thread therefore puts the message into every interested channel
// that has room, without waiting, and hands it over to the transport's delivery thread only for the
// channels that are full. The delivery thread waits for room in each of those channels independently,
// up to `receiveChTimeout` (10 s) per message, then drops that message for that channel with
// "<MqttAd> Channel is not read for 10". Each channel gets its messages in arrival order: once some wait
// for it, later ones queue behind them. What waits for one channel is bounded, by default to 1000
// messages and 8 MB (payload and topic bytes; `SetHandOverLimits`); past either bound a message is
// dropped for that channel and counted (`HandOverDrops`), with the error line "<MqttAd> Channel
// hand-over full, message dropped" once per overload and "<MqttAd> Channel hand-over caught up" with the
// total once nothing waits any more. A payload above 4 MB (`SetMaxPayloadSize`) is dropped unread with
// "<MqttAd> Payload too large, dropped", naming the topic and the size. So a publication or a
// synchronous request made by a channel consumer never waits for delivery, however full its own
// channel. One `Message`, decoded envelope included, is shared by every channel that receives it; it
// is handed out as const. Filter functions and the message handler run on the network thread and
// must not block.
//
// Thread-safety: every public operation may be called from any thread. A channel is never closed by the
// transport; unregister a channel before closing it. Once UnregisterChannel returns, nothing more is put
// into that channel and what still waited for it is dropped; a channel closed while messages wait for it
// refuses them.
//
// Failures are values: a broker address the transport refuses (an unknown scheme, a stray blank, a bad
// port) leaves it without a client, Start returns the reason with the address as written, and no
// operation throws. While the connection is down a publication is refused at once (PublishToTopic
// reports it, Publish does not); nothing is kept to be sent after the reconnection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vrelkit/address.hpp"
#include "vrelkit/channel.hpp"
#include "vrelkit/error.hpp"
#include "vrelkit/message.hpp"

namespace vrelkit {

// What a channel carries: one received message.
struct Message {
  std::string Topic;                           // as received, without the global prefix
  Address Addr;                                // the parsed topic
  std::shared_ptr<const VrelMessage> Payload;  // "j1" only; null when undecodable, may be partly filled
  std::string RawPayload;                      // the payload bytes when the payload type is not "j1"
};

// A queue of received messages, created by the receiver with the capacity it chooses and shared with
// the transport by pointer.
using MessageCh = Channel<std::shared_ptr<const Message>>;
using MessageChPtr = std::shared_ptr<MessageCh>;

// Selects messages for a channel: the topic must match the route `Topic` (wildcards allowed), the
// envelope's service must equal `Service` and its type `Interface`; "*" accepts any service or type.
struct VrelFilter {
  std::string Topic;
  std::string Service;
  std::string Interface;
};

// Decides for a channel whether it wants a message. `msg` is null when there is no envelope.
using FilterFunc = std::function<bool(const std::string& topic, const Address& addr, const VrelMessage* msg)>;
// Sees every decodable message before the channels do. `msg` is null when there is no envelope.
using MessageHandler =
    std::function<void(const std::string& topic, const Address& addr, const VrelMessage* msg, std::string_view raw)>;
using ConnectionLostHandler = std::function<void(const std::string& cause)>;

struct MqttConnectionConfigs {
  std::string ServerURI;
  std::string ClientID;
  std::string Username;
  std::string Password;
  bool CleanSession = false;
  int SubQos = 0;
  int PubQos = 0;
  std::string GlobalTopicPrefix;
  int StartFailRetryCount = 0;  // 0: the default of 10
  std::string CertDir;
  std::string PrivateKeyFileName;
  std::string CertFileName;
  int ReceiveChTimeout = 0;  // seconds; 0: the default of 10
  bool IsAws = false;        // cloud broker: offer the ALPN protocol it expects
  std::size_t MaxPayloadSize = 0;  // bytes; larger payloads are dropped; 0: the default of 4 MB
  ConnectionLostHandler ConnectionLost;  // empty: defaultConnectionLastHandler
};

// Changes a configuration before a transport is built from it.
using MqttConfigOption = std::function<void(MqttConnectionConfigs&)>;

class MqttTransport {
 public:
  MqttTransport(const std::string& serverURI, const std::string& clientID, const std::string& username,
                const std::string& password, bool cleanSession, int subQos, int pubQos);
  explicit MqttTransport(MqttConnectionConfigs configs);
  ~MqttTransport();
  MqttTransport(const MqttTransport&) = delete;
  MqttTransport& operator=(const MqttTransport&) = delete;

  // Connects, trying up to startFailRetryCount - 1 times with pauses of n*n seconds after the n-th
  // failed attempt. Returns the last connection error; success when the retry count is 1 or less.
  // After a failure the transport goes on connecting in the background, with pauses doubling from
  // 1 s up to 10 min, until it is connected or destroyed; from the first connection on it takes up
  // every lost connection again by itself. Call once.
  Error Start();

  // Subscribes and records the topic so that it is restored after a reconnection. A blank topic is a
  // no-op. Waits up to 20 s for the broker's acknowledgement ("subscribe timed out"). When the client
  // is not connected, or the connection is lost before the acknowledgement, the error is returned but
  // the topic is recorded all the same, so the next connection subscribes to it; a subscription refused
  // or left unacknowledged on a live connection is not recorded.
  Error Subscribe(const std::string& topic);
  // Unsubscribes and forgets the topic ("unsubscribe timed out" after 20 s; the topic stays recorded).
  Error Unsubscribe(const std::string& topic);
  // Unsubscribes from every recorded topic; failures are logged.
  void UnsubscribeAll();

  // Registering under an existing name replaces the channel; registering without a filter keeps an
  // earlier filter of that name. Unregistering removes the channel, its filter and its filter function.
  void RegisterChannel(const std::string& name, MessageChPtr ch);
  void RegisterChannelWithFilter(const std::string& name, MessageChPtr ch, VrelFilter filter);
  // The function is consulted before any VrelFilter of the same name.
  void RegisterChannelWithFilterFunc(const std::string& name, MessageChPtr ch, FilterFunc filter);
  void UnregisterChannel(const std::string& name);
  void SetMessageHandler(MessageHandler handler);

  // Publishes without waiting for completion; fails only when the envelope cannot be serialised or
  // the topic is one the broker would take for a protocol error and drop the connection for (a
  // wildcard, too many levels, too long...: utils::CheckPublishTopic, checked with the global
  // prefix). While the connection is down the message is lost, never sent late after a reconnection.
  Error Publish(Address address, const VrelMessage& message);
  // Publishes without waiting; returns an immediately known failure such as not being connected or a
  // topic refused by utils::CheckPublishTopic (nothing is buffered while the connection is down).
  Error PublishToTopic(const std::string& topic, const VrelMessage& message);
  // Publishes the response on the request's "resp_to" topic ("empty response topic" without one).
  Error RespondToRequest(const VrelMessage& request, const VrelMessage& response);

  // Sets up TLS from files in certDir: root-ca-1.pem (required), root-ca-2.pem and root-ca-3.pem
  // (optional) as trusted authorities, and the client certificate and key. Their paths are certDir
  // joined with the file names, an empty name included ("dir/" then fails to read as a file); "key
  // specified but cert is not specified" only when the certificate path itself is empty. Call before
  // Start.
  Error ConfigureTls(const std::string& privateKeyFileName, const std::string& certFileName,
                     const std::string& certDir, bool isAws);

  bool IsConnected() const;
  // Calls `fn` after every connection, once its subscriptions are restored, on the transport's own
  // connecting thread (never the network thread): fn must return at once. Returns the listener's ID.
  int AddConnectListener(std::function<void()> fn);
  // When this returns the listener is not running and never runs again.
  void RemoveConnectListener(int id);
  // The recorded subscriptions (full topics, global prefix included) and their QoS.
  std::map<std::string, int> Subscriptions() const;

  // Payloads above this many bytes are dropped unread (default 4 MB).
  void SetMaxPayloadSize(std::size_t bytes) { maxPayloadSize_ = bytes; }
  // What may wait for one full channel: messages, and bytes of payload and topic (default 1000 and
  // 8 MB). Past either bound a message is dropped for that channel.
  void SetHandOverLimits(std::size_t messages, std::size_t bytes);
  // Messages dropped so far for a channel whose hand-over was past its bounds, once per channel.
  std::uint64_t HandOverDrops() const { return handOverDrops_.load(); }

  // Shorter pauses and waits for tests; production keeps the defaults.
  void SetStartFailRetryCount(int n) { startFailRetryCount_ = n; }
  void SetRetryPauseUnit(std::chrono::milliseconds unit) { retryPauseUnit_ = unit; }
  // The first pause of the background connecting after a failed Start.
  void SetReconnectPauseBase(std::chrono::milliseconds base);
  void SetAckTimeout(std::chrono::milliseconds timeout) { ackTimeout_ = timeout; }
  // How long one connection attempt may take (default 30 s). Call before Start.
  void SetConnectTimeout(std::chrono::milliseconds timeout) { connectTimeout_ = timeout; }
  void SetReceiveChTimeout(std::chrono::milliseconds timeout);

  static constexpr std::size_t kDefaultMaxPayloadSize = 4u << 20;
  static constexpr std::size_t kDefaultHandOverMessages = 1000;
  static constexpr std::size_t kDefaultHandOverBytes = 8u << 20;

 private:
  // A registered channel and the messages waiting for room in it, oldest first.
  struct ChannelEntry {
    struct Pending {
      std::shared_ptr<const Message> msg;
      std::size_t bytes = 0;
    };
    std::string name;
    MessageChPtr ch;
    std::deque<Pending> queue;
    std::size_t bytes = 0;
    // When the delivery thread first offered the oldest one; none before.
    std::optional<std::chrono::steady_clock::time_point> headSince;
    std::uint64_t dropped = 0;  // in the current overload
  };

  // What the MQTT library needs of one connection (its client and TLS context); defined beside the code.
  struct Link;
  // The library calls back through these; they forward to the members below.
  friend struct LinkCallbacks;

  void init(const std::string& serverURI, const std::string& clientID, const std::string& username,
            const std::string& password, bool cleanSession);
  std::string globalPrefix() const;
  Error unsubscribeFull(const std::string& fullTopic);

  // The network thread: every connection attempt, the library's reading and writing, reconnection.
  void networkLoop(std::stop_token stop);
  // One attempt on a fresh client: connected (and serving), or the reason it failed.
  Error connectOnce(std::stop_token stop);
  // Waits, on any thread but the network one, for the broker's answer to the request `mid` made on
  // connection number `connection`, at most `timeout`; the transport's stop and the service's end it.
  enum class Ack { kGranted, kRefused, kLost, kTimedOut, kStopped };
  Ack waitForAck(int mid, std::uint64_t connection, std::chrono::milliseconds timeout);
  std::uint64_t currentConnection();
  // Hands a publication to the library while connected; the error as known at once.
  Error publish(const std::string& topic, const std::string& payload);

  // Called on the network thread from inside the library; never wait.
  void onConnack(int rc);
  void onDisconnect(int rc);
  void onAck(int mid, bool refused);
  void onMessage(std::string_view topic, const void* payload, std::size_t size);

  void deliveryLoop(std::stop_token stop);
  // One pass over the channels that have messages waiting; returns when the next time-out falls due.
  std::chrono::steady_clock::time_point deliverWaiting();
  void connectLoop(std::stop_token stop);
  void deliver(const std::string& topic, std::shared_ptr<const std::string> payload);
  // Puts a message into the channel, or behind those waiting for it, or drops it past the bounds.
  void offer(const std::shared_ptr<ChannelEntry>& entry, std::shared_ptr<const Message> m, std::size_t bytes);
  static void logCaughtUp(const std::string& name, std::uint64_t dropped);
  void registerLocked(const std::string& name, MessageChPtr ch);
  void retire(ChannelEntry& entry);
  void onConnect();
  void restoreSubscriptions();
  void onConnectionLost(const std::string& cause);
  bool isChannelInterested(const std::string& name, const std::string& topic, const Address& addr,
                           const VrelMessage* msg);

  std::string serverURI_;
  std::string clientID_;
  std::unique_ptr<Link> link_;  // none when the broker address was refused
  Error clientErr_;              // why there is none
  ConnectionLostHandler connectionLost_;

  MessageHandler msgHandler_;
  int subQos_ = 1;
  int pubQos_ = 1;

  mutable std::mutex subMutex_;
  std::map<std::string, int> subs_;

  std::mutex channelRegMux_;
  std::map<std::string, std::shared_ptr<ChannelEntry>> subChannels_;
  std::map<std::string, VrelFilter> subFilters_;
  std::map<std::string, FilterFunc> subFilterFuncs_;

  mutable std::shared_mutex globalTopicPrefixMux_;
  std::string globalTopicPrefix_;

  std::string certDir_;
  int startFailRetryCount_ = 10;
  std::chrono::milliseconds receiveChTimeout_{std::chrono::seconds(10)};  // under handOverMu_
  std::chrono::milliseconds retryPauseUnit_{std::chrono::seconds(1)};
  std::chrono::milliseconds ackTimeout_{std::chrono::seconds(20)};
  std::atomic<std::chrono::milliseconds> connectTimeout_{std::chrono::seconds(30)};

  // Taken inside channelRegMux_ when both are held; guards what waits in every ChannelEntry (queue,
  // bytes, headSince, dropped), backlogged_, the hand-over bounds and receiveChTimeout_.
  std::mutex handOverMu_;
  std::vector<std::shared_ptr<ChannelEntry>> backlogged_;  // those with messages waiting
  std::size_t handOverMessages_ = kDefaultHandOverMessages;
  std::size_t handOverBytes_ = kDefaultHandOverBytes;
  std::atomic<std::uint64_t> handOverDrops_{0};
  std::atomic<std::size_t> maxPayloadSize_{kDefaultMaxPayloadSize};
  // Raised by the network thread on new hand-overs and by full channels that got room.
  std::shared_ptr<Signal> deliveryWake_ = std::make_shared<Signal>();
  // Set by the network thread: true from the broker's acceptance of a connection until its loss.
  std::atomic<bool> connected_{false};
  // Connection attempts and their outcome, between Start, the network thread and the connect thread.
  std::mutex connectMu_;
  std::condition_variable_any connectCv_;
  bool attemptWanted_ = false;           // Start asks for one attempt
  std::optional<Error> attemptOutcome_;  // its result
  bool keepConnecting_ = false;          // after a failed Start, until connected
  bool everConnected_ = false;           // from then on every lost connection is taken up again
  bool connectedPending_ = false;        // subscriptions to restore
  // Acknowledgements by message id, of the connection numbered `connection_` (counted by the network
  // thread; a lost connection answers nothing more).
  std::mutex ackMu_;
  std::condition_variable_any ackCv_;
  std::map<int, bool> acks_;  // message id -> refused, once answered
  std::set<int> abandoned_;   // timed out: their late answers are not taken for a later request's
  std::uint64_t connection_ = 0;
  int connack_ = -1;  // the broker's answer to the current attempt, none yet; network thread only
  std::mutex listenersMu_;  // guards the listeners; held while they run
  std::map<int, std::function<void()>> connectListeners_;
  int lastListenerID_ = 0;
  std::chrono::milliseconds reconnectPauseBase_{std::chrono::seconds(1)};
  std::chrono::milliseconds reconnectPause_{std::chrono::seconds(1)};
  std::stop_source stop_;
  std::jthread deliveryThread_;
  std::jthread connectThread_;
  std::jthread networkThread_;
};

// Builds the client options and the client; does not connect.
std::shared_ptr<MqttTransport> NewMqttTransport(const std::string& serverURI, const std::string& clientID,
                                                const std::string& username, const std::string& password,
                                                bool cleanSession, int subQos, int pubQos);
// The same from a configuration, after applying each option to it in order. Sets up TLS when both a
// key and a certificate file are named; a TLS error is logged and the transport is returned without TLS.
std::shared_ptr<MqttTransport> NewMqttTransportFromConfigs(MqttConnectionConfigs configs,
                                                           const std::vector<MqttConfigOption>& options = {});

// The connection-lost handler of transports built from a configuration.
void defaultConnectionLastHandler(const std::string& cause);

}  // namespace vrelkit
