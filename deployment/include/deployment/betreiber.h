// The operator's deployment values, fixed when the program is built (deployment/CMakeLists.txt).
// Plain constants: no input or output, safe from any thread.
#pragma once

#include <string_view>

namespace vtro::deployment {

// Host name of the operator's cloud connector API, e.g. "connector.orvena.example".
std::string_view CloudHost();
// Port of that API (8443 unless the build says otherwise).
int CloudPort();
// The default cloud address: "https://" + CloudHost() + ":" + CloudPort(), without a trailing "/".
std::string_view StandardCloudURL();
// The operator's CA certificate(s) as PEM text: the default trust anchor for the cloud.
std::string_view BetreiberCA();
// The operator's support address and the address that receives certificate requests.
std::string_view SupportEmail();
std::string_view ZertifikatEmail();
// The operator's company name and the product name, as the Windows program's version
// information shows them.
std::string_view BetreiberName();
std::string_view ProduktName();

}  // namespace vtro::deployment
