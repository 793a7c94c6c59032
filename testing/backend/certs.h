#pragma once
// A throw-away certificate authority and leaf certificates made at run time,
// so no key ever sits in the repository.

#include <string>
#include <vector>

namespace qor::testing {

struct Pem {
    std::string cert;
    std::string key;
};

// A self-signed CA (P-256) valid from an hour ago for a day.
Pem makeCa(const std::string& commonName);
// A server leaf signed by the CA with these subject names: entries that parse
// as IPv4 become IP names, the rest DNS names.
Pem makeLeaf(const Pem& ca, const std::vector<std::string>& names);

}  // namespace qor::testing
