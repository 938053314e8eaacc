#ifndef GLEANWRIGHT_ENRICHER_TESTING_FETCH_FAULTS_H_
#define GLEANWRIGHT_ENRICHER_TESTING_FETCH_FAULTS_H_

// The faulty answers that the fetch tests of both platforms ask for, served by
// a FaultServer over plain TCP or TLS alike, so that the Linux suite and the
// Windows suite under Wine fetch the very same bytes (the scenarios that ask
// for them: fetch_fault_cases.h).
//
//   /close-body              200 without length or chunking, body, TCP close
//   /close-body-notify       the same ended by close_notify, then TCP close
//   /close-body-notify-open  the same ended by close_notify, TCP left open
//   /close-empty             200 head without length, no body, TCP close
//   /close-empty-notify      the same ended by close_notify, then TCP close
//   /cut-head                status line and one header line, then TCP close
//   /huge-headers            a head of 400 KB in many short lines
//   /huge-line               a head with one 10 MB header line
//   /silent                  reads the request, never answers
//   proxy-refused.test:443   a CONNECT for that target is answered 403
//   /hits?PATH               the number of requests for PATH so far, as text

namespace enricher::testing {

class FaultServer;

inline constexpr const char* kCloseDelimitedBody = "close-delimited body";

// Installs the answers above on server. The server must outlive its use.
void AddFetchFaults(FaultServer& server);

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_FETCH_FAULTS_H_
