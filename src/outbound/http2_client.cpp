/*
 * Sends HTTPS POSTs from one thread per client, which drives a curl multi handle and shares one
 * connection per host among the requests. Submit checks a request, queues it as a Transfer under
 * the mutex and wakes the loop in run, which starts it and ends it through finish, sweep or the
 * stop path. An accepted request passes through answer exactly once; there the counters drop and
 * the callback runs on the loop's thread, so a slow callback holds up the client's other requests.
 */
#include "outbound/http2_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "logging/log.hpp"
#include "support/text.hpp"

namespace kestrova::outbound {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the loop looks for requests past their time limit, and how
// long the loop sleeps at most when nothing happens.
constexpr auto sweepInterval = 250ms;
// libcurl enforces the time limit itself once a request has a stream; the
// loop's own sweep is the backstop for requests still waiting for one.
constexpr auto sweepGrace = 500ms;
// A connection unused for this long is not reused; with TCP keep-alive
// probes the connection normally lives much longer than APNs needs.
constexpr long maxIdleSeconds = 1800;

// Every client's requests, handed over and not yet done with; see
// Http2RequestsInFlight.
std::atomic<std::size_t> inFlight{0};

void initCurl() {
  // The global set-up has to precede the first handle, and the flag keeps clients built on several
  // threads at once from running it twice.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One request from hand-over to answer. libcurl keeps plain pointers into it (body, error buffer,
// the object itself as callback data), so it is not copyable and must stay at one address until
// its handle is gone.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  Http2Request request;
  Http2Response response;
  Http2Client::Done done;
  Clock::time_point started;
  std::size_t maxBytes = 0;
  bool tooLarge = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  void release() {
    // The handle goes first, since it still refers to the header list.
    if (easy) curl_easy_cleanup(easy);
    if (headerList) curl_slist_free_all(headerList);
    easy = nullptr;
    headerList = nullptr;
  }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // Checked before appending, so the body never exceeds maxBytes: with a limit of 100 and 90 held,
  // 10 more bytes fit and 11 end the transfer.
  if (t->response.body.size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  // The data has no closing NUL, so the length must come from n.
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after an informational one): only the last counts.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  // The blank line that closes the headers has no colon and is passed over, as is what follows the
  // 64th header. Even then n is returned, because libcurl takes another count for a failure and
  // ends the transfer.
  if (colon == std::string_view::npos || t->response.headers.size() >= 64) return n;
  // Lower-case names let readers look up one spelling. A repeated header keeps its last value.
  t->response.headers[support::ToLower(support::TrimBlanks(line.substr(0, colon)))] =
      std::string(support::TrimBlanks(line.substr(colon + 1)));
  return n;
}

}  // namespace

// Escapes the slash as well, so that the text stays one segment: "a/b c" becomes a%2Fb%20c.
std::string EscapePathSegment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

KTError CheckHeaderValue(std::string_view name, std::string_view value) {
  // The length 3 is given because the literal would otherwise end at its own NUL, which would then
  // not be searched for.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return KTError::Newf("the header {} holds a line break or a NUL character", name);
  }
  return {};
}

// Owned by both the client and the loop's thread. Other threads touch only the mutex-guarded
// members, the atomics, the constant options and the wake-up of multi.
struct Http2Client::Impl {
  const std::string name;
  const Options options;
  CURLM* multi = nullptr;

  std::mutex mutex;  // guards incoming and stopping
  std::vector<std::unique_ptr<Transfer>> incoming;
  bool stopping = false;

  std::atomic<std::size_t> pending{0};  // handed over, not yet answered
  std::atomic<std::size_t> connections{0};

  // Only the loop's thread touches these.
  std::unordered_set<Transfer*> active;
  Clock::time_point nextSweep{};

  std::thread thread;

  Impl(std::string n, Options o) : name(std::move(n)), options(std::move(o)) {
    initCurl();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    // One connection per host: further requests wait for a stream on it.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, options.maxConcurrentStreams);
  }

  ~Impl() {
    // By now run has returned and has taken each transfer off the multi handle.
    if (multi) curl_multi_cleanup(multi);
  }

  KTError errorOf(std::string_view reason) const {
    return KTError::Newf("{} request failed: error:[{}]", name, reason);
  }

  void answer(std::unique_ptr<Transfer> t) {
    // Lowered before the callback, so that a callback submitting the next request finds the freed
    // place even at the maxPending limit.
    pending.fetch_sub(1);
    auto done = std::move(t->done);
    Http2Response response = std::move(t->response);
    t.reset();  // the handle goes before the callback runs
    // An exception leaving the callback would end the thread and with it the process; it is logged
    // and the loop goes on.
    try {
      done(std::move(response));
    } catch (const std::exception& e) {
      logging::Errorf("panic", KTError::New(e.what()), "recovered from a fault in an {} answer",
                      name);
    } catch (...) {
      logging::Errorf("panic", KTError::New("unknown exception"),
                      "recovered from a fault in an {} answer", name);
    }
    // Only now: work the callback handed to a task pool is counted there
    // before the request stops counting here.
    inFlight.fetch_sub(1);
  }

  void fail(std::unique_ptr<Transfer> t, std::string_view reason) {
    // Drops whatever part of the answer had arrived, so that a failed response carries the error
    // alone.
    t->response = Http2Response{};
    t->response.err = errorOf(reason);
    answer(std::move(t));
  }

  // Builds the handle; false when libcurl refused an option.
  bool prepare(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return false;
    CURL* h = t.easy;
    for (const auto& header : t.request.headers) {
      // A null return leaves the old list intact, still owned by the transfer and freed with it;
      // assigning the result directly would lose it.
      auto* list = curl_slist_append(t.headerList, header.c_str());
      if (!list) return false;
      t.headerList = list;
    }
    // No "Expect: 100-continue" round trip should the peer speak HTTP/1.1.
    auto* list = curl_slist_append(t.headerList, "Expect:");
    if (!list) return false;
    t.headerList = list;

    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
      // After the first refusal the remaining options are skipped, so one test at the end covers
      // them all.
      ok = ok && curl_easy_setopt(h, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, t.request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, t.request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
    set(CURLOPT_HTTPHEADER, t.headerList);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for the connection being opened rather than open a second one.
    set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.requestTimeout.count()));
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, 60L);
    set(CURLOPT_TCP_KEEPINTVL, 30L);
    set(CURLOPT_MAXAGE_CONN, maxIdleSeconds);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, onBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    if (!ok) return false;
    outbound::ApplyTransport(h, options.transport);
    return true;
  }

  void start(std::unique_ptr<Transfer> t) {
    if (!prepare(*t)) {
      fail(std::move(t), "the request could not be prepared");
      return;
    }
    // On failure t still owns the transfer, and fail can answer it like any other.
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
      fail(std::move(t), "the request could not be started");
      return;
    }
    // From here the set holds a bare pointer: finish, sweep or the end of run must take it back
    // into a unique_ptr, or the request would leak unanswered.
    active.insert(t.release());
  }

  void finish(Transfer* raw, CURLcode result) {
    // Must come before the transfer can be destroyed. It also invalidates the message run was
    // reading, which is why the result arrives as a value.
    curl_multi_remove_handle(multi, raw->easy);
    active.erase(raw);
    std::unique_ptr<Transfer> t(raw);
    long connects = 0;
    // Connections this transfer had to open: 0 when it travelled on an existing one. Counted ahead
    // of the failure checks, so failed requests contribute too.
    curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &connects);
    if (connects > 0) connections.fetch_add(static_cast<std::size_t>(connects));
    // Looked at before result, because the refusal in onBody reaches this point as a general write
    // error.
    if (t->tooLarge) {
      std::string reason = fmt::format("the answer is larger than {} bytes", t->maxBytes);
      fail(std::move(t), reason);
      return;
    }
    if (result != CURLE_OK) {
      // The buffer holds the more exact text when libcurl wrote one; otherwise the general text
      // for the code serves.
      std::string reason = t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(result);
      fail(std::move(t), reason);
      return;
    }
    long status = 0;
    long version = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &version);
    t->response.status = status;
    t->response.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    answer(std::move(t));
  }

  // Requests still waiting past their limit (and the grace libcurl gets to
  // report it itself) end here.
  void sweep() {
    auto now = Clock::now();
    if (now < nextSweep) return;
    nextSweep = now + sweepInterval;
    // Gathered first, since erasing from the set while walking it would invalidate the iterator.
    std::vector<Transfer*> late;
    for (auto* t : active) {
      // Counted from Submit, not from the start of the transfer, so queueing time is included.
      // With a limit of 10 s a request becomes late after 10.5 s, and a sweep finds it about 250
      // ms later at most while the loop keeps turning.
      if (now - t->started > options.requestTimeout + sweepGrace) late.push_back(t);
    }
    for (auto* raw : late) {
      curl_multi_remove_handle(multi, raw->easy);
      active.erase(raw);
      fail(std::unique_ptr<Transfer>(raw),
           fmt::format("no answer within {} ms", options.requestTimeout.count()));
    }
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> batch;
      {
        std::lock_guard lock(mutex);
        if (stopping) break;
        // Taken out under the lock but started outside it: start may fail a request and run its
        // callback, which may call Submit and need the same mutex.
        batch.swap(incoming);
      }
      for (auto& t : batch) start(std::move(t));

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      // A callback run from here may release the client. The loop then still finishes this round
      // and sees stopping at the head of the next.
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        // Gives back the Transfer that prepare stored as the handle's private pointer.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        finish(static_cast<Transfer*>(priv), msg->data.result);
      }
      sweep();
      int waitMs = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(sweepInterval).count());
      // Returns early on network activity or a wake-up. A wake-up sent before this call is
      // remembered, so a request queued since the swap above does not wait out the interval.
      curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
    }
    // Stopping: every request still held is answered.
    std::vector<std::unique_ptr<Transfer>> rest;
    {
      std::lock_guard lock(mutex);
      // stopping was seen under this mutex, so Submit adds nothing after this swap.
      rest.swap(incoming);
    }
    // Walks a copy, because the body erases from active.
    for (auto* raw : std::vector<Transfer*>(active.begin(), active.end())) {
      curl_multi_remove_handle(multi, raw->easy);
      active.erase(raw);
      rest.emplace_back(raw);
    }
    for (auto& t : rest) fail(std::move(t), "the client was stopped");
  }
};

Http2Client::Http2Client(std::string name, Options options)
    : impl_(std::make_shared<Impl>(std::move(name), std::move(options))) {
  // The thread holds the state too, so that a client released by one of
  // its own callbacks still finishes cleanly.
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

Http2Client::~Http2Client() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  // Sent after the flag is set, so that the loop finds it on waking instead of sleeping out its
  // interval.
  curl_multi_wakeup(impl_->multi);
  // True when a callback released the client. Joining would then make the thread wait for itself,
  // so it is detached and ends on its own share of the state.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else if (impl_->thread.joinable()) {
    // When this returns, the requests still held have been answered and their callbacks have run.
    impl_->thread.join();
  }
}

// A refused request is answered at once on the caller's thread, an accepted one later on the
// loop's; the callback has to cope with both.
void Http2Client::Submit(Http2Request request, Done done) {
  for (const auto& header : request.headers) {
    if (CheckHeaderValue("", header)) {
      Http2Response refused;
      refused.err = impl_->errorOf("a header holds a line break or a NUL character");
      done(std::move(refused));
      return;
    }
  }
  auto t = std::make_unique<Transfer>();
  t->request = std::move(request);
  t->done = std::move(done);
  t->maxBytes = impl_->options.maxResponseBytes;
  t->started = Clock::now();
  {
    std::unique_lock lock(impl_->mutex);
    // Compared and raised under one lock, so that callers arriving together cannot exceed
    // maxPending.
    if (impl_->stopping || impl_->pending.load() >= impl_->options.maxPending) {
      bool stopping = impl_->stopping;
      // Released before the callback, which may itself call Submit.
      lock.unlock();
      Http2Response refused;
      refused.err =
          impl_->errorOf(stopping ? "the client was stopped"
                                  : fmt::format("more than {} requests are waiting for an answer",
                                                impl_->options.maxPending));
      t->done(std::move(refused));
      return;
    }
    // Both counters rise before the loop can take the request; otherwise answer could lower them
    // first.
    impl_->pending.fetch_add(1);
    inFlight.fetch_add(1);
    impl_->incoming.push_back(std::move(t));
  }
  curl_multi_wakeup(impl_->multi);
}

// Blocks until the answer or refusal is there. It must not be called from a callback of the same
// client, as the loop's thread would wait for an answer only it can deliver.
Http2Response Http2Client::Perform(Http2Request request) {
  auto promise = std::make_shared<std::promise<Http2Response>>();
  auto future = promise->get_future();
  // The callback shares the promise, which therefore outlasts set_value even if Perform returns
  // the moment the value is there.
  Submit(std::move(request), [promise](Http2Response r) { promise->set_value(std::move(r)); });
  return future.get();
}

// Covers all clients of the process and includes requests whose callback is still running, unlike
// a client's own pending count.
std::size_t Http2RequestsInFlight() { return inFlight.load(); }

std::size_t Http2Client::ConnectionsOpened() const { return impl_->connections.load(); }

const Http2Client::Options& Http2Client::options() const { return impl_->options; }

}  // namespace kestrova::outbound
