/*
 * Runs each HTTP request of the engine's network stack on a detached thread over libcurl and
 * reports through a FetchCompletion that lets only one terminal event through.
 * HttpNetworkStack::start makes a FetchShared block, hands it with the request, client config and
 * completion to spawn_fetch_thread, and returns an HttpControl over the same block. The worker
 * checks URL, headers and method, configures curl, and from curl's callbacks sends one head, body
 * chunks, and BodyWanted for a streamed upload. HttpControl changes the shared flags under the
 * block's mutex and notifies the condition variable those callbacks wait on.
 */
#include "qev-engine/src/net.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "qev-core/src/access/ascii.h"
#include "qev-core/src/access/url.h"

namespace qev_engine {

namespace access = qev_core::access;

// Each sequence's length comes from its lead byte's range: C0, C1, F5 to FF and stray continuation
// bytes get 0. The second byte is checked against narrowed bounds that exclude overlong forms,
// surrogates and values above U+10FFFF.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = b[i];
    std::size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                              : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    // good counts the valid prefix of the current sequence, lead byte included; a bad lead counts
    // 0.
    std::size_t good = len ? 1 : 0;
    // The loop also stops at the end of input, so a sequence cut short there fails the length
    // check below.
    for (std::size_t k = 1; k < len && i + k < n; ++k) {
      unsigned char d = b[i + k];
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      if (d < lo || d > hi) break;
      ++good;
    }
    if (len && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

HeaderList header_text_pairs(const std::vector<std::pair<std::string, std::string>>& raw) {
  HeaderList out;
  out.reserve(raw.size());
  for (const auto& [name, value] : raw) out.emplace_back(name, utf8_lossy(value));
  return out;
}

// Events after the terminal one are dropped under the same lock as complete, so no chunk follows
// End or Error.
void FetchCompletion::send(ResourceEvent event) {
  std::lock_guard lk(m_);
  if (!done_) sink_.send(std::move(event));
}

// The first terminal event wins; any later one is ignored.
void FetchCompletion::complete(ResourceEvent terminal) {
  std::lock_guard lk(m_);
  if (done_) return;
  done_ = true;
  sink_.finish(std::move(terminal));
}

namespace {

// Per-request state the curl callbacks reach through their user pointer; it lives on
// fetch_worker's stack for the whole perform.
struct Transfer {
  explicit Transfer(FetchHandOver& j) : job(j) {}
  FetchHandOver& job;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string status_text;
  bool head_sent = false;
  CURL* curl = nullptr;
  Bytes pending_body;
  // The streamed-body chunk being fed to curl and how much of it is already copied.
  std::size_t pending_at = 0;

  bool cancelled() {
    std::lock_guard lk(job.shared->m);
    return job.shared->cancelled;
  }

  // Sent at most once, from the first body callback or after a successful perform, so a response
  // without a body still gets a head. The status is clamped to fit 16 bits, and the URL is curl's
  // effective one after redirects.
  void send_head() {
    if (head_sent) return;
    head_sent = true;
    ResponseHead head;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<std::uint16_t>(std::clamp<long>(code, 0, 65535));
    head.status_text = status_text;
    char* url = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    head.url = url ? url : job.request.url;
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    head.redirected = redirects > 0;
    head.headers = header_text_pairs(headers);
    job.completion->send(std::move(head));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Clearing here keeps only the final response's headers. The status text is what follows the
    // second space: "HTTP/1.1 404 Not Found" gives "Not Found", "HTTP/2 200" gives "".
    if (line.rfind("HTTP/", 0) == 0) {  // a new response: an interim or redirected one came before
      t->headers.clear();
      auto sp = line.find(' ');
      auto sp2 = sp == std::string_view::npos ? sp : line.find(' ', sp + 1);
      t->status_text = sp2 == std::string_view::npos ? "" : std::string(line.substr(sp2 + 1));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(access::ascii::trimmed(line.substr(colon + 1))));
    }
    return size * count;
  }

  // Blocks the curl thread while paused; a cancel wakes it, and CURL_WRITEFUNC_ERROR aborts the
  // transfer. Curl's buffer is split into chunks of at most kMaxChunk, with the pause checked
  // before each.
  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->send_head();
    std::size_t total = size * count;
    for (std::size_t at = 0; at < total;) {
      {
        std::unique_lock lk(t->job.shared->m);
        t->job.shared->cv.wait(lk, [&] { return !t->job.shared->paused || t->job.shared->cancelled; });
        if (t->job.shared->cancelled) return CURL_WRITEFUNC_ERROR;
      }
      std::size_t take = std::min(kMaxChunk, total - at);
      t->job.completion->send(ResourceChunk{Bytes(data + at, data + at + take)});
      at += take;
    }
    return total;
  }

  // When the current chunk is used up, asks for more with BodyWanted and waits for a chunk, the
  // body's end or a cancel. A chunk larger than curl's room spans several calls.
  static size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t room = size * count;
    if (t->pending_at == t->pending_body.size()) {
      t->job.completion->send(BodyWanted{});
      std::unique_lock lk(t->job.shared->m);
      t->job.shared->cv.wait(lk, [&] {
        return t->job.shared->cancelled || t->job.shared->body_finished || !t->job.shared->body.empty();
      });
      if (t->job.shared->cancelled) return CURL_READFUNC_ABORT;
      // Returning 0 tells curl the upload is complete.
      if (t->job.shared->body.empty()) return 0;  // finished
      t->pending_body = std::move(t->job.shared->body.front());
      t->job.shared->body.pop_front();
      t->pending_at = 0;
    }
    std::size_t take = std::min(room, t->pending_body.size() - t->pending_at);
    std::copy_n(t->pending_body.data() + t->pending_at, take, buffer);
    t->pending_at += take;
    return take;
  }

  // A non-zero return makes curl abort, so a cancel also stops a transfer that is not in a body
  // callback, such as while connecting.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->cancelled() ? 1 : 0;
  }
};

// The explicit length 3 keeps NUL in the set next to CR and LF.
bool header_safe(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

std::once_flag curl_once;

}  // namespace

void fetch_worker(FetchHandOver job) {
  // Every early failure completes the request with a ResourceError text and never touches curl.
  auto fail = [&](std::string text) { job.completion->complete(ResourceError{std::move(text)}); };
  auto url = access::parse_url(job.request.url);
  if (!url) return fail(fmt::format("{}: not a URL ({})", job.request.url, url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return fail(fmt::format("{}: only http and https are fetched", job.request.url));
  for (const auto& [n, v] : job.request.headers)
    if (n.empty() || n.find(':') != std::string::npos || !header_safe(n) || !header_safe(v))
      return fail("invalid request header");
  if (job.request.method.empty() || !header_safe(job.request.method) ||
      job.request.method.find(' ') != std::string::npos)
    return fail("invalid request method");

  // curl_global_init runs once per process, however many fetch threads start.
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return fail("cannot start the request: the HTTP client is not available");
  Transfer t(job);
  t.curl = curl;
  std::string href = url->href();
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, href.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Both the first request and any followed redirect are limited to http and https.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, job.client->follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 20L);
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, 0L);  // 301/302/303 continue as GET
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, job.client->connect_timeout_ms);
  // An empty string makes curl offer every encoding it supports and decode the body itself.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  const std::string& method = job.request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "POST" || !std::holds_alternative<std::monostate>(job.request.body)) {
    // A plain POST (not a custom one) lets a followed 301/302/303 continue as GET.
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // The size is given explicitly so NUL bytes are sent; curl reads the bytes in place, and they
    // stay alive in job until perform returns.
    if (auto* bytes = std::get_if<Bytes>(&job.request.body)) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(bytes->data()));
    } else if (std::holds_alternative<StreamedBody>(job.request.body)) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Transfer::on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
  }
  // Other methods go out as a custom verb, over POST when there is a body; a GET with a body is
  // POST-configured but named GET.
  if (method != "GET" && method != "HEAD" && method != "POST")
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  else if (method == "GET" && !std::holds_alternative<std::monostate>(job.request.body))
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");

  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const auto& [n, v] : job.request.headers) {
    if (access::ascii::iequals(n, "expect")) has_expect = true;
    // "Name;" is curl's form for sending a header with an empty value.
    std::string line = v.empty() ? n + ";" : n + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  // An empty "Expect:" removes the Expect header curl may add, unless the caller set one.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  // Blocks until the transfer ends; all callbacks run on this thread.
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    t.send_head();
    job.completion->complete(ResourceEnd{});
  } else if (t.cancelled()) {
    job.completion->complete(ResourceError{"cancelled"});
  } else {
    job.completion->complete(ResourceError{errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))});
  }
  // Freed only after perform, since curl uses the list during the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
}

void spawn_fetch_thread(FetchHandOver job, const ThreadSpawner& spawn) {
  // The completion is copied before job is moved, so a failed spawn can still answer. The holder
  // keeps the thread function copyable while the job moves into the worker.
  auto completion = job.completion;
  auto holder = std::make_shared<FetchHandOver>(std::move(job));
  auto thread = spawn("qev-fetch", [holder] { fetch_worker(std::move(*holder)); });
  if (!thread) {
    completion->complete(ResourceError{"cannot start the request: " + thread.error()});
    return;
  }
  thread->detach();
}

namespace {

// Each call changes FetchShared under its mutex, then wakes every waiting callback; send_body
// drops chunks once the body is finished or cancelled.
class HttpControl final : public RequestControl {
 public:
  explicit HttpControl(std::shared_ptr<FetchShared> shared) : shared_(std::move(shared)) {}
  void send_body(Bytes bytes) override { with([&](FetchShared& s) { if (!s.body_finished) s.body.push_back(std::move(bytes)); }); }
  void finish_body() override { with([](FetchShared& s) { s.body_finished = true; }); }
  void set_paused(bool paused) override { with([&](FetchShared& s) { s.paused = paused; }); }
  void cancel() override {
    with([](FetchShared& s) {
      s.cancelled = true;
      // Marking the body finished as well makes later send_body calls drop their chunks.
      s.body_finished = true;
    });
  }

 private:
  template <class F>
  void with(F f) {
    {
      std::lock_guard lk(shared_->m);
      f(*shared_);
    }
    shared_->cv.notify_all();
  }
  std::shared_ptr<FetchShared> shared_;
};

}  // namespace

// Two configurations shared by every request, one following redirects and one not; start picks one
// per request.
HttpNetworkStack::HttpNetworkStack(ThreadSpawner spawn)
    : spawn_(std::move(spawn)),
      following_(std::make_shared<HttpClientConfig>(HttpClientConfig{true})),
      direct_(std::make_shared<HttpClientConfig>(HttpClientConfig{false})) {}

std::unique_ptr<RequestControl> HttpNetworkStack::start(ResourceRequest request, ResourceSink sink) {
  auto shared = std::make_shared<FetchShared>();
  const auto& client = request.follow_redirects ? following_ : direct_;
  spawn_fetch_thread(FetchHandOver{std::move(request), client, std::make_shared<FetchCompletion>(std::move(sink)), shared},
                     spawn_);
  return std::make_unique<HttpControl>(std::move(shared));
}

std::shared_ptr<NetworkStack> net_service() {
  // A function-local static, made once on the first call even when calls race.
  static std::shared_ptr<NetworkStack> service = std::make_shared<HttpNetworkStack>();
  return service;
}

}  // namespace qev_engine
