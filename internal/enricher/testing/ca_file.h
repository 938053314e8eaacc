#ifndef GLEANWRIGHT_ENRICHER_TESTING_CA_FILE_H_
#define GLEANWRIGHT_ENRICHER_TESTING_CA_FILE_H_

// The TLS set-up of the network tests: a test CA made at test time, and its
// certificate in a file that a client's caFile can name.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "enricher/testing/scratch_dir.h"
#include "enricher/testing/test_certs.h"

namespace enricher::testing {

class CAFile {
 public:
  CAFile() : path_((dir_ / "ca.pem").string()) {
    if (!ca_.WriteCertFile(path_)) ADD_FAILURE() << "cannot write " << path_;
  }
  CAFile(const CAFile&) = delete;
  CAFile& operator=(const CAFile&) = delete;

  TestCA& ca() { return ca_; }
  // The CA's certificate, PEM; removed with the object.
  const std::string& path() const { return path_; }
  // The scratch folder the file is in, for other files of the test.
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TestCA ca_;
  ScratchDir dir_{"ca"};
  std::string path_;
};

}  // namespace enricher::testing

#endif  // GLEANWRIGHT_ENRICHER_TESTING_CA_FILE_H_
