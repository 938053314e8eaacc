#ifndef GLEANWRIGHT_ENRICHER_TESTING_SCRIPTED_DNS_H_
#define GLEANWRIGHT_ENRICHER_TESTING_SCRIPTED_DNS_H_

// A DNS server on a UDP port of 127.0.0.1 that answers address queries from a
// script, for tests where a name must answer differently from one lookup to
// the next (as a hostile one rebinding to the user's network would). Each
// name has a list of IPv4 answers, given one per A query in turn, the last
// one to every later query, all with a TTL of 0; other query types get no
// records, and names outside the script NXDOMAIN.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace enricher::testing {

class ScriptedDNS {
 public:
  // Names are matched without regard to case. port 0: one the system picks.
  explicit ScriptedDNS(std::map<std::string, std::vector<std::string>> script, int port = 0);
  ~ScriptedDNS();  // stops the server
  ScriptedDNS(const ScriptedDNS&) = delete;
  ScriptedDNS& operator=(const ScriptedDNS&) = delete;

  // Whether the port could be bound.
  bool Running() const;
  int Port() const;
  // A queries for name answered so far.
  int Queries(const std::string& name) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_SCRIPTED_DNS_H_
