#include "db/pool.h"

#include <algorithm>
#include <vector>

#include "plattform/wecker.h"

namespace vtro::db {

using basis::Ergebnis;
using basis::Error;

namespace {

PoolGrenzen begrenzt(PoolGrenzen g) {
  g.Max = std::clamp<int64_t>(g.Max, 1, PoolGrenzen::kHoechstens);
  g.Min = std::clamp<int64_t>(g.Min, 1, g.Max);
  return g;
}

// Hat der Server eine freie Verbindung inzwischen beendet (Neustart, Abbruch durch einen
// Administrator), liegt eine Meldung oder das Dateiende schon im Socket. Das kostet keine
// Anfrage an den Server.
bool nochLebendig(Verbindung& v) {
  // Die Abschiedsmeldung (FATAL) liest libpq im Leerlauf nur als Hinweis; erst das folgende
  // Dateiende macht die Verbindung ungültig. Deshalb lesen, solange etwas ansteht.
  for (int runde = 0; runde < 4; ++runde) {
    if (!v.Wiederverwendbar()) return false;
    const int sock = PQsocket(v.Roh());
    if (sock < 0) return false;
    if (!plattform::SocketLesbar(sock)) return true;
    if (!PQconsumeInput(v.Roh())) return false;
  }
  return v.Wiederverwendbar() && !PQisBusy(v.Roh());
}

}  // namespace

Pool::Pool(Verbindungsangaben angaben, PoolGrenzen grenzen)
    : angaben_(std::move(angaben)), grenzen_(begrenzt(grenzen)) {
  pfleger_ = std::thread([this] { pflege(); });
}

Pool::~Pool() { Schliessen(); }

int64_t Pool::Offen() const {
  std::lock_guard lk(mu_);
  return offen_;
}

Ergebnis<Pool::Ausleihe> Pool::Leihen(const basis::Kontext& ktx) {
  // Vor dem Sperren registrieren: ein schon abgebrochener Kontext ruft sofort zurück.
  auto reg = ktx.BeiAbbruch([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  while (true) {
    if (geschlossen_) return Error("Verbindungspool ist geschlossen");
    if (auto u = ktx.Ursache()) return *u;
    if (!frei_.empty()) {
      Frei f = std::move(frei_.front());
      frei_.pop_front();
      lk.unlock();
      if (pruefen(ktx, f)) return Ausleihe(this, std::move(f.v));
      if (auto u = ktx.Ursache()) {
        verwerfen(std::move(f.v));
        return *u;
      }
      verwerfen(std::move(f.v));
      lk.lock();
      continue;
    }
    if (offen_ < grenzen_.Max) {
      ++offen_;
      lk.unlock();
      auto v = Verbindung::Aufbauen(ktx, angaben_);
      if (!v) {
        lk.lock();
        --offen_;
        cv_.notify_one();
        return v.error();
      }
      return Ausleihe(this, std::move(*v));
    }
    if (auto frist = ktx.Frist())
      cv_.wait_until(lk, *frist);
    else
      cv_.wait(lk);
  }
}

bool Pool::pruefen(const basis::Kontext& ktx, Frei& f) {
  if (!nochLebendig(*f.v)) return false;
  // Nach längerem Leerlauf eine leere Anfrage: so fällt eine inzwischen getrennte Verbindung
  // hier auf und nicht erst bei der eigentlichen Anweisung.
  if (std::chrono::steady_clock::now() - f.seit < std::chrono::seconds(1)) return true;
  return f.v->Ausfuehren(ktx, "").has_value();
}

void Pool::verwerfen(std::unique_ptr<Verbindung> v) {
  {
    std::lock_guard lk(mu_);
    --offen_;
    cv_.notify_one();
  }
  v.reset();
}

void Pool::zurueck(std::unique_ptr<Verbindung> v) {
  {
    std::lock_guard lk(mu_);
    if (!geschlossen_ && v->Wiederverwendbar()) {
      frei_.push_front({std::move(v), std::chrono::steady_clock::now()});
      cv_.notify_one();
      return;
    }
    --offen_;
    cv_.notify_one();
  }
  v.reset();  // außerhalb der Sperre schließen
}

Ergebnis<Resultat> Pool::Abfrage(const basis::Kontext& ktx, std::string_view sql, const Parameter& p) {
  auto a = Leihen(ktx);
  if (!a) return a.error();
  return (*a)->Ausfuehren(ktx, sql, p);
}

basis::Status Pool::Zeilenweise(const basis::Kontext& ktx, std::string_view sql, const Parameter& p,
                                const Zeilenfunktion& f) {
  auto a = Leihen(ktx);
  if (!a) return a.error();
  return (*a)->Zeilenweise(ktx, sql, p, f);
}

void Pool::pflege() {
  std::unique_lock lk(mu_);
  const auto takt = std::min<std::chrono::steady_clock::duration>(grenzen_.Leerlauf / 4, std::chrono::seconds(15));
  while (!geschlossen_) {
    cv_.wait_for(lk, std::max<std::chrono::steady_clock::duration>(takt, std::chrono::milliseconds(10)));
    if (geschlossen_) break;
    const auto jetzt = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<Verbindung>> weg;
    // Hinten liegen die am längsten unbenutzten.
    while (!frei_.empty() && offen_ > grenzen_.Min && jetzt - frei_.back().seit >= grenzen_.Leerlauf) {
      weg.push_back(std::move(frei_.back().v));
      frei_.pop_back();
      --offen_;
    }
    if (!weg.empty()) {
      lk.unlock();
      weg.clear();
      lk.lock();
    }
  }
}

void Pool::Schliessen() {
  std::deque<Frei> weg;
  {
    std::lock_guard lk(mu_);
    geschlossen_ = true;
    offen_ -= static_cast<int64_t>(frei_.size());
    weg.swap(frei_);
    cv_.notify_all();
  }
  weg.clear();
  if (pfleger_.joinable() && pfleger_.get_id() != std::this_thread::get_id()) pfleger_.join();
}

}  // namespace vtro::db
