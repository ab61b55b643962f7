// The handlers of the command table, one per command word.
#pragma once

#include "cmd/befehl.h"

namespace vtro::cmd {

basis::Status BefehlEinrichten(Aufruf& a);
basis::Status BefehlRun(Aufruf& a);
basis::Status BefehlDienst(Aufruf& a);
basis::Status BefehlSelftest(Aufruf& a);
basis::Status BefehlAktualisieren(Aufruf& a);
basis::Status BefehlDeinstallieren(Aufruf& a);
basis::Status BefehlDiagnose(Aufruf& a);
basis::Status BefehlCsr(Aufruf& a);
basis::Status BefehlZertifikatEinlegen(Aufruf& a);
basis::Status BefehlRechte(Aufruf& a);
basis::Status BefehlStatus(Aufruf& a);

// The clock skew the service measured last, as its status file beside `stateFile` says, in
// words for the maintenance commands ("weicht 600 s von der Cloud ab, gemessen …"); empty when
// there is no usable status file or nothing was measured. `kritisch` is set above 5 minutes.
std::string UhrAusStatusdatei(const std::string& stateFile, bool* kritisch = nullptr);

// The signing request's place: the file "client.csr" in the folder of the key.
std::string AntragPfadNeben(const std::string& keyPfad);
// Writes the request (public: readable for everyone), replacing an older one;
// "CSR nicht schreibbar (%s): %w".
basis::Status CsrSchreiben(const std::string& pfad, std::string_view pem);

}  // namespace vtro::cmd
