// demo-web-server: the web server of the offline demo web.
//
// Serves every site of the manifest (sites.json) by host name, over HTTPS with a
// certificate per host picked by SNI and over plain HTTP, on the addresses the
// manifest names. It is meant to run inside the demo network namespace that
// scripts/demo-web creates; it never opens an outgoing connection.
//
//   demo-web-server --manifest FILE --sites DIR --certs DIR [--ready FILE] [--log FILE]
//   demo-web-server --manifest FILE --print-dnsmasq
//   demo-web-server --manifest FILE --print-certs
//
// The two --print modes turn the manifest into the resolver's configuration and
// into the list of certificates to make, so the manifest is the one place that
// says which names exist.
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Route {
  int status = 0;        // 0: the status the file lookup gives
  std::string location;  // a redirect when not empty
};

struct Site {
  std::string host;                // the site's own name; its certificate is named after it
  std::vector<std::string> names;  // every name that reaches the site (host included)
  std::string cname;               // when set, host is an alias of this name
  std::string address = "127.0.0.1";
  std::string https = "demo";      // demo | untrusted | none
  int httpsDays = 90;
  std::string http = "redirect";   // serve | redirect | none
  bool wildcard = false;           // every sub-domain of host reaches the site too
  std::string redirect;            // whole-site redirect target (scheme://host), path kept
  int redirectStatus = 301;
  int delayMs = 0;
  int homeDelayMs = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> cookies;
  std::map<std::string, Route> routes;
  fs::path root;  // content folder; empty for a site that only redirects
};

struct Manifest {
  std::vector<Site> sites;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Returns the manifest, or nullopt with a message on stderr.
std::optional<Manifest> loadManifest(const fs::path& file, const fs::path& sitesDir) {
  std::ifstream in(file);
  if (!in) {
    std::cerr << "demo-web-server: cannot read " << file << "\n";
    return std::nullopt;
  }
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded() || !doc.contains("sites") || !doc["sites"].is_array()) {
    std::cerr << "demo-web-server: " << file << " is not a manifest\n";
    return std::nullopt;
  }
  Manifest m;
  for (const json& j : doc["sites"]) {
    Site s;
    s.host = lower(j.at("host").get<std::string>());
    s.names.push_back(s.host);
    const json names = j.value("names", json::array());
    const json headers = j.value("headers", json::object());
    const json cookies = j.value("cookies", json::array());
    const json routes = j.value("routes", json::object());
    for (const auto& n : names) s.names.push_back(lower(n.get<std::string>()));
    s.cname = lower(j.value("cname", ""));
    s.address = j.value("address", s.address);
    s.https = j.value("https", s.https);
    s.httpsDays = j.value("https_days", s.httpsDays);
    s.http = j.value("http", s.http);
    s.wildcard = j.value("wildcard", false);
    s.redirect = j.value("redirect", "");
    s.redirectStatus = j.value("redirect_status", s.redirectStatus);
    s.delayMs = j.value("delay_ms", 0);
    s.homeDelayMs = j.value("home_delay_ms", s.delayMs);
    for (const auto& [k, v] : headers.items()) s.headers.emplace_back(k, v.get<std::string>());
    for (const auto& c : cookies) s.cookies.push_back(c.get<std::string>());
    for (const auto& [path, r] : routes.items()) {
      Route route;
      route.status = r.value("status", 0);
      route.location = r.value("redirect", "");
      if (!route.location.empty() && route.status == 0) route.status = 301;
      s.routes[path] = route;
    }
    if (s.redirect.empty()) s.root = sitesDir / j.value("content", s.host);
    m.sites.push_back(std::move(s));
  }
  return m;
}

// dnsmasq answers only from these records; every other name is unknown.
void printDnsmasq(const Manifest& m) {
  for (const Site& s : m.sites) {
    if (s.wildcard) {
      std::cout << "address=/" << s.host << "/" << s.address << "\n";
      continue;
    }
    if (s.cname.empty()) {
      std::cout << "host-record=";
      for (size_t i = 0; i < s.names.size(); ++i) std::cout << (i ? "," : "") << s.names[i];
      std::cout << "," << s.address << "\n";
    } else {
      // The alias target is the name that holds the address, as with a CDN or a
      // hosted shop; the site's own names are aliases of it.
      std::cout << "host-record=" << s.cname << "," << s.address << "\n";
      for (const auto& n : s.names) std::cout << "cname=" << n << "," << s.cname << "\n";
    }
  }
}

// One line per certificate: file name, issuer kind, days, then the names it covers.
void printCerts(const Manifest& m) {
  for (const Site& s : m.sites) {
    if (s.https == "none") continue;
    std::cout << s.host << " " << s.https << " " << s.httpsDays;
    for (const auto& n : s.names) std::cout << " " << n;
    if (s.wildcard) std::cout << " *." << s.host;
    std::cout << "\n";
  }
}

// The certificate of each host name, chosen during the handshake from the name
// the client asks for. Built before the listeners start and only read afterwards.
class CertStore {
 public:
  ~CertStore() {
    for (auto& [name, ctx] : byName_) SSL_CTX_free(ctx);
    SSL_CTX_free(fallback_);
  }

  // Returns false with a message on stderr when a certificate cannot be loaded.
  bool load(const Manifest& m, const fs::path& dir) {
    for (const Site& s : m.sites) {
      if (s.https == "none") continue;
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      std::string crt = (dir / (s.host + ".crt")).string();
      std::string key = (dir / (s.host + ".key")).string();
      if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, crt.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::cerr << "demo-web-server: cannot load " << crt << "\n";
        ERR_print_errors_fp(stderr);
        SSL_CTX_free(ctx);
        return false;
      }
      std::vector<std::string> names = s.names;
      if (s.wildcard) names.push_back("*." + s.host);
      for (const auto& n : names) {
        if (byName_.emplace(n, ctx).second) SSL_CTX_up_ref(ctx);
      }
      if (!fallback_) {
        fallback_ = ctx;
        SSL_CTX_up_ref(ctx);
      }
      SSL_CTX_free(ctx);
    }
    return true;
  }

  SSL_CTX* find(const std::string& name) const {
    auto it = byName_.find(name);
    if (it != byName_.end()) return it->second;
    auto dot = name.find('.');
    if (dot != std::string::npos) {
      it = byName_.find("*" + name.substr(dot));
      if (it != byName_.end()) return it->second;
    }
    return nullptr;
  }

  SSL_CTX* fallback() const { return fallback_; }

 private:
  std::map<std::string, SSL_CTX*> byName_;
  SSL_CTX* fallback_ = nullptr;
};

int onServerName(SSL* ssl, int*, void* arg) {
  const auto* store = static_cast<const CertStore*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name) return SSL_TLSEXT_ERR_NOACK;
  SSL_CTX* ctx = store->find(lower(name));
  if (!ctx) return SSL_TLSEXT_ERR_ALERT_FATAL;  // no such site here: fail the handshake
  SSL_set_SSL_CTX(ssl, ctx);
  return SSL_TLSEXT_ERR_OK;
}

std::string contentType(const fs::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css"},                  {".js", "application/javascript"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},           {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
  };
  auto it = types.find(lower(p.extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<std::string> readFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Finds the file for a request path: the file itself or the folder's index.html,
// the way static hosts serve pretty URLs. "/contact" and "/contact.html" stay
// different pages, as they are on a real host.
std::optional<fs::path> lookup(const fs::path& root, const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos) return std::nullopt;
  std::string rel = path.substr(1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  std::error_code ec;
  if (rel.empty()) {
    if (fs::is_regular_file(root / "index.html", ec)) return root / "index.html";
    return std::nullopt;
  }
  for (const fs::path& c : {root / rel, root / rel / "index.html"}) {
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

class DemoWeb {
 public:
  explicit DemoWeb(const Manifest& m) : m_(m) {
    for (size_t i = 0; i < m_.sites.size(); ++i) {
      for (const auto& n : m_.sites[i].names) byName_.emplace(n, i);
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res, bool tls) const {
    std::string host = lower(req.get_header_value("Host"));
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
      host.resize(colon);
    }
    const Site* site = find(host);
    if (!site) {
      res.status = 404;
      res.set_content("No site is configured for this host name.\n", "text/plain; charset=utf-8");
      return;
    }
    for (const auto& [k, v] : site->headers) res.set_header(k, v);
    for (const auto& c : site->cookies) res.set_header("Set-Cookie", c);

    if (!tls && site->http == "redirect") {
      res.status = 301;
      res.set_header("Location", "https://" + host + req.target);
      return;
    }
    if (!site->redirect.empty()) {
      res.status = site->redirectStatus;
      res.set_header("Location", site->redirect + req.target);
      return;
    }
    int delay = req.path == "/" ? site->homeDelayMs : site->delayMs;
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    int status = 0;
    if (auto it = site->routes.find(req.path); it != site->routes.end()) {
      if (!it->second.location.empty()) {
        res.status = it->second.status;
        res.set_header("Location", it->second.location);
        return;
      }
      status = it->second.status;
    }
    if (auto file = lookup(site->root, req.path)) {
      if (auto body = readFile(*file)) {
        res.status = status ? status : 200;
        res.set_content(*body, contentType(*file));
        return;
      }
    }
    res.status = 404;
    if (auto body = readFile(site->root / "404.html")) {
      res.set_content(*body, "text/html; charset=utf-8");
    } else {
      res.set_content("<!doctype html><title>404 Not Found</title><h1>Not Found</h1>\n",
                      "text/html; charset=utf-8");
    }
  }

  const Manifest& manifest() const { return m_; }

 private:
  const Site* find(const std::string& host) const {
    if (auto it = byName_.find(host); it != byName_.end()) return &m_.sites[it->second];
    for (const Site& s : m_.sites) {
      if (s.wildcard && host.size() > s.host.size() + 1 &&
          host.compare(host.size() - s.host.size() - 1, std::string::npos, "." + s.host) == 0) {
        return &s;
      }
    }
    return nullptr;
  }

  const Manifest& m_;
  std::map<std::string, size_t> byName_;
};

struct Listener {
  std::string address;
  int port;
  bool tls;
  bool operator<(const Listener& o) const {
    return std::tie(address, port, tls) < std::tie(o.address, o.port, o.tls);
  }
};

std::set<Listener> listenersOf(const Manifest& m) {
  std::set<Listener> out;
  for (const Site& s : m.sites) {
    if (s.https != "none") out.insert({s.address, 443, true});
    if (s.http != "none") out.insert({s.address, 80, false});
  }
  return out;
}

std::mutex logMu;
FILE* logFile = nullptr;

void logRequest(const httplib::Request& req, const httplib::Response& res, bool tls) {
  if (!logFile) return;
  std::lock_guard<std::mutex> lock(logMu);
  std::fprintf(logFile, "%s %s%s %s %d \"%s\"\n", tls ? "https" : "http", req.get_header_value("Host").c_str(),
               req.target.c_str(), req.method.c_str(), res.status, req.get_header_value("User-Agent").c_str());
  std::fflush(logFile);
}

int usage() {
  std::cerr << "usage: demo-web-server --manifest FILE [--print-dnsmasq | --print-certs]\n"
               "       demo-web-server --manifest FILE --sites DIR --certs DIR [--ready FILE] [--log FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--print-dnsmasq" || a == "--print-certs") {
      opt[a] = "1";
    } else if (a.rfind("--", 0) == 0 && i + 1 < argc) {
      opt[a] = argv[++i];
    } else {
      return usage();
    }
  }
  if (!opt.count("--manifest")) return usage();
  fs::path manifestFile = opt["--manifest"];
  fs::path sitesDir = opt.count("--sites") ? fs::path(opt["--sites"]) : manifestFile.parent_path() / "sites";
  auto manifest = loadManifest(manifestFile, sitesDir);
  if (!manifest) return 1;
  if (opt.count("--print-dnsmasq")) return printDnsmasq(*manifest), 0;
  if (opt.count("--print-certs")) return printCerts(*manifest), 0;
  if (!opt.count("--certs")) return usage();

  CertStore certs;
  if (!certs.load(*manifest, opt["--certs"])) return 1;
  if (opt.count("--log")) logFile = std::fopen(opt["--log"].c_str(), "a");

  DemoWeb web(*manifest);
  std::vector<std::unique_ptr<httplib::Server>> servers;
  for (const Listener& l : listenersOf(*manifest)) {
    std::unique_ptr<httplib::Server> svr;
    if (l.tls) {
      svr = std::make_unique<httplib::SSLServer>([&certs](SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX* def = certs.fallback();
        if (def) {
          SSL_CTX_use_certificate(&ctx, SSL_CTX_get0_certificate(def));
          SSL_CTX_use_PrivateKey(&ctx, SSL_CTX_get0_privatekey(def));
        }
        SSL_CTX_set_tlsext_servername_callback(&ctx, onServerName);
        SSL_CTX_set_tlsext_servername_arg(&ctx, const_cast<CertStore*>(&certs));
        return true;
      });
    } else {
      svr = std::make_unique<httplib::Server>();
    }
    // Slow sites hold a thread for seconds; keep enough for every worker of a run.
    svr->new_task_queue = [] { return new httplib::ThreadPool(64); };
    svr->set_keep_alive_timeout(10);
    // Headers and body go out in separate writes; without this each response
    // waits for the client's delayed acknowledgement (about 40 ms).
    svr->set_tcp_nodelay(true);
    bool tls = l.tls;
    svr->Get(".*", [&web, tls](const httplib::Request& req, httplib::Response& res) { web.handle(req, res, tls); });
    svr->set_logger([tls](const httplib::Request& req, const httplib::Response& res) { logRequest(req, res, tls); });
    if (!svr->bind_to_port(l.address.c_str(), l.port)) {
      std::cerr << "demo-web-server: cannot listen on " << l.address << ":" << l.port << "\n";
      return 1;
    }
    servers.push_back(std::move(svr));
  }
  std::vector<std::thread> threads;
  for (auto& svr : servers) threads.emplace_back([s = svr.get()] { s->listen_after_bind(); });
  if (opt.count("--ready")) {
    std::ofstream(opt["--ready"]) << "ready\n";
  }
  std::cerr << "demo-web-server: serving " << manifest->sites.size() << " sites on " << servers.size()
            << " listeners\n";
  for (auto& t : threads) t.join();
  return 0;
}
