#ifndef GLEANWRIGHT_ENRICHER_TESTING_FAULT_SERVER_H_
#define GLEANWRIGHT_ENRICHER_TESTING_FAULT_SERVER_H_

// A raw HTTP server on 127.0.0.1, plain TCP or TLS, for the faults a real
// server library will not produce: connections reset after the request,
// headers that never come, bodies that stall or break off, responses that end
// with the connection with or without a TLS close_notify, hand-made
// compressed bodies (compress.h).
//
// Each connection carries one request. The handler for the request's path runs
// on the connection's own thread and writes raw bytes; when it returns the
// connection is closed. The destructor wakes every stalled handler, closes all
// connections and joins their threads.
//
// All methods are safe to call from any thread while the server runs.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enricher/testing/test_certs.h"

namespace enricher::testing {

class FaultConn {
 public:
  virtual ~FaultConn() = default;
  virtual const std::string& Path() const = 0;  // request path without query
  virtual const std::string& Host() const = 0;  // Host header, port dropped, lower-cased
  virtual const std::string& RawRequest() const = 0;  // the request head as received
  // Writes bytes; returns false once the peer is gone or the server stops.
  virtual bool Send(std::string_view bytes) = 0;
  // Closes the connection with a TCP reset instead of an orderly close.
  virtual void Reset() = 0;
  // Blocks until the peer closes the connection or the server stops.
  virtual void Stall() = 0;
  // Over TLS, sends the close_notify alert and leaves the TCP connection open
  // (follow with Stall to keep it so); no-op over plain TCP. Without it a TLS
  // connection ends with a bare TCP close when the handler returns.
  virtual void CloseNotify() = 0;
};

using FaultHandler = std::function<void(FaultConn&)>;

class FaultServer {
 public:
  FaultServer();  // listens on an ephemeral loopback port, plain TCP
  // The same over TLS, presenting cert (PEM certificate and key).
  explicit FaultServer(const CertKey& cert);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // Handles requests for path (path "*" catches the rest). Unhandled paths
  // answer 404.
  void Handle(const std::string& path, FaultHandler handler);

  int Port() const;
  // "host:80:127.0.0.1:port" (443 over TLS); with an empty host every host's
  // port 80 (443) comes here.
  std::string ConnectTo(const std::string& host = "") const;
  // Requests received so far for path.
  int Hits(const std::string& path) const;

  // A complete HTTP/1.1 response with Content-Length and Connection: close.
  static std::string Response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_FAULT_SERVER_H_
