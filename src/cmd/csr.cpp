// `csr`: creates the key pair and prints the signing request for the operator.
#include <cerrno>
#include <fmt/format.h>
#include <ostream>

#include "basis/flags.h"
#include "basis/text.h"
#include "cmd/befehle.h"
#include "config/config.h"
#include "dateirechte/dateirechte.h"
#include "plattform/datei.h"
#include "zertifikat/zertifikat.h"

namespace vtro::cmd {

namespace {

// The request is public: a plain file, replacing an older one.
basis::Status csrSchreiben(const std::string& pfad, std::string_view pem) {
  // Truncating matters when an older request is longer than the new one, since its tail would
  // otherwise remain after the new PEM.
  auto datei = plattform::Oeffnen(pfad, plattform::Schreiben | plattform::Anlegen | plattform::Kuerzen |
                                            plattform::Oeffentlich);
  if (!datei) return datei.error();
  if (basis::Status s = datei->Schreiben(pem); !s) return s;
  // The result of closing is passed on, so an error that surfaces only at that point still counts
  // as a failed write.
  return datei->Schliessen();
}

}  // namespace

// Three cases keep the result in the key's own style. A bare "client.key" with folder "." gives
// "client.csr" without a prefix. A folder that is just one separator, as for "/client.key", gets
// no second one and gives "/client.csr". Otherwise the first character of Trenner() joins the two,
// so "/a/b/client.key" gives "/a/b/client.csr".
std::string AntragPfadNeben(const std::string& keyPfad) {
  const std::string ordner = dateirechte::OrdnerVon(keyPfad);
  const std::string_view trenner = plattform::Trenner();
  const std::string t(1, trenner.front());
  return ordner == "." && keyPfad.find_first_of(trenner) == std::string::npos ? "client.csr"
         : ordner.size() == 1 && trenner.find(ordner[0]) != std::string_view::npos ? ordner + "client.csr"
                                                                                   : ordner + t + "client.csr";
}

basis::Status CsrSchreiben(const std::string& pfad, std::string_view pem) {
  if (auto s = csrSchreiben(pfad, pem); !s)
    return basis::Error::Kette(fmt::format("CSR nicht schreibbar ({}): {}", pfad, s.error().Text()), s.error());
  return basis::Ok();
}

// Arguments are checked and all paths settled before CSRErzeugen runs, so a mistyped call ends
// without creating a key. The request is written afterwards, and the closing text appears only
// once that has succeeded.
basis::Status BefehlCsr(Aufruf& a) {
  std::string aus;
  bool ueberschreiben = false;
  basis::Flags flags("vtro-connector csr");
  flags.Text("out", &aus, "DATEI", "Datei für den CSR (Std.: neben dem Schlüssel; - = stdout)");
  flags.Schalter("ueberschreiben", &ueberschreiben, "vorhandenen Schlüssel/Zertifikat ersetzen (Austausch)");
  if (auto s = flags.Parse(a.args, a.err); !s) return s;
  // This command takes flags only, so any leftover word is refused, and the usage goes to the
  // error stream.
  if (!flags.Rest().empty()) {
    a.err << flags.Nutzung();
    return basis::Error(fmt::format("unerwartete Angabe {}", basis::Quote(flags.Rest().front())));
  }

  const std::string keyPfad =
      umgebungOderStandard("VTRO_KEY_DATEI", [&] { return config::DefaultKeyDatei(a.plattform); });
  const std::string certPfad =
      umgebungOderStandard("VTRO_CERT_DATEI", [&] { return config::DefaultCertDatei(a.plattform); });
  // Without --out the request follows the configured key path, so moving the key through
  // VTRO_KEY_DATEI moves the request too.
  const std::string csrPfad = aus.empty() ? AntragPfadNeben(keyPfad) : aus;

  auto antrag = zertifikat::CSRErzeugen(keyPfad, certPfad, ueberschreiben);
  if (!antrag) return antrag.error();

  if (csrPfad == "-") {
    a.aus << antrag->CsrPem;
  } else if (auto s = CsrSchreiben(csrPfad, antrag->CsrPem); !s) {
    return s;
  }

  a.aus << "Schlüsselpaar erzeugt.\n"
        << fmt::format("  Schlüssel:          {}   ({} — verlässt diesen Rechner nie)\n", antrag->KeyPfad,
                       zertifikat::RegelText());
  // With "-" the request went to the output stream, so there is no file to name.
  if (csrPfad != "-")
    a.aus << fmt::format("  CSR:                {}   (öffentlich — an den Betreiber schicken)\n", csrPfad);
  a.aus << fmt::format("  Schlüssel-Abdruck:  {}\n", antrag->SchluesselAbdruck) << "\n"
        << "Den Schlüssel-Abdruck dem Betreiber telefonisch bestätigen (die\n"
        << "ersten 16 Zeichen genügen). Er sieht beim Signieren denselben Wert.\n"
        << "Stimmen sie nicht überein, wurde der CSR unterwegs ausgetauscht.\n"
        << "\n"
        << "Danach:  vtro-connector zertifikat-einlegen --cert client.crt --ca ca.crt\n";
  return basis::Ok();
}

}  // namespace vtro::cmd
