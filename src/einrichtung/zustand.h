// The state page of an installation that is set up: what it shows and its one repair —
// checking and renewing the privilege hardening of the application's core schema with a
// PostgreSQL administrator's credentials, which are used once and not stored. A face (the Qt
// page, a native one) builds the fields, implements Felder and forwards the two buttons.
//
// Threads: every member and every call into the view on the view's thread; the repair runs on
// the worker it shares with the rest of the wizard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "einrichtung/arbeiter.h"
#include "einrichtung/felder.h"
#include "einrichtung/marke.h"

namespace vtro::einrichtung {

class Zustandsablauf {
 public:
  // `keinDienst`: what to say when no service is registered (empty when one is).
  // `zeilenende`: the line end of the view's multi-line field. `beschaeftigt`: told whenever a
  // repair begins or has ended.
  Zustandsablauf(const Lage& lage, Arbeiter& arbeiter, std::string keinDienst, Felder& sicht, std::string zeilenende,
                 std::function<void(bool)> beschaeftigt = {});
  ~Zustandsablauf();
  Zustandsablauf(const Zustandsablauf&) = delete;
  Zustandsablauf& operator=(const Zustandsablauf&) = delete;

  // Fills the repair's entries: server and port of the mark (the repair is meant for the
  // database this installation serves, not one of the same name elsewhere), the default user.
  void Beginnen();
  // Shows the state text (when the page is shown).
  void ZustandZeigen();
  // The page's repair button: takes the credentials (the password leaves its field), runs the
  // repair on the worker and shows its outcome. Without a database in the mark only a box.
  void Reparieren();
  bool Beschaeftigt() const { return beschaeftigt_; }
  // The view closes: cancels a running repair (only the page's own action).
  void Abbrechen();
  // How long a repair may take as a whole, connection included (a server that accepts and
  // never answers is only ended by this). Default: one minute.
  void FristSetzen(std::chrono::steady_clock::duration frist) { frist_ = frist; }

 private:
  void setzeBeschaeftigt(bool laeuft);

  Lage lage_;
  Arbeiter& arbeiter_;
  std::string keinDienst_;
  Felder& sicht_;
  std::string zl_;
  std::function<void(bool)> gemeldet_;
  std::chrono::steady_clock::duration frist_ = std::chrono::minutes(1);
  bool beschaeftigt_ = false;
  std::shared_ptr<bool> lebt_ = std::make_shared<bool>(true);  // checked by the worker's answers
};

}  // namespace vtro::einrichtung
