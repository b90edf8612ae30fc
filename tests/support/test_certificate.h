#pragma once
// A self-signed P-256 certificate, its own authority, written with its key as PEM files into a
// temporary folder: what the loopback TLS servers of the tests serve and their clients trust.
#include <string>

#include "test_support.h"

namespace orvel::test {

struct TestCertificate {
    TempDir dir;
    std::string cert_file, key_file;
    // `alt_names` as OpenSSL writes subjectAltName: "IP:127.0.0.1", "DNS:a.example,DNS:b.example".
    TestCertificate(const std::string& common_name, const std::string& alt_names);
};

}  // namespace orvel::test
