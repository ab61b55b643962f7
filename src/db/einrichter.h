// Einrichter: der administrative Zugang der Einrichtung, ihrer Härtungsreparatur und der
// Deinstallation zur Kunden-Datenbank. Eine einzelne Verbindung mit den Zugangsdaten eines
// PostgreSQL-Administrators, die nur im Speicher leben.
//
// Dazu gehören das Erzeugen des Connector-Kennworts, seine Übertragung als
// SCRAM-SHA-256-Prüfwert (das Kennwort selbst erreicht den Server nie) und die Gegenprobe,
// die sich als Connector anmeldet und zeigt, dass die Härtung hält.
//
// Jede Operation liefert bei einem Fehler den Text ihrer Operation mit der Ursache; keine
// wiederholt. Ein Einrichter dient einem Thread zur Zeit; Close ist Pflicht des Aufrufers.
// Kein Fehlertext enthält ein Kennwort.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "basis/fehler.h"
#include "basis/kontext.h"
#include "db/pq.h"

namespace vtro::db {

inline const basis::Sentinel ErrKeineAppFassung{
    "in dieser Datenbank gibt es keine Tabelle `system` mit einem Eintrag `version` — das Veltrano legt sie "
    "beim ersten Start selbst an"};
inline const basis::Sentinel ErrKennwortStandUnklar{
    "nicht feststellbar, ob für diese Datenbank schon ein Connector eingerichtet ist"};

// Ein Tauschpartner zur Wahl der eigenen Firma; NULL-Texte sind leer.
struct Partner {
  int64_t Key = 0;
  std::string Kurzbez, Bez1, Email;
};

struct Rechteweitergabe {
  bool Erbt = false;      // erbt die Rechte der Gruppenrolle (USAGE)
  bool Mitglied = false;  // ist Mitglied (MEMBER)
};

// Warum eine Verbindung nicht zustande kam, aus der Meldung des Clients gelesen.
enum class Verbindungsgrund {
  Sonstiges,
  AnmeldungAbgelehnt,  // Benutzer oder Kennwort falsch
  RechnerUnbekannt,    // der Servername löst sich nicht auf
  NichtErreichbar,     // abgewiesen, kein Weg zum Rechner
  KeineAntwort,        // Zeitlimit überschritten
  DatenbankFehlt,
  KeineRechte,         // CONNECT fehlt, pg_hba.conf lässt nicht zu
};

// Nutzlast jedes Verbindungsfehlers von OeffnenAlsAdmin (basis::Error::Als<VerbindungsFehler>()).
struct VerbindungsFehler {
  Verbindungsgrund Grund = Verbindungsgrund::Sonstiges;
  std::string Meldung;  // der Text des Clients in einer Zeile
};

// Ordnet die Meldung des Clients ein; bei `zeitlimit` ist es immer KeineAntwort.
Verbindungsgrund GrundEinordnen(std::string_view meldung, bool zeitlimit);
// Der Grund als deutscher Satzteil ("Benutzer oder Kennwort falsch"); leer bei Sonstiges.
std::string_view GrundText(Verbindungsgrund g);

// Der Text eines Fehlers von OeffnenAlsAdmin ohne den Vorsatz "Verbindung nicht aufbaubar: ",
// für Aufrufer, die selbst sagen, dass die Verbindung scheiterte.
std::string OhneVerbindungsvorsatz(const basis::Error& e);

class Einrichter {
 public:
  // Öffnet die Verbindung (client_encoding UTF8) und prüft sie. Fehler:
  // "Verbindung nicht aufbaubar: …" (auch "…: DSN nicht lesbar: …"), "Datenbank antwortet nicht: …".
  // Ein eingeordneter Grund steht vorn: "Verbindung nicht aufbaubar: Benutzer oder Kennwort
  // falsch — <Meldung des Clients>"; die Nutzlast VerbindungsFehler hängt an jedem Fehler des
  // Verbindungsaufbaus.
  static basis::Ergebnis<std::unique_ptr<Einrichter>> OeffnenAlsAdmin(const basis::Kontext& ktx,
                                                                       std::string_view dsn);
  // Schließt die Verbindung; danach scheitert jede Operation. Idempotent.
  void Close();

  // Datenbanken, die keine Vorlage sind, Verbindungen erlauben und nicht postgres heißen.
  basis::Ergebnis<std::vector<std::string>> Datenbanken(const basis::Kontext& ktx);
  // Fassung der Anwendung aus system.version; ErrKeineAppFassung ohne Tabelle oder Eintrag.
  basis::Ergebnis<std::string> AppFassung(const basis::Kontext& ktx);
  // Sendet das Skript als eine Anfrage: es wirkt ganz oder gar nicht.
  basis::Status SkriptFahren(const basis::Kontext& ktx, std::string_view skript);
  // Härtungsskript und, für eine Anmelderolle der Anwendung (nicht leer, nicht postgres),
  // die Zuweisung von vtro_app und vtro_desktop in derselben Transaktion.
  basis::Status HaertenUndZuweisen(const basis::Kontext& ktx, std::string_view skript, std::string_view rolle);
  // Reparatur: ruft haertung_erneuern() auf; fehlen Funktion oder Wächter, das ganze Skript
  // samt Rollenzuweisung.
  basis::Status HaertungErneuern(const basis::Kontext& ktx, std::string_view skript, std::string_view rolle);
  // Wert aus vtro_ext.config; leer, wenn der Schlüssel fehlt.
  basis::Ergebnis<std::string> Konfigwert(const basis::Kontext& ktx, std::string_view key);
  basis::Status KonfigSetzen(const basis::Kontext& ktx, std::string_view key, std::string_view value);
  basis::Ergebnis<int64_t> SystemInfoZeilen(const basis::Kontext& ktx);
  basis::Ergebnis<bool> DarfConnectorKernLesen(const basis::Kontext& ktx);
  basis::Ergebnis<bool> DarfRolleKernLesen(const basis::Kontext& ktx, std::string_view rolle);
  // Ereignistrigger vtro_ext_haertung_halten vorhanden und nicht abgeschaltet.
  basis::Ergebnis<bool> WaechterVorhanden(const basis::Kontext& ktx);
  // Rollen mit Anmelderecht außer pg_*, nach Namen geordnet.
  basis::Ergebnis<std::vector<std::string>> LoginRollen(const basis::Kontext& ktx);
  // Eigentümer der Tabelle tauschpartner (wie ohne Schema auflösbar): die Rolle, mit der die
  // Anwendung ihr Kernschema angelegt hat. Leer, wenn es die Tabelle nicht gibt.
  basis::Ergebnis<std::string> KernEigentuemer(const basis::Kontext& ktx);
  basis::Ergebnis<Rechteweitergabe> ErbtRechte(const basis::Kontext& ktx, std::string_view rolle,
                                               std::string_view gruppe);
  // Hat die Rolle ein Kennwort? Liest pg_authid (braucht einen Superuser); jeder Fehler
  // trägt ErrKennwortStandUnklar mit dem Text der Ursache.
  basis::Ergebnis<bool> HatKennwort(const basis::Kontext& ktx, std::string_view rolle);
  // Setzt das Kennwort als SCRAM-SHA-256-Prüfwert. Nur Kennwörter, wie KennwortErzeugen sie
  // liefert (mindestens 16 Zeichen aus A–Z und 2–7); andere werden vor jedem Senden abgelehnt.
  basis::Status KennwortSetzen(const basis::Kontext& ktx, std::string_view rolle, std::string_view kennwort);
  // Die beiden Hälften von KennwortSetzen, damit der Aufrufer den Prüfwert vor dem Setzen
  // festhalten kann: der SCRAM-SHA-256-Prüfwert (mit frischem Salz) zu einem Kennwort, wie
  // KennwortErzeugen es liefert, und das Setzen eines solchen Prüfwerts.
  basis::Ergebnis<std::string> Pruefwert(std::string_view rolle, std::string_view kennwort);
  basis::Status PruefwertSetzen(const basis::Kontext& ktx, std::string_view rolle, std::string_view pruefwert);
  // Der gespeicherte Prüfwert der Rolle; leer ohne Kennwort oder ohne Rolle. Liest pg_authid;
  // jeder Fehler trägt ErrKennwortStandUnklar.
  basis::Ergebnis<std::string> GespeicherterPruefwert(const basis::Kontext& ktx, std::string_view rolle);
  basis::Status KennwortEntfernen(const basis::Kontext& ktx, std::string_view rolle);
  basis::Ergebnis<bool> RolleVorhanden(const basis::Kontext& ktx, std::string_view rolle);
  // Nicht gelöschte Tauschpartner, nach Schlüssel geordnet.
  basis::Ergebnis<std::vector<Partner>> Tauschpartner(const basis::Kontext& ktx);

  ~Einrichter();

 private:
  explicit Einrichter(std::unique_ptr<Verbindung> v) : v_(std::move(v)) {}
  basis::Ergebnis<Resultat> abfrage(const basis::Kontext& ktx, std::string_view sql, const Parameter& p = {});
  basis::Ergebnis<Resultat> skript(const basis::Kontext& ktx, std::string_view sql);

  std::unique_ptr<Verbindung> v_;
};

// Neues Connector-Kennwort: 20 Bytes aus dem kryptografischen Zufall, Base32 (RFC 4648) ohne
// Auffüllung, 32 Zeichen. Fehler: "Zufall nicht verfügbar: …".
basis::Ergebnis<std::string> KennwortErzeugen();

// Base32 nach RFC 4648 (Alphabet A–Z, 2–7) ohne Auffüllzeichen.
std::string Base32(std::string_view bytes);

// Meldet sich mit dem Verbindungstext des Connectors an und prüft, dass er die Kerntabelle
// benutzer nicht lesen darf. Die Verbindung wird auf jedem Weg geschlossen.
basis::Status AlsConnectorGegenpruefen(const basis::Kontext& ktx, std::string_view dsn);

}  // namespace vtro::db
