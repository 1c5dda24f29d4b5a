/*
 * Posts one HTTP request at a time through libcurl, blocking the calling thread until the answer
 * or a failure. The client object holds only an id, a transport and a time limit; the curl handle
 * comes from a thread-local table under that id, so concurrent calls to Post do not work on the
 * same handle. A call resets the handle, sets its options, applies the transport, performs the
 * transfer and then sorts the outcome by whether a status arrived.
 */
#include "outbound/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace kestrova::outbound {

namespace {

// Ids are handed out by counting up, so a new client does not pick up a handle that a destroyed
// one left in a thread's table.
std::atomic<std::uint64_t> nextClientID{1};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The easy handles of one thread, one per client. A handle keeps its
// connection cache between requests; they are cleaned up when the thread
// ends.
class ThreadHandles {
 public:
  ~ThreadHandles() {
    for (auto& [id, h] : handles_) curl_easy_cleanup(h);
  }
  CURL* get(std::uint64_t clientID) {
    auto it = handles_.find(clientID);
    if (it != handles_.end()) {
      // The reset clears the options of the previous request, Basic credentials and time limit
      // included, while live connections and the DNS cache stay.
      curl_easy_reset(it->second);
      return it->second;
    }
    CURL* h = curl_easy_init();
    if (h) handles_.emplace(clientID, h);
    return h;
  }

 private:
  std::unordered_map<std::uint64_t, CURL*> handles_;
};

ThreadHandles& threadHandles() {
  thread_local ThreadHandles handles;
  return handles;
}

struct BodySink {
  std::string* body;
  std::size_t max;  // 0: no bound
  bool exceeded = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  std::size_t n = size * count;
  // With a bound of 100, 90 bytes held and 20 arriving, 110 is over: the chunk is dropped whole
  // and the body stays at 90.
  if (sink->max != 0 && sink->body->size() + n > sink->max) {
    sink->exceeded = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

}  // namespace

HttpClient::HttpClient(Transport transport, std::chrono::milliseconds timeout)
    : id_(nextClientID++), transport_(std::move(transport)), timeout_(timeout) {
  globalInit();
}

Result<PostResponse> HttpClient::Post(const PostRequest& request) const {
  CURL* h = threadHandles().get(id_);
  if (!h) return {{}, KTError::Newf("Post \"{}\": failed to create a request handle", request.url)};

  PostResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SList headers;
  for (const auto& [name, values] : request.headers) {
    for (const auto& v : values) headers.add(name + ": " + v);
  }
  // Sent as given; libcurl would otherwise wait for a 100 Continue.
  headers.add("Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy this buffer, so request.body must stay unchanged until the transfer
  // ends; the explicit size lets it hold NUL bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  BodySink sink{&response.body, request.maxResponseBytes};
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A deadline of 0 falls back to the client's limit; when that is 0 too, no option is set and
  // libcurl applies no total limit.
  auto limit = request.deadline.count() != 0 ? request.deadline : timeout_;
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (request.basicAuth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basicUser.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basicPassword.c_str());
  }
  ApplyTransport(h, transport_);

  CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call; it must not keep pointers into it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc != CURLE_OK) {
    response.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (sink.exceeded) {
      reason = fmt::format("the response body exceeds {} bytes", request.maxResponseBytes);
    }
    // A status means the server answered: the caller gets it with whatever body came in and the
    // reason in bodyErr, while the outer error stays empty. Callers must check both.
    if (response.status != 0) {
      response.bodyErr = KTError::New(reason);
      return {std::move(response), {}};
    }
    PostResponse failed;
    failed.timedOut = response.timedOut;
    return {std::move(failed), KTError::Newf("Post \"{}\": {}", request.url, reason)};
  }
  return {std::move(response), {}};
}

}  // namespace kestrova::outbound
