// A loopback HTTPS server for tests: 127.0.0.1 only, a self-signed certificate made on the
// spot, fixed answers by path, and an accept loop that ends with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace app::testing {

// Each instance owns its key, certificate, TLS context, listening socket and one thread that
// serves connections one at a time. The constructor starts that thread last, after every field the
// thread reads has been set.
class LoopbackHttps {
 public:
  // The certificate goes to `ca_file`, which the client is to trust.
  explicit LoopbackHttps(std::filesystem::path ca_file) : ca_file_(std::move(ca_file)) {
    // A fresh P-256 key per instance. The certificate made from it signs itself, so a test needs
    // no outside setup.
    key_ = EVP_EC_gen("P-256");
    cert_ = make_certificate(key_);
    // The PEM file is written before the server accepts anything, so a client told to trust
    // ca_file_ can verify the handshake. If the file cannot be opened, nothing is written and
    // construction goes on.
    if (FILE* f = std::fopen(ca_file_.c_str(), "w")) {
      PEM_write_X509(f, cert_);
      std::fclose(f);
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname below reads the chosen port back into
    // port_, which url() then uses.
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last because loop() reads listener_, ctx_ and routes_, which must all be ready by
    // then.
    thread_ = std::thread([this] { loop(); });
  }
  ~LoopbackHttps() {
    // The loop sees stop_ within one 50 ms poll timeout. A connection already in progress is
    // finished first, bounded by the 5 s socket timeouts plus any route delay.
    stop_ = true;
    // Joined before the socket and the TLS objects are freed, since the thread uses them until it
    // returns.
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  // Adds or replaces the answer for one exact request path. It may be called while the server
  // runs, because routes_ is guarded by m_. The delay is slept before the reply is written.
  void serve(const std::string& path, std::string body,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    std::lock_guard lk(m_);
    routes_[path] = {std::move(body), delay};
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  struct Route {
    std::string body;
    std::chrono::milliseconds delay;
  };

  // Builds a version 3 certificate (the stored value 2 counts from zero), valid from one minute
  // ago to one hour ahead. Subject and issuer are both CN=127.0.0.1.
  static X509* make_certificate(EVP_PKEY* key) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -60);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is given as its own issuer, which the subject key identifier and
    // self-signing rely on.
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    // The IP alternative name lets clients match the host 127.0.0.1. CA:TRUE with keyCertSign lets
    // this same certificate act as the trust anchor written to ca_file_.
    const std::pair<int, const char*> extensions[] = {
        {NID_subject_alt_name, "IP:127.0.0.1"},
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyCertSign"},
        {NID_subject_key_identifier, "hash"},
    };
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(x, e, -1);
      // X509_add_ext keeps its own copy, so each built extension is freed right away.
      X509_EXTENSION_free(e);
    }
    X509_sign(x, key, EVP_sha256());
    return x;
  }

  void loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout keeps stop_ checked even when no client connects; a timeout or a poll
      // error just loops.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Read and write timeouts of 5 seconds keep a silent or stalled client from holding the only
      // serving thread forever.
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // Connections are served one after another on this thread, so a route's delay also holds up
      // the next client.
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[4096];
      // Reads until the blank line that ends the headers, or until the request reaches 16384
      // bytes; any body after the headers is not read.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string path;
      // The path is the text between "GET " and the next space, e.g. "GET /u.zip HTTP/1.1" gives
      // "/u.zip". Any other method leaves the path empty.
      if (request.starts_with("GET ")) path = request.substr(4, request.find(' ', 4) - 4);
      Route route{"", std::chrono::milliseconds(0)};
      bool found = false;
      {
        std::lock_guard lk(m_);
        if (auto it = routes_.find(path); it != routes_.end()) {
          // Copied out under the lock, so the sleep and the write below run without holding m_.
          route = it->second;
          found = true;
        }
      }
      std::this_thread::sleep_for(route.delay);
      // An unknown path gets 404 with an empty body and "Content-Length: 0".
      std::string reply = found ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
      reply += "Content-Length: " + std::to_string(route.body.size()) + "\r\nConnection: close\r\n\r\n";
      reply += route.body;
      SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // Clears errors this connection left in OpenSSL's per-thread queue, so they do not show up in
    // later calls on this thread.
    ERR_clear_error();
  }

  std::filesystem::path ca_file_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::map<std::string, Route> routes_;
  std::thread thread_;
};

}  // namespace app::testing
