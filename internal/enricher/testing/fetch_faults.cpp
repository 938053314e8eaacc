/*
 * Registers canned answers whose point is often how they end. The server closes the connection
 * once a handler returns, so a handler chooses the ending by returning at once, by sending
 * close_notify first, or by stalling.
 */
#include "enricher/testing/fetch_faults.h"

#include <string>

#include "enricher/testing/fault_server.h"

namespace enricher::testing {

void AddFetchFaults(FaultServer& server) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n";
  const std::string withBody = head + kCloseDelimitedBody;
  server.Handle("/close-body", [withBody](FaultConn& c) { c.Send(withBody); });
  server.Handle("/close-body-notify", [withBody](FaultConn& c) {
    c.Send(withBody);
    c.CloseNotify();
  });
  server.Handle("/close-body-notify-open", [withBody](FaultConn& c) {
    c.Send(withBody);
    c.CloseNotify();
    // Holds the TCP connection open, leaving close_notify as the only sign that the body is over.
    c.Stall();
  });
  server.Handle("/close-empty", [head](FaultConn& c) { c.Send(head); });
  server.Handle("/close-empty-notify", [head](FaultConn& c) {
    c.Send(head);
    c.CloseNotify();
  });
  // No blank line follows, so the head is never complete.
  server.Handle("/cut-head", [](FaultConn& c) { c.Send("HTTP/1.1 200 OK\r\nServer: fault\r\n"); });
  server.Handle("/huge-headers", [](FaultConn& c) {
    std::string out = "HTTP/1.1 200 OK\r\n";
    const std::string filler(90, 'h');
    // About 107 bytes a line, some 427 KB in all.
    for (int i = 0; i < 4000; ++i) out += "X-Filler-" + std::to_string(i) + ": " + filler + "\r\n";
    out += "Content-Length: 2\r\n\r\nok";
    c.Send(out);
  });
  server.Handle("/huge-line", [](FaultConn& c) {
    c.Send("HTTP/1.1 200 OK\r\nX-Big: " + std::string(10 * 1024 * 1024, 'b') + "\r\nContent-Length: 2\r\n\r\nok");
  });
  server.Handle("/silent", [](FaultConn& c) { c.Stall(); });
  // A CONNECT target has no leading slash and is matched whole as the path.
  server.Handle("proxy-refused.test:443", [](FaultConn& c) {
    c.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  server.Handle("/hits", [&server](FaultConn& c) {
    const std::string& raw = c.RawRequest();
    size_t q = raw.find('?');
    size_t end = raw.find(' ', q);
    // Path() has lost the query, so it is cut from the raw head: "GET /hits?/cut-head HTTP/1.1"
    // has q = 9 and end = 19, giving "/cut-head".
    std::string path = q < end && end != std::string::npos ? raw.substr(q + 1, end - q - 1) : "";
    c.Send(FaultServer::Response(200, {{"Content-Type", "text/plain"}}, std::to_string(server.Hits(path))));
  });
}

}  // namespace enricher::testing
