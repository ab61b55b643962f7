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

}  // namespace vtro::cmd
