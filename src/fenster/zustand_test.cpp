// The state page through its widgets, in a small host window, against the test cluster with
// the application's core schema: the state text, the hardening repair in its outcomes, the
// missing database name, a server that never answers, and the administrator's password, which
// must show up nowhere.
#include "fenster/zustand.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "db/testhilfe.h"
#include "einrichtung/reparatur.h"
#include "testhilfe/pg_admin.h"
#include "testhilfe/stiller_server.h"

namespace vtro::fenster {
namespace {

using namespace std::chrono_literals;
using db::test::KundenDb;
using db::test::Stand;

constexpr const char* kAdmin = "vtro_zustand_admin";
// Distinctive, so that any copy of it in a widget or box is found.
constexpr const char* kKennwort = "Zaunkoenig-41!Quarz";

QApplication& App() {
  static int argc = 1;
  static char name[] = "fenster_zustand_test";
  static char* argv[] = {name, nullptr};
  // Tests run without a display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: Qt Test's input devices die with it at exit, after their platform
  // integration is gone, and that crashes.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// The field shows each \r\n of a text as one line break.
std::string angezeigt(std::string text) {
  for (std::size_t p; (p = text.find("\r\n")) != std::string::npos;) text.replace(p, 2, "\n");
  return text;
}

void bild(QWidget* w, const std::string& name) {
  const QString ordner = QString::fromUtf8(VTRO_ZUSTAND_BILDER);
  QDir().mkpath(ordner);
  ASSERT_TRUE(w->grab().save(ordner + "/" + QString::fromStdString(name) + ".png")) << name;
}

// Every text a person could read in the widget and its children.
std::vector<QString> sichtbareTexte(QWidget* wurzel) {
  std::vector<QString> t{wurzel->windowTitle()};
  for (auto* e : wurzel->findChildren<QLineEdit*>()) {
    t.push_back(e->text());
    t.push_back(e->displayText());
  }
  for (auto* e : wurzel->findChildren<QLabel*>()) t.push_back(e->text());
  for (auto* e : wurzel->findChildren<QPlainTextEdit*>()) t.push_back(e->toPlainText());
  for (auto* e : wurzel->findChildren<QAbstractButton*>()) t.push_back(e->text());
  if (auto* box = qobject_cast<QMessageBox*>(wurzel)) {
    t.push_back(box->text());
    t.push_back(box->informativeText());
    t.push_back(box->detailedText());
  }
  return t;
}

void ohneKennwort(QWidget* wurzel, const char* wo) {
  for (const auto& text : sichtbareTexte(wurzel))
    EXPECT_FALSE(text.contains(QString::fromUtf8(kKennwort))) << wo << ": " << text.toStdString();
}

// Records the longest gap between the ticks of a 10 ms timer on the GUI thread.
struct Taktmesser {
  QTimer takt;
  QElapsedTimer uhr;
  qint64 laengste = 0;
  Taktmesser() {
    uhr.start();
    takt.setInterval(10);
    QObject::connect(&takt, &QTimer::timeout, [this] {
      laengste = std::max(laengste, uhr.restart());
    });
    takt.start();
  }
};

einrichtung::Lage lage(const std::string& datenbank, bool mitZeit = true) {
  einrichtung::Lage l;
  l.Stufe = einrichtung::StufeEingerichtet;
  l.Marke.Fassung = "1.4.0";
  if (mitZeit) l.Marke.Geaendert = *timeutil::ParseInstant("2026-11-02T14:07:00+01:00");
  l.Marke.Erledigt = std::vector<einrichtung::Schritt>(einrichtung::Schritte.begin(), einrichtung::Schritte.end());
  if (!datenbank.empty()) {
    l.Marke.Host = "127.0.0.1";
    l.Marke.Port = std::getenv("VTRO_TEST_PG_PORT") ? std::getenv("VTRO_TEST_PG_PORT") : "";
    l.Marke.Datenbank = datenbank;
  }
  return l;
}

// The page in a small window of its own, with the window's worker.
struct Fenster {
  QWidget fenster;
  std::vector<std::string> paniken;
  Arbeiter arbeiter{AufFenster(&fenster), [this](const std::string& p) { paniken.push_back(p); }};
  ZustandSeite* seite;
  std::vector<bool> beschaeftigt;  // every change the page announced

  explicit Fenster(const einrichtung::Lage& l) : seite(new ZustandSeite(l, arbeiter, {}, &fenster)) {
    auto* spalte = new QVBoxLayout(&fenster);
    spalte->addWidget(seite);
    fenster.resize(720, 620);
    fenster.setWindowTitle(QStringLiteral("Einrichtung"));
    QObject::connect(seite, &ZustandSeite::beschaeftigtGeaendert, [this](bool b) { beschaeftigt.push_back(b); });
    fenster.show();
    seite->zeigeZustand();
  }
  template <class T>
  T* teil(const char* name) {
    auto* w = seite->findChild<T*>(QLatin1String(name));
    if (!w) throw std::runtime_error(std::string("kein Widget ") + name);
    return w;
  }
  std::string text() { return teil<QPlainTextEdit>("zustandText")->toPlainText().toStdString(); }
  void eintippen(const char* feld, const QString& wert) {
    auto* e = teil<QLineEdit>(feld);
    e->clear();
    QTest::keyClicks(e, wert);
  }
  // Clicks the repair button and checks the page while the repair runs.
  void reparierenKlicken(const std::string& bildName = "") {
    QTest::mouseClick(teil<QPushButton>("knopfReparieren"), Qt::LeftButton);
    ASSERT_TRUE(seite->Beschaeftigt());
    EXPECT_TRUE(teil<QLabel>("laeuftZeile")->isVisible());
    EXPECT_FALSE(teil<QLabel>("laeuftZeile")->text().isEmpty());
    for (const char* name : {"rHost", "rPort", "rBenutzer", "rKennwort"}) EXPECT_FALSE(teil<QLineEdit>(name)->isEnabled()) << name;
    for (const char* name : {"knopfReparieren", "knopfSchliessen"})
      EXPECT_FALSE(teil<QPushButton>(name)->isEnabled()) << name;
    // The password left its field when the repair took it.
    EXPECT_TRUE(teil<QLineEdit>("rKennwort")->text().isEmpty());
    if (!bildName.empty()) bild(&fenster, bildName);
    // A second click on the disabled button starts nothing.
    QTest::mouseClick(teil<QPushButton>("knopfReparieren"), Qt::LeftButton);
  }
  bool warteBisFertig(int ms = 30000) {
    return QTest::qWaitFor([&] { return !seite->Beschaeftigt(); }, ms);
  }
};

class ZustandPg : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testpg::FehlendeUmgebung().empty()) return;
    fehler_ = testhilfe::AdminAnlegen(kAdmin, kKennwort);
  }
  static void TearDownTestSuite() {
    if (testpg::FehlendeUmgebung().empty()) testhilfe::AdminEntfernen(kAdmin);
  }
  void SetUp() override {
    App();
    VTRO_BRAUCHT_PG();
    ASSERT_EQ(fehler_, "");
  }
  static inline std::string fehler_;
};

// Records every DDL command in the database: the repair of a hardening that holds runs none.
constexpr const char* kDdlProtokoll =
    "CREATE SCHEMA zprobe; CREATE TABLE zprobe.ddl (tag text);"
    "CREATE FUNCTION zprobe.merken() RETURNS event_trigger LANGUAGE plpgsql AS "
    "$$ BEGIN INSERT INTO zprobe.ddl VALUES (tg_tag); END $$;"
    "CREATE EVENT TRIGGER zprobe_merken ON ddl_command_end EXECUTE FUNCTION zprobe.merken()";

TEST_F(ZustandPg, ReparaturJeNachStandDerHaertung) {
  const std::string okBefunde =
      "+  Härtung: der Kern ist verschlossen\n\n+  Zugriff des Veltranos: vtro_app hat Vollzugriff\n\n"
      "+  Wächter: hält die Härtung nach Updates von selbst\n\n";
  struct Fall {
    std::string name;
    std::string sql;      // the damage done before
    std::string kennwort;
    std::string anfang;   // the result text starts with this (as the field shows it)
    std::string ende;     // and ends with this
    bool ddl;             // the repair changed privileges
    std::string connectorLiest;  // afterwards: may vtro_connector read benutzer?
  };
  const std::vector<Fall> faelle = {
      {"hält", "", kKennwort, "Vorher:\n" + okBefunde + "Es ist nichts zu tun.\n", "Es ist nichts zu tun.\n", false,
       "f"},
      {"Wächter gelöscht", "DROP EVENT TRIGGER vtro_ext_haertung_halten", kKennwort,
       "Vorher:\n+  Härtung: der Kern ist verschlossen\n", "\nNachher:\n" + okBefunde + "+  Die Härtung steht wieder.\n",
       true, "f"},
      // Granted behind the guard's back, as an update of the application would.
      {"benutzer wieder an PUBLIC",
       "SET session_replication_role = replica; GRANT ALL ON benutzer TO PUBLIC; RESET session_replication_role",
       kKennwort, "Vorher:\nx  Härtung: vtro_connector darf das Kernschema lesen",
       "\nNachher:\n" + okBefunde + "+  Die Härtung steht wieder.\n", true, "f"},
      // The hardening takes from PUBLIC only; a direct grant stays and is reported.
      {"direkt an vtro_connector", "GRANT SELECT ON benutzer TO vtro_connector", kKennwort,
       "Vorher:\nx  Härtung: vtro_connector darf das Kernschema lesen",
       "x  Der Kern ist weiterhin offen. Bitte melden Sie sich bei uns.\n", true, "t"},
      {"falsches Kennwort", "GRANT SELECT ON benutzer TO vtro_connector", "kein-gueltiges-pw",
       "x  Verbindung nicht aufbaubar: Benutzer oder Kennwort falsch.",
       fmt::format("password authentication failed for user \"{}\"", kAdmin), false, "t"},
  };
  for (const auto& f : faelle) {
    SCOPED_TRACE(f.name);
    KundenDb k(Stand::Gehaertet);
    if (!f.sql.empty()) {
      ASSERT_EQ(k.Super(f.sql), "");
    }
    ASSERT_EQ(k.Super(kDdlProtokoll), "");
    Fenster w(lage(k.Name()));
    // Server and port come from the mark.
    EXPECT_EQ(w.teil<QLineEdit>("rHost")->text().toStdString(), "127.0.0.1");
    EXPECT_EQ(w.teil<QLineEdit>("rPort")->text().toStdString(), std::getenv("VTRO_TEST_PG_PORT"));
    EXPECT_EQ(w.text(), angezeigt(einrichtung::zustandTextBauen(lage(k.Name()).Marke, "\r\n")));
    if (f.name == "hält") bild(&w.fenster, "zustand");

    w.eintippen("rBenutzer", QString::fromLatin1(kAdmin));
    w.eintippen("rKennwort", QString::fromUtf8(f.kennwort.c_str()));
    EXPECT_NE(w.teil<QLineEdit>("rKennwort")->displayText().toStdString(), f.kennwort);
    w.reparierenKlicken(f.name == "hält" ? "reparatur-laeuft" : "");
    ASSERT_TRUE(w.warteBisFertig());

    const std::string text = w.text();
    EXPECT_TRUE(text.starts_with(f.anfang)) << text;
    EXPECT_TRUE(text.ends_with(f.ende)) << text;
    EXPECT_EQ(k.Wert("SELECT count(*) > 0 FROM zprobe.ddl"), f.ddl ? "t" : "f");
    EXPECT_EQ(k.Wert("SELECT has_table_privilege('vtro_connector', 'benutzer', 'SELECT')"), f.connectorLiest);
    // Usable again: all inputs and buttons, the busy line gone, exactly one action announced.
    EXPECT_TRUE(w.teil<QPushButton>("knopfReparieren")->isEnabled());
    EXPECT_TRUE(w.teil<QLineEdit>("rHost")->isEnabled());
    EXPECT_FALSE(w.teil<QLabel>("laeuftZeile")->isVisible());
    EXPECT_EQ(w.beschaeftigt, (std::vector<bool>{true, false}));
    EXPECT_TRUE(w.paniken.empty());
    // The administrator's connection is closed.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return k.Wert(fmt::format("SELECT count(*) FROM pg_stat_activity WHERE usename = '{}'", kAdmin)) == "0"; },
        5000));
    ohneKennwort(&w.fenster, f.name.c_str());
    std::string name = "ergebnis-" + f.name;
    for (auto& c : name)
      if (c == ' ') c = '-';
    bild(&w.fenster, name);
  }
}

TEST_F(ZustandPg, OhneDatenbankInDerMarkeKommtNurDerHinweis) {
  Fenster w(lage("", false));
  // Neither a database line nor a time line.
  EXPECT_EQ(w.text(), angezeigt(einrichtung::zustandTextBauen({}, "\r\n")));
  EXPECT_EQ(w.teil<QLineEdit>("rHost")->text(), QStringLiteral("localhost"));
  EXPECT_EQ(w.teil<QLineEdit>("rPort")->text(), QStringLiteral("5432"));
  w.eintippen("rKennwort", QString::fromUtf8(kKennwort));

  QString titel, text;
  bool knopfWaehrendBox = true;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(QTest::qWaitFor([] { return QApplication::activeModalWidget() != nullptr; }, 5000));
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    titel = box->windowTitle();
    text = box->text();
    knopfWaehrendBox = w.teil<QPushButton>("knopfReparieren")->isEnabled();
    bild(box, "box-datenbank-unbekannt");
    ohneKennwort(box, "Box");
    QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
  });
  QTest::mouseClick(w.teil<QPushButton>("knopfReparieren"), Qt::LeftButton);
  EXPECT_EQ(titel, QStringLiteral("Datenbank unbekannt"));
  EXPECT_EQ(text.toStdString(),
            "In der Marke dieser Installation steht kein Datenbankname.\n\nDas ist bei Installationen aus einer "
            "früheren Fassung so. Bitte\nmelden Sie sich bei uns — wir gehen es gemeinsam durch.");
  EXPECT_FALSE(knopfWaehrendBox);
  // Nothing else happened: no action, the button usable, the text unchanged.
  EXPECT_TRUE(w.beschaeftigt.empty());
  EXPECT_TRUE(w.teil<QPushButton>("knopfReparieren")->isEnabled());
  EXPECT_EQ(w.text(), angezeigt(einrichtung::zustandTextBauen({}, "\r\n")));
}

// A server that accepts and never answers: the window keeps running, the deadline ends the
// repair; closing the window ends it at once and drops its result.
TEST_F(ZustandPg, StillerServerHaeltDasFensterNichtAuf) {
  testhilfe::StillerServer still;
  Fenster w(lage("veltrano"));
  w.seite->setzeFrist(4s);
  w.eintippen("rPort", QString::number(still.port()));
  w.eintippen("rKennwort", QString::fromUtf8(kKennwort));
  const std::string vorher = w.text();
  {
    Taktmesser m;
    QElapsedTimer dauer;
    dauer.start();
    w.reparierenKlicken("reparatur-stiller-server");
    // Held for at least three seconds.
    QTest::qWait(3000);
    EXPECT_TRUE(w.seite->Beschaeftigt());
    ASSERT_TRUE(w.warteBisFertig(15000));
    const qint64 ms = dauer.elapsed();
    std::printf("GUI-Faden: längste Lücke des 10-ms-Takts %lld ms während %lld ms Warten auf den stillen Server\n",
                static_cast<long long>(m.laengste), static_cast<long long>(ms));
    EXPECT_LT(m.laengste, 500);
    EXPECT_GE(ms, 3900);
    EXPECT_LT(ms, 10000);
  }
  EXPECT_TRUE(w.text().starts_with("x  Verbindung nicht aufbaubar: Server antwortet nicht.")) << w.text();
  EXPECT_TRUE(w.teil<QPushButton>("knopfReparieren")->isEnabled());
  ohneKennwort(&w.fenster, "nach der Frist");
  bild(&w.fenster, "ergebnis-frist-abgelaufen");

  // Closing the window: the repair is cancelled at once and its result dropped.
  w.seite->zeigeZustand();
  w.eintippen("rKennwort", QString::fromUtf8(kKennwort));
  w.seite->setzeFrist(60s);
  w.reparierenKlicken();
  QTest::qWait(300);
  QElapsedTimer dauer;
  dauer.start();
  w.seite->Abbrechen();
  ASSERT_TRUE(w.warteBisFertig(5000));
  EXPECT_LT(dauer.elapsed(), 2000);
  EXPECT_EQ(w.text(), vorher);
  EXPECT_EQ(w.beschaeftigt, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
}  // namespace vtro::fenster
