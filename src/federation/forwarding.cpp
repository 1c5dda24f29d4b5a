// Forwarding of requests to the main server and the node connections.
#include "federation/forwarding.hpp"

#include <condition_variable>
#include <mutex>

#include "config/config.hpp"
#include "federation/peer_health.hpp"
#include "federation/server_identity.hpp"
#include "logging/log.hpp"
#include "metrics/registry.hpp"
#include "support/text.hpp"
#include "tasks/task_pool.hpp"

namespace kestrova::federation {

namespace {

// Sends copies of requests to the main server, to the node connections or to one server named by
// URL, and gathers replies and errors. Each copy is marked as forwarded, and needRequestToOther
// reads that mark to stop it from going round again. All posts pass through postToPeer, which asks
// the peer's health record first and counts the outcome. Node connections are posted to in
// parallel: each task holds a Delivery that reports to a shared Collector, on which the requesting
// thread waits. Failures come back as values, often with a reply object as well, and
// LogForwardErrors writes them out for asynchronous forwards.
constexpr std::string_view mainServerFailed =
    "http request to the main server has failed, please check your default.json and other settings";
constexpr std::string_view nodeConnectionFailed =
    "http request to node_connections failed, please review the default.json and other settings";
constexpr std::string_view requestFailed =
    "http request to the specified URL has failed, please check your default.json and other "
    "settings";
constexpr std::string_view notPermitted = "the URL is not permitted to be accessed";
constexpr std::string_view mainServerNodeMissing = "\"main_server_node.url\" is not specified";

// Works on its own copy, so the caller's map stays unmarked. An "isForwarded" already present is
// overwritten.
json::object markForwarded(json::object m) {
  m["isForwarded"] = true;
  return m;
}

// Masks before printing, because the text ends up in error traces.
std::string shownMap(const json::object& m) { return support::PlusV(outbound::MaskSecrets(m)); }

// Posts to other servers by target (the main server, a node connection,
// one server named by URL) and outcome (answered; failed; refused at once
// because the server is down after a time-out).
metrics::CounterFamily& posts = metrics::Registry::Default().AddCounterFamily(
    "kestrova_federation_posts_total", "Posts to other real-time servers, by target and outcome.",
    {"target", "outcome"});

// References to counters looked up once per target, so that a post needs no label lookup.
struct PostCounters {
  metrics::Counter& ok;
  metrics::Counter& failed;
  metrics::Counter& down;
};
PostCounters postCounters(const std::string& target) {
  return {posts.With({target, "ok"}), posts.With({target, "error"}), posts.With({target, "down"})};
}
// These three must stay below posts: objects in one source file are initialised from top to
// bottom, and postCounters uses posts.
PostCounters mainServerPosts = postCounters("main");
PostCounters nodePosts = postCounters("node");
PostCounters directPosts = postCounters("url");

struct PeerPost {
  outbound::PostResult post;
  bool down = false;  // refused without being sent: post.err says until when
};

// Every post to another server goes through the peer's health record, so
// that a server that stopped answering holds nobody up for long.
PeerPost postToPeer(const json::object& params, const outbound::Setting& setting,
                    PostCounters& counters) {
  // A refused peer costs no network wait: the refusal itself becomes the post's error, and down
  // tells failedReply not to log it again.
  auto pass = AdmitPeer(setting);
  if (!pass.Allowed()) {
    counters.down.Inc();
    return {{std::nullopt, pass.Refusal()}, true};
  }
  bool timedOut = false;
  auto post = outbound::Post(params, setting, timedOut);
  // Only a time-out is reported to the health record as such. A post that failed in another way
  // passes false here, yet is still counted as "error" below.
  pass.Done(timedOut);
  (post.err ? counters.failed : counters.ok).Inc();
  return {std::move(post), false};
}

// The reply object of a failed post: CreateError's, logged, unless the
// peer is down, which its health record has logged once for all.
json::object failedReply(const PeerPost& p, std::string_view message,
                         const outbound::Setting& setting) {
  // Nothing was sent, so there is no peer reply to pass on.
  if (p.down) return outbound::ErrorReply(std::nullopt, message, setting);
  return outbound::CreateError(p.post.result, message, setting);
}

// Both members can be set: a failed post yields an error reply and an error, while a dropped task
// yields the error alone.
struct Outcome {
  std::optional<json::object> reply;
  KTError err;
};

// Gathers one outcome per node connection.
class Collector {
 public:
  explicit Collector(std::size_t expected) : expected_(expected) {}
  void add(Outcome o) {
    {
      // The lock ends before notify_all, so a woken waiter does not run into a held mutex. The
      // waiter may then return before notify_all is called; the Delivery's shared_ptr keeps the
      // Collector alive until add is done.
      std::lock_guard lock(mutex_);
      if (o.reply) result_.replies.push_back(std::move(*o.reply));
      if (o.err) result_.errors.push_back(std::move(o.err));
      ++arrived_;
    }
    changed_.notify_all();
  }
  // Call once only, since the result is moved out. The count is compared for equality, so exactly
  // expected_ outcomes must arrive: with three node connections, the third add releases the
  // waiter.
  ForwardResult wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ == expected_; });
    return std::move(result_);
  }

 private:
  std::mutex mutex_;  // guards result_ and arrived_
  std::condition_variable changed_;
  const std::size_t expected_;
  std::size_t arrived_ = 0;
  ForwardResult result_;
};

// Delivers exactly one outcome: the task's, or a lost-outcome error when
// the task is dropped without running, so the caller never waits forever.
class Delivery {
 public:
  explicit Delivery(std::shared_ptr<Collector> to) : to_(std::move(to)) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  // A to_ that is still set means that nothing was delivered.
  ~Delivery() {
    if (to_) to_->add({std::nullopt, KTError::New("the forwarding task ended without an outcome")});
  }
  // The first outcome wins. Letting go of to_ afterwards makes later calls do nothing and keeps
  // the destructor from adding a second outcome, which would upset the Collector's count.
  void deliver(Outcome o) {
    if (!to_) return;
    to_->add(std::move(o));
    to_.reset();
  }

 private:
  std::shared_ptr<Collector> to_;
};

Outcome postToNodeConnection(const json::object& params, const outbound::Setting& setting) {
  auto posted = postToPeer(params, setting, nodePosts);
  // result and err refer into posted, which failedReply also needs, so posted must outlive them.
  const auto& [result, err] = posted.post;
  // A successful post without a decoded reply counts as an empty object, so this connection still
  // adds a reply.
  if (!err) return {result.value_or(json::object{}), {}};
  return {failedReply(posted, nodeConnectionFailed, setting),
          err.AddErrorTrace("POST request failed: message:[{}] params:[{}] setting:[{}]",
                            nodeConnectionFailed, shownMap(params), support::PlusV(setting))};
}

}  // namespace

Result<json::object> detail::toMapFromJson(const json::value& v, const std::string& shown) {
  (void)shown;  // a JSON value always encodes
  // An object passes unchanged and null becomes an empty map, so a request without parameters can
  // still be forwarded. Anything else, such as an array or a number, is an error that names the
  // kind found.
  if (v.is_object()) return {v.get_object(), {}};
  if (v.is_null()) return {json::object{}, {}};
  return {{},
          KTError::Newf("failed to convert to map: json:[{}] error:[json: cannot unmarshal {} into "
                        "Go value of type map[string]interface {{}}]",
                        support::Encode(v), support::KindName(v))};
}

bool detail::needRequestToOther(const Result<json::object>& converted, const std::string& shown) {
  // A payload that cannot be converted could not be sent on either, so it is logged here and the
  // answer is no.
  if (converted.err) {
    logging::Errorf("", converted.err, "failed to convert payload to map: payload:[{}]", shown);
    return false;
  }
  bool forwarded = false;
  if (auto it = converted.value.find("isForwarded"); it != converted.value.end()) {
    const auto& v = it->value();
    // The mark may be a boolean or text. Text that ParseBool cannot read and values of other kinds
    // count as not forwarded: with separation on, a payload with "isForwarded": 1 is still sent
    // on.
    if (v.is_bool())
      forwarded = v.get_bool();
    else if (v.is_string())
      forwarded = support::ParseBool(v.get_string()).value_or(false);
  }
  return config::IsUseNetworkSeparation() && !forwarded;
}

ReplyResult detail::requestToMainServer(const std::string& path,
                                        const Result<json::object>& converted,
                                        const std::string& shown) {
  // Neither reply nor error: requestToOthers then has nothing to add for the main server.
  if (!config::IsExternal()) return {};
  auto [main, mainErr] = GetMainServerConnection();
  if (mainErr || !main) {
    return {json::object{{"result", "ng"}, {"message", mainServerNodeMissing}},
            KTError::Newf(
                "failed to get connection information for the main server: message:[{}] path:[{}]",
                mainServerNodeMissing, path)};
  }
  // Checked after the main server's settings, so a missing main server is reported first when both
  // are wrong.
  if (converted.err) {
    return {json::object{{"result", "ng"}},
            converted.err.AddErrorTrace("failed to convert request parameters to map: params:[{}]",
                                        shown)};
  }
  auto params = markForwarded(converted.value);
  outbound::Setting setting{main->URL, static_cast<int>(main->Port.Value), path, main->Ssl};
  auto posted = postToPeer(params, setting, mainServerPosts);
  const auto& [result, err] = posted.post;
  // Unlike for a node connection, a missing reply stays missing here and is not turned into an
  // empty object.
  if (!err) return {result, {}};
  return {failedReply(posted, mainServerFailed, setting),
          err.AddErrorTrace("POST request failed: message:[{}] params:[{}] setting:[{}]",
                            mainServerFailed, shownMap(params), support::PlusV(setting))};
}

ForwardResult detail::requestToNodeConnections(tasks::Pools& pools, const std::string& path,
                                               const Result<json::object>& converted,
                                               const std::string& shown) {
  // A copy, so the number the Collector expects and the number of tasks started below come from
  // the same list. If they differed, wait would return early or not at all.
  auto connections = config::GetExternal().NodeConnections;
  if (connections.empty()) return {};
  if (converted.err) {
    return {{},
            {converted.err.AddErrorTrace("failed to convert request parameters to map: params:[{}]",
                                         shown)}};
  }
  // Shared by every post, read only from here on.
  auto params = std::make_shared<const json::object>(markForwarded(converted.value));

  // Outcomes are kept in the order they arrive.
  auto state = std::make_shared<Collector>(connections.size());
  for (const auto& c : connections) {
    // Ssl is text in a node connection and only "on" turns it on; the main server's record is
    // passed on as it is.
    outbound::Setting setting{c.URL, static_cast<int>(c.Port.Value), path, c.Ssl == "on"};
    // Delivery cannot be copied, so the task holds it through a shared_ptr. When the last holder
    // goes, its destructor reports the loss if the task never ran.
    auto delivery = std::make_shared<Delivery>(state);
    // Captures by value, because setting and delivery end with this turn of the loop while the
    // task may run later.
    pools.Posting().Post([params, setting, delivery] {
      try {
        delivery->deliver(postToNodeConnection(*params, setting));
      } catch (const std::exception& e) {
        // An exception becomes this connection's outcome, with no reply, and does not leave the
        // task.
        delivery->deliver({std::nullopt, logging::Error("panic", KTError::New(e.what()), "")});
      } catch (...) {
        delivery->deliver(
            {std::nullopt, logging::Error("panic", KTError::New("unknown exception"), "")});
      }
    });
  }
  // Blocks until every connection has an outcome. Do not call this from a posting task: it would
  // hold a thread of the pool that its own posts need.
  return state->wait();
}

ForwardResult detail::requestToOthers(tasks::Pools& pools, const std::string& path,
                                      const Result<json::object>& converted,
                                      const std::string& shown) {
  ForwardResult out;
  // The two parts are independent: a failed main server does not keep the node connections from
  // being tried. Parameters that cannot be converted can therefore be reported by both.
  if (config::IsExternal()) {
    auto [reply, err] = detail::requestToMainServer(path, converted, shown);
    if (err)
      out.errors.push_back(err.AddErrorTrace(
          "request to the main server failed: path:[{}] params:[{}]", path, shown));
    if (reply) out.replies.push_back(std::move(*reply));
  }
  if (config::ValidateNodeConnection()) {
    auto nodes = detail::requestToNodeConnections(pools, path, converted, shown);
    for (auto& err : nodes.errors) {
      out.errors.push_back(err.AddErrorTrace(
          "request to the relay server failed: path:[{}] params:[{}]", path, shown));
    }
    // Main server's reply first, then the nodes' in order of arrival. Replies carry no server
    // name, so position does not tell which node answered.
    for (auto& r : nodes.replies) out.replies.push_back(std::move(r));
  }
  return out;
}

void detail::asyncRequestToOthers(tasks::Pools& pools, std::string path,
                                  std::function<Result<json::object>()> convert,
                                  std::function<std::string()> show) {
  // Runs on the forwarding pool while the posts run on the posting pool, so a forward that waits
  // does not take a thread from its own posts. pools is captured by reference and must outlive the
  // task.
  pools.Forwarding().Post(
      [&pools, path = std::move(path), convert = std::move(convert), show = std::move(show)] {
        // convert and show are called here, inside the task, so the calling thread does not pay
        // for the conversion.
        LogForwardErrors(path, detail::requestToOthers(pools, path, convert(), show()).errors);
      });
}

void LogForwardErrors(const std::string& path, const std::vector<KTError>& errors) {
  for (const auto& err : errors) {
    // Errors arrive with traces added by requestToOthers, so this test relies on IsPeerDown still
    // knowing a refusal beneath them.
    if (IsPeerDown(err)) continue;
    logging::Errorf("network_separation", err,
                    "requests to other real-time servers under network separation configuration "
                    "failed: path:[{}]",
                    path);
  }
}

ReplyResult detail::request(const std::string& url, const std::string& path,
                            const Result<json::object>& converted, const std::string& shown) {
  (void)shown;
  auto [target, urlErr] = config::SelectServerInfoFromUrl(url);
  if (urlErr) {
    return {json::object{{"result", "ng"}, {"message", "URL is invalid"}},
            urlErr.AddErrorTrace(
                "failed to extract necessary information from the URL of the request destination: "
                "url:[{}] path:[{}] message:[{}]",
                url, path, "URL is invalid")};
  }
  outbound::Setting setting{target.URL, static_cast<int>(target.Port.Value), path, target.Ssl};
  // Permission is asked before anything is sent and before the conversion error is looked at. It
  // is asked for the URL as given, not for the parsed target. A failed check refuses just as a
  // plain no does.
  auto [allowed, allowErr] = IsRequestAllowed(url);
  if (allowErr) return {outbound::CreateError(std::nullopt, notPermitted, setting), allowErr};
  if (!allowed) {
    return {outbound::CreateError(std::nullopt, notPermitted, setting),
            KTError::Newf("{}: url:[{}]", notPermitted, url)};
  }
  // Here a failed conversion gives no reply object, only the error; requestToMainServer gives an
  // "ng" reply as well.
  if (converted.err) return {std::nullopt, converted.err};
  auto posted = postToPeer(markForwarded(converted.value), setting, directPosts);
  const auto& [result, err] = posted.post;
  if (!err) return {result, {}};
  return {failedReply(posted, requestFailed, setting), err.AddErrorTrace("{}", requestFailed)};
}

// Without network separation this server sends the pushes itself. With it, only a setting of
// exactly "on" does; any other text means no. Turning it on at two servers that handle the same
// event would let both deliver.
bool NeedSendPushNotification() {
  if (!config::IsUseNetworkSeparation()) return true;
  return config::GetExternal().PushNotification == "on";
}

}  // namespace kestrova::federation
