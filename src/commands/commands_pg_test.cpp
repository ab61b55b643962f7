// Commands written into the real staging tables through Store, as vtro_connector.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "basis/kontext.h"
#include "commands/commands.h"
#include "commands/testhilfe.h"
#include "db/store.h"
#include "db/testhilfe.h"

namespace vtro::commands {
namespace {

using basis::Kontext;
using db::test::KundenDb;
using test::Bestaetigung;
using test::Hinweis;
using test::Kommando;

const timeutil::Zone& berlin() {
  static const timeutil::Zone z = *timeutil::Zeitzone();
  return z;
}

db::Store oeffne(const KundenDb& k) {
  auto s = db::Store::Open(Kontext::Hintergrund(), k.ConnectorDsn());
  if (!s) throw std::runtime_error(s.error().Text());
  return *s;
}

// Every written column of a row as text, NULL spelled out; wall-clock seconds also shown as
// the clock reading they encode (read by the server, independent of our conversion).
constexpr const char* kBestaetigungSpalten =
    "SELECT concat_ws('|', command_id, cloud_confirmation_id, snapshot_id, periode, stichtag, tp_key, lt_key, "
    "bewegung_key, decision, coalesce(korrektur_menge::text, 'NULL'), kommentar, bestaetigt_von, "
    "to_char(to_timestamp(bestaetigt_um_zeit) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
    "coalesce(saldo_richtung::text, 'NULL'), coalesce(source_counter_bewegungen::text, 'NULL'), "
    "coalesce(source_counter_bewegungen_kopf::text, 'NULL'), coalesce(soll_tp1_lt::text, 'NULL'), "
    "coalesce(soll_tp1_lt_multi::text, 'NULL'), coalesce(soll_tp2_lt::text, 'NULL'), "
    "coalesce(soll_tp2_lt_multi::text, 'NULL'), coalesce(soll_zeit::text, 'NULL'), "
    "coalesce(soll_saldo::text, 'NULL'), coalesce(soll_kopf_key::text, 'NULL'), "
    "coalesce(soll_tp1_key::text, 'NULL'), coalesce(soll_tp2_key::text, 'NULL'), "
    "coalesce(uebertrag_bis, 'NULL'), status) FROM vtro_ext.saldo_bestaetigung ORDER BY key";

TEST(KommandosInsStaging, JedesFeldLandetInSeinerSpalteUndDieWiederholungIstDublette) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  db::Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();
  const auto jetzt = *timeutil::ParseInstant("2026-03-29T00:30:00Z");

  const std::vector<model::Command> kommandos = {
      // A booking confirmed in summer time: 07:12:40Z is 09:12:40 on the Berlin clock.
      Kommando("cmd-best", "stage_confirmation", Bestaetigung({{"kommentar", R"("Zählung „12“ —\nok")"}})),
      // A correction in winter time, without soll and counters: 07:12:40Z is 08:12:40.
      Kommando("cmd-korr", "stage_confirmation",
               Bestaetigung({{"cloud_confirmation_id", R"("conf-2")"},
                             {"decision", R"("corrected")"},
                             {"korrektur_menge", "-12.5"},
                             {"bestaetigt_um", R"("2026-01-15T07:12:40Z")"},
                             {"soll", "null"},
                             {"source_change_counters", ""},
                             {"saldo_richtung", "-1"}})),
      // A dispute of the balance as a whole, right after the change to summer time:
      // 01:30Z on 29 March 2026 reads 03:30 (02:00 to 03:00 does not exist on that day).
      Kommando("cmd-strei", "stage_confirmation",
               Bestaetigung({{"cloud_confirmation_id", R"("conf-3")"},
                             {"decision", R"("disputed")"},
                             {"bewegung_key", "0"},
                             {"soll", R"({"tp1_lt":-5,"tp1_lt_multi":2,"tp2_lt":7,"tp2_lt_multi":3,"kopf_key":0,)"
                                      R"("tp1_key":1,"tp2_key":2,"zeit":1774000000})"},
                             {"bestaetigt_um", R"("2026-03-29T01:30:00Z")"},
                             {"uebertrag_bis", R"("2026-02-28")"}})),
      // A hint detected in the repeated hour of the change back: 00:30Z on 25 October 2026
      // reads 02:30 (still summer time).
      Kommando("cmd-hinw", "stage_hinweis", Hinweis({{"erkannt_um", R"("2026-10-25T00:30:00Z")"}})),
      // The same wall-clock reading an hour later, now in winter time.
      Kommando("cmd-hinw2", "stage_hinweis",
               Hinweis({{"cloud_hinweis_id", R"("ev-2")"},
                        {"lt_key", "4"},
                        {"detail", ""},
                        {"erkannt_um", R"("2026-10-25T01:30:00Z")"}})),
  };
  for (const auto& kom : kommandos) {
    auto a = Verarbeite(ktx, s, berlin(), jetzt, kom);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(*a, (model::Ack{kom.CommandID, "processed", "", "2026-03-29T01:30:00+01:00"}));
  }

  EXPECT_EQ(k.Spalte(kBestaetigungSpalten),
            (std::vector<std::string>{
                "cmd-best|conf-1|snap-1|2026-06|2026-06-30|2|1|4711|confirmed|NULL|Zählung „12“ —\nok|WEB:R-2|"
                "2026-07-03 09:12:40|1|10|11|12|1|0|1|1782983560|-12|900|1|2|NULL|pending",
                "cmd-korr|conf-2|snap-1|2026-06|2026-06-30|2|1|4711|corrected|-12.5|passt|WEB:R-2|"
                "2026-01-15 08:12:40|-1|0|0|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|pending",
                "cmd-strei|conf-3|snap-1|2026-06|2026-06-30|2|1|0|disputed|NULL|passt|WEB:R-2|"
                "2026-03-29 03:30:00|1|10|11|-5|2|7|3|1774000000|NULL|0|1|2|2026-02-28|pending",
            }));
  // The wall-clock seconds themselves: the reading counted as if it were UTC.
  EXPECT_EQ(k.Wert("SELECT bestaetigt_um_zeit FROM vtro_ext.saldo_bestaetigung WHERE command_id = 'cmd-best'"),
            k.Wert("SELECT extract(epoch FROM timestamp '2026-07-03 09:12:40')::bigint"));
  EXPECT_EQ(k.Spalte("SELECT concat_ws('|', command_id, cloud_hinweis_id, art, tp_key, lt_key, snapshot_id, periode, "
                     "stichtag, betrifft_email, text, detail, erkannt_um_zeit, "
                     "to_char(to_timestamp(erkannt_um_zeit) AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), status) "
                     "FROM vtro_ext.hinweis ORDER BY key"),
            (std::vector<std::string>{
                "cmd-hinw|ev-1|mail_bounce|2|0|snap-1|2026-06|2026-06-30|dispo@partner.example|"
                "Die E-Mail an dispo@partner.example kam nicht an.|550 5.1.1 user unknown|1792895400|"
                "2026-10-25 02:30:00|pending",
                "cmd-hinw2|ev-2|mail_bounce|2|4|snap-1|2026-06|2026-06-30|dispo@partner.example|"
                "Die E-Mail an dispo@partner.example kam nicht an.||1792895400|2026-10-25 02:30:00|pending",
            }));

  // Delivered again: "duplicate", and still one row each.
  for (const auto& kom : kommandos) {
    auto a = Verarbeite(ktx, s, berlin(), jetzt, kom);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Status, "duplicate") << kom.CommandID;
  }
  EXPECT_EQ(k.Wert("SELECT count(*) || '/' || count(DISTINCT command_id) FROM vtro_ext.saldo_bestaetigung"), "3/3");
  EXPECT_EQ(k.Wert("SELECT count(*) || '/' || count(DISTINCT command_id) FROM vtro_ext.hinweis"), "2/2");
}

TEST(KommandosInsStaging, DauerhafteDatenbankfehlerWerdenFailedMitKennung) {
  VTRO_BRAUCHT_PG();
  KundenDb k;
  db::Store s = oeffne(k);
  const auto ktx = Kontext::Hintergrund();
  const auto jetzt = *timeutil::ParseInstant("2026-07-03T07:20:00Z");

  // A CHECK the command's own checks do not know about, added by a newer schema.
  ASSERT_EQ(k.Super("ALTER TABLE vtro_ext.saldo_bestaetigung ADD CONSTRAINT test_periode_chk "
                    "CHECK (periode <> '2099-01')"),
            "");
  auto a = Verarbeite(ktx, s, berlin(), jetzt,
                      Kommando("c-1", "stage_confirmation", Bestaetigung({{"periode", R"("2099-01")"}})));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Status, "failed");
  EXPECT_EQ(a->Fehler,
            "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 23514, Bedingung test_periode_chk, "
            "Tabelle saldo_bestaetigung)");

  // A staging table that is missing.
  ASSERT_EQ(k.Super("DROP TABLE vtro_ext.hinweis"), "");
  a = Verarbeite(ktx, s, berlin(), jetzt, Kommando("h-1", "stage_hinweis", Hinweis()));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->Status, "failed");
  EXPECT_EQ(a->Fehler, "Datenbank lehnt die Zeile dauerhaft ab (SQLSTATE 42P01)");
  EXPECT_EQ(k.Wert("SELECT count(*) FROM vtro_ext.saldo_bestaetigung"), "0");
}

}  // namespace
}  // namespace vtro::commands
