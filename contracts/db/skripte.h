// Die SQL-Skripte, die die Einrichtung gegen die Kunden-Datenbank fährt, als Text im
// Programm. Beide sind idempotent und werden je als eine Anfrage (eine Transaktion)
// gesendet.
#pragma once

#include <string_view>

namespace vtro::contracts::db {

// vtro_ext.sql: Erweiterungsschema 1.4.0 (Rollen, Konfiguration, Zeitfunktionen, Views,
// Saldenfunktion, Staging-Tabellen, Rechte). Für einen Administrator mit Rollenrecht.
std::string_view VtroExtSql();

// vtro_hardening.sql: Rechtehärtung des Kernschemas mit Gruppenrolle vtro_app,
// Reparaturfunktion und selbsthaltendem Ereignistrigger. Für einen Superuser.
std::string_view VtroHardeningSql();

// Schemafassung, die vtro_ext.sql schreibt.
inline constexpr std::string_view kSchemaVersion = "1.4.0";

}  // namespace vtro::contracts::db
