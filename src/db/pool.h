// Verbindungspool des Dienstes und die abstrakte Abfragequelle.
//
// Der Pool hält höchstens Max Verbindungen (nie mehr als 4, was auch der Verbindungstext
// verlangt), hält mindestens Min offen und schließt Verbindungen, die Leerlauf lang unbenutzt
// waren. Er ist für gleichzeitige Nutzung aus mehreren Threads sicher; jede Ausleihe gehört
// einem Thread. Eine Verbindung, deren Anfrage abgebrochen wurde, die abriss oder noch in
// einer Transaktion steckt, kehrt nicht in den Pool zurück.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "db/pq.h"

namespace vtro::db {

// Quelle für Abfragen: der Pool oder eine offene Transaktion. Jede Leseoperation ist einmal
// gegen diese Schnittstelle geschrieben.
class Abfragequelle {
 public:
  virtual ~Abfragequelle() = default;
  // Führt eine Anweisung mit gebundenen Parametern aus und liefert alle Zeilen.
  virtual basis::Ergebnis<Resultat> Abfrage(const basis::Kontext& ktx, std::string_view sql,
                                            const Parameter& p = {}) = 0;
  // Führt eine Anweisung aus und reicht die Zeilen einzeln an f weiter, ohne sie alle zu
  // sammeln (Verbindung::Zeilenweise).
  virtual basis::Status Zeilenweise(const basis::Kontext& ktx, std::string_view sql, const Parameter& p,
                                    const Zeilenfunktion& f) = 0;
};

// Eine einzelne Verbindung als Abfragequelle, etwa mit einer offenen Transaktion: jede Abfrage
// läuft auf ihr, innerhalb dessen, was auf ihr gerade offen ist.
class Verbindungsquelle : public Abfragequelle {
 public:
  explicit Verbindungsquelle(Verbindung& v) : v_(v) {}
  basis::Ergebnis<Resultat> Abfrage(const basis::Kontext& ktx, std::string_view sql,
                                    const Parameter& p = {}) override {
    return v_.Ausfuehren(ktx, sql, p);
  }
  basis::Status Zeilenweise(const basis::Kontext& ktx, std::string_view sql, const Parameter& p,
                            const Zeilenfunktion& f) override {
    return v_.Zeilenweise(ktx, sql, p, f);
  }

 private:
  Verbindung& v_;
};

struct PoolGrenzen {
  static constexpr int64_t kHoechstens = 4;
  int64_t Max = kHoechstens;
  int64_t Min = 1;
  std::chrono::steady_clock::duration Leerlauf = std::chrono::seconds(300);
};

class Pool : public Abfragequelle {
 public:
  class Ausleihe;

  // Legt den Pool an, ohne zu verbinden. Max wird auf 1..4 begrenzt, Min auf 1..Max.
  Pool(Verbindungsangaben angaben, PoolGrenzen grenzen);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Leiht eine Verbindung aus: eine freie, sonst eine neue, sonst wartet es, bis eine frei
  // wird oder der Kontext endet.
  basis::Ergebnis<Ausleihe> Leihen(const basis::Kontext& ktx);

  basis::Ergebnis<Resultat> Abfrage(const basis::Kontext& ktx, std::string_view sql,
                                    const Parameter& p = {}) override;
  basis::Status Zeilenweise(const basis::Kontext& ktx, std::string_view sql, const Parameter& p,
                            const Zeilenfunktion& f) override;

  // Schließt alle freien Verbindungen; ausgeliehene werden bei der Rückgabe geschlossen.
  // Danach scheitert jedes Leihen. Idempotent.
  void Schliessen();

  const PoolGrenzen& Grenzen() const { return grenzen_; }
  // Zahl der offenen Verbindungen (frei und ausgeliehen).
  int64_t Offen() const;

 private:
  struct Frei {
    std::unique_ptr<Verbindung> v;
    std::chrono::steady_clock::time_point seit;
  };
  void zurueck(std::unique_ptr<Verbindung> v);
  bool pruefen(const basis::Kontext& ktx, Frei& f);  // freie Verbindung noch brauchbar?
  void verwerfen(std::unique_ptr<Verbindung> v);
  void pflege();  // schließt Verbindungen nach Leerlauf

  const Verbindungsangaben angaben_;
  const PoolGrenzen grenzen_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frei> frei_;  // vorn die zuletzt benutzte
  int64_t offen_ = 0;
  bool geschlossen_ = false;
  std::thread pfleger_;
};

// Eine ausgeliehene Verbindung; gibt sie beim Zerstören zurück.
class Pool::Ausleihe {
 public:
  Ausleihe(Ausleihe&& o) noexcept : pool_(o.pool_), v_(std::move(o.v_)) { o.pool_ = nullptr; }
  Ausleihe& operator=(Ausleihe&&) = delete;
  ~Ausleihe() {
    if (pool_ && v_) pool_->zurueck(std::move(v_));
  }
  Verbindung& operator*() const { return *v_; }
  Verbindung* operator->() const { return v_.get(); }

 private:
  friend class Pool;
  Ausleihe(Pool* p, std::unique_ptr<Verbindung> v) : pool_(p), v_(std::move(v)) {}
  Pool* pool_;
  std::unique_ptr<Verbindung> v_;
};

}  // namespace vtro::db
