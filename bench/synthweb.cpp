// A synthetic web for throughput runs: thousands of sites told apart by their
// Host header, served over HTTP and HTTPS from two loopback ports. Every page
// is deterministic (30 to 300 KB of markup, scripts, styles, links, contacts
// and technology markers), so the crawler and curl fetch the same bytes.
//
//   synthweb --http-port N [--https-port N --cert FILE --key FILE] [--delay-ms N] [--bind ADDR]
//            [--threads N] [--groups LIST]
//
// ADDR is the address to listen on (default 127.0.0.1). Without --https-port
// only plain HTTP is served, so a client that tries HTTPS first is refused
// at once and falls back to HTTP (the plain web of the throughput table).
//
// --groups are the TLS key exchange groups the server accepts, in its order
// of preference (default X25519:P-256, what most sites pick);
// --delay-ms holds every answer that long; --threads is each listener's pool
// (default 4096). The library serves a connection on one pool thread for as
// long as it is kept alive, so the pool must outnumber the client's open
// connections, idle ones included, or the web itself becomes the bottleneck.
//
// Runs until it is sent SIGTERM or SIGINT.
#include <httplib.h>
#include <zlib.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Filler blocks shared by all sites: a few variants so page sizes differ.
const std::vector<std::string>& fillers() {
  static const std::vector<std::string> blocks = [] {
    std::vector<std::string> out;
    const std::string para =
        "<p class=\"lead\">We build reliable tools for teams that care about quality. "
        "Our customers span retail, logistics and finance across twelve countries.</p>\n";
    const std::string script =
        "<script>window.dataLayer=window.dataLayer||[];function gtag(){dataLayer.push(arguments);}"
        "var cfg={a:1,b:'x@y.invalid'};</script>\n";
    const std::string style = "<style>.card{margin:0 auto;padding:12px;border:1px solid #ddd}</style>\n";
    for (int v = 0; v < 8; ++v) {
      size_t target = 30000 + static_cast<size_t>(v) * 38000;  // 30 KB .. 296 KB
      std::string b;
      int i = 0;
      while (b.size() < target) {
        b += para;
        if (i % 5 == 0) b += script;
        if (i % 7 == 0) b += style;
        if (i % 3 == 0) b += "<a href=\"/blog/post-" + std::to_string(i) + "\">Post " + std::to_string(i) + "</a>\n";
        ++i;
      }
      out.push_back(std::move(b));
    }
    return out;
  }();
  return blocks;
}

// Raw DEFLATE data of one piece of a page. A piece that is not the last ends
// with a full flush (byte-aligned, nothing referenced across it), so pieces
// compressed apart concatenate into one valid stream.
struct Deflated {
  std::string bytes;
  uLong crc = 0;
  size_t size = 0;
};

Deflated deflatePiece(std::string_view data, bool last) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Deflated out;
  out.bytes.resize(deflateBound(&zs, data.size()) + 64);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.bytes.data());
  zs.avail_out = static_cast<uInt>(out.bytes.size());
  deflate(&zs, last ? Z_FINISH : Z_FULL_FLUSH);
  out.bytes.resize(zs.total_out);
  deflateEnd(&zs);
  out.crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  out.size = data.size();
  return out;
}

// One gzip member holding the pieces in order.
std::string gzipOf(std::initializer_list<const Deflated*> pieces) {
  std::string out("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
  uLong crc = 0;
  size_t size = 0;
  for (const Deflated* p : pieces) {
    out += p->bytes;
    crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
    size += p->size;
  }
  for (uint32_t v : {static_cast<uint32_t>(crc), static_cast<uint32_t>(size)})
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// The fillers, each compressed once: a page's gzip body is its head, filler
// and foot compressed apart and joined into one stream, so serving
// compressed pages costs the web almost nothing.
const std::vector<Deflated>& deflatedFillers() {
  static const std::vector<Deflated> blocks = [] {
    std::vector<Deflated> out;
    for (const std::string& f : fillers()) out.push_back(deflatePiece(f, false));
    return out;
  }();
  return blocks;
}

struct PageParts {
  std::string head, foot;
  size_t filler = 0;
};

PageParts pageParts(const std::string& host, const std::string& path) {
  uint32_t h = fnv1a(host + path);
  PageParts parts;
  parts.filler = h % fillers().size();
  std::string name = host.substr(0, host.find('.'));
  std::string& b = parts.head;
  b += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + name +
       " Ltd | Home</title><meta name=\"description\" content=\"" + name + " makes things.\">"
       "<script src=\"https://cdn.shopify.com/s/files/app.js\"></script>"
       "<script async src=\"https://www.googletagmanager.com/gtag/js?id=G-TEST\"></script>"
       "<link rel=\"stylesheet\" href=\"/wp-content/themes/x/style.css\"></head><body>\n"
       "<nav><a href=\"/contact\">Contact</a> <a href=\"/about\">About us</a> <a href=\"/team\">Team</a>"
       " <a href=\"/careers\">Careers</a> <a href=\"/blog\">Blog</a></nav>\n";
  std::string& f = parts.foot;
  f += "<footer><p>Write to info@" + host + " or sales@" + host + ", call +1 415 555 " +
       std::to_string(1000 + h % 9000) + ".</p><a href=\"https://www.linkedin.com/company/" + name +
       "\">LinkedIn</a> <a href=\"https://wa.me/1415555" + std::to_string(1000 + h % 9000) +
       "\">WhatsApp</a>";
  if (path == "/contact") {
    f += "<form action=\"/send\" method=\"post\"><input type=\"email\" name=\"email\"><textarea name=\"message\">"
         "</textarea><button>Send</button></form>";
  }
  f += "</footer></body></html>\n";
  return parts;
}

// Binds srv to the port and raises the listen backlog (the library asks for
// only 5), so hundreds of clients connecting at once are not dropped into SYN
// retries.
bool bindWide(httplib::Server& srv, const std::string& addr, int port, int* listenFd) {
  if (!srv.bind_to_port(addr, port)) return false;
  return *listenFd >= 0 && ::listen(*listenFd, 4096) == 0;
}

void serve(httplib::Server& srv, int delayMs, int threads, int* listenFd) {
  srv.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  srv.set_keep_alive_max_count(1000);
  // The library polls every kept-alive connection about a hundred times a
  // second while it waits for the next request; a crawl asks for its next
  // page at once, so idle connections of finished sites need not linger.
  srv.set_keep_alive_timeout(1);
  // Headers and body go out in separate writes; without NODELAY a reused
  // connection waits out the client's delayed acknowledgement on every response.
  // Accepted sockets inherit the option from the listener.
  srv.set_socket_options([listenFd](socket_t sock) {
    *listenFd = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  srv.Get(".*", [delayMs](const httplib::Request& req, httplib::Response& res) {
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.find(':'));
    PageParts parts = pageParts(host, req.path);
    // Media types are case-insensitive, but the library only compresses a
    // body on its own when the type starts with a lower-case "text/".
    constexpr const char* kType = "Text/html; charset=utf-8";
    if (req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
      res.set_header("Content-Encoding", "gzip");
      const Deflated head = deflatePiece(parts.head, false), foot = deflatePiece(parts.foot, true);
      res.set_content(gzipOf({&head, &deflatedFillers()[parts.filler], &foot}), kType);
    } else {
      res.set_content(parts.head + fillers()[parts.filler] + parts.foot, kType);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  int httpPort = 0, httpsPort = 0, delayMs = 0, threads = 4096;
  std::string cert, key, addr = "127.0.0.1", groups = "X25519:P-256";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--http-port") httpPort = std::atoi(argv[i + 1]);
    else if (a == "--https-port") httpsPort = std::atoi(argv[i + 1]);
    else if (a == "--cert") cert = argv[i + 1];
    else if (a == "--key") key = argv[i + 1];
    else if (a == "--delay-ms") delayMs = std::atoi(argv[i + 1]);
    else if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--bind") addr = argv[i + 1];
    else if (a == "--groups") groups = argv[i + 1];
  }
  if (httpPort == 0 || (httpsPort != 0 && (cert.empty() || key.empty()))) {
    std::fprintf(stderr, "usage: synthweb --http-port N [--https-port N --cert FILE --key FILE] [--delay-ms N] [--threads N] [--bind ADDR]\n");
    return 1;
  }
  deflatedFillers();
  // The library makes and frees every TLS session under one lock per server,
  // which a thousand connections opening and closing at once queue on; a few
  // servers sharing the port (the kernel spreads connections over them) keep
  // the web from being what the runner waits for.
  const int tlsServers = httpsPort != 0 ? 8 : 0;
  httplib::Server plain;
  std::vector<std::unique_ptr<httplib::SSLServer>> tls;
  for (int i = 0; i < tlsServers; ++i) {
    tls.push_back(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    if (!tls.back()->is_valid()) {
      std::fprintf(stderr, "synthweb: cannot load %s / %s\n", cert.c_str(), key.c_str());
      return 1;
    }
    // Left alone, the server picks P-384 for the key exchange, which the
    // client's first key share (X25519) does not cover: every handshake then
    // takes a retry and two P-384 operations on each side, several times
    // what the sites of the web ask for.
    if (SSL_CTX_set1_groups_list(tls.back()->ssl_context(), groups.c_str()) != 1) {
      std::fprintf(stderr, "synthweb: unknown key exchange groups %s\n", groups.c_str());
      return 1;
    }
  }
  int plainFd = -1;
  std::vector<int> tlsFds(tlsServers, -1);
  serve(plain, delayMs, threads, &plainFd);
  bool bound = bindWide(plain, addr, httpPort, &plainFd);
  for (int i = 0; i < tlsServers; ++i) {
    serve(*tls[i], delayMs, std::max(64, threads / tlsServers), &tlsFds[i]);
    bound = bound && bindWide(*tls[i], addr, httpsPort, &tlsFds[i]);
  }
  if (!bound) {
    std::fprintf(stderr, "synthweb: cannot listen on %s:%d / %d\n", addr.c_str(), httpPort, httpsPort);
    return 1;
  }
  std::vector<std::thread> listeners;
  listeners.emplace_back([&] { plain.listen_after_bind(); });
  for (auto& t : tls) listeners.emplace_back([&t] { t->listen_after_bind(); });
  std::signal(SIGTERM, [](int) { stopping = true; });
  std::signal(SIGINT, [](int) { stopping = true; });
  while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  plain.stop();
  for (auto& t : tls) t->stop();
  for (auto& t : listeners) t.join();
  return 0;
}
