// The setup wizard through its real widgets: clicks, typing and keyboard choices in the lists,
// message boxes and file dialogs answered by their buttons. A PostgreSQL cluster of its own
// with the core schema, a stub systemctl whose unit folder is bind-mounted over the system's
// (a mount namespace of this process, set up before any thread starts), a private ProgramData,
// HOME, TMPDIR and desktop. Needs root (mounts, the program's placement).
//
// Screenshots of every page and box land in the build folder (fenster_bilder/) for a person
// to look at.
#include "fenster/assistent.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "certs/testcerts.h"
#include "cmd/einrichten.h"
#include "cmd/testwelt.h"
#include "db/testhilfe.h"
#include "testhilfe/dateien.h"
#include "testhilfe/systemctl.h"
#include "einrichtung/befund.h"
#include "einrichtung/marke.h"
#include "einrichtung/sperre.h"
#include "einrichtung/texte.h"
#include "plattform/plattform.h"
#include "testcloud/testcloud.h"
#include "testhilfe/aussteller.h"
#include "zertifikat/zertifikat.h"

namespace vtro::fenster {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::test::KundenDb;
using db::test::Stand;
using basis::Status;

constexpr const char* kAdmin = "vtro_fenster_admin";
// Distinctive: must show up in no widget, box, file or server log.
constexpr const char* kKanarie = "Fe@n:s/t%e r-9Z";
// The application's role owns the core tables: the list marks it as the likely choice.
const std::string kAppRolleEintrag =
    std::string(db::test::kAppRolle) + "  (Eigentümerin der Kerntabellen — vermutlich die richtige)";

using testhilfe::Lies;
using testhilfe::Schreibe;

// The private world of this test program, built before main (and so before any thread): the
// mount namespace must hold for every thread of the process.
struct Umgebung {
  fs::path t;
  bool ok = false;
  std::string tmpVorher;  // the system's TMPDIR: the database cluster lives there
  Umgebung() {
    if (geteuid() != 0) return;
    if (const char* v = std::getenv("TMPDIR")) tmpVorher = v;
    std::string m = (fs::temp_directory_path() / "vtro-fenster-XXXXXX").string();
    if (mkdtemp(m.data()) == nullptr) return;
    t = m;
    for (const char* d : {"bin", "units", "pd", "home/Schreibtisch", "tmp"}) fs::create_directories(t / d);
    testhilfe::SystemctlStubAnlegen(t);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((t / "units").c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0 ||
        // The connector started by the full setup takes the single-instance lock: a lock folder
        // of its own keeps it from colliding with other connectors on this machine.
        mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777") != 0)
      return;
    setenv("PATH", ((t / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    setenv("ProgramData", (t / "pd").c_str(), 1);
    setenv("HOME", (t / "home").c_str(), 1);
    setenv("TMPDIR", (t / "tmp").c_str(), 1);
    setenv("XDG_DESKTOP_DIR", (t / "home/Schreibtisch").c_str(), 1);
    setenv("VTRO_CA_DATEI", (t / "home/ca.crt").c_str(), 1);
    for (const char* n : {"VTRO_DB_DSN", "VTRO_KEY_DATEI", "VTRO_CERT_DATEI", "VTRO_CLOUD_URL", "VTRO_STATE_FILE"})
      unsetenv(n);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ok = true;
  }
  ~Umgebung() {
    if (!t.empty()) fs::remove_all(t);
  }
};
Umgebung welt;

QApplication& App() {
  static int argc = 1;
  static char name[] = "fenster_assistent_test";
  static char* argv[] = {name, nullptr};
  // Never destroyed: at exit, Qt's own statics may already be gone (input devices of the
  // offscreen platform), and tearing the application down then crashes.
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `bedingung` holds or the time is up.
bool warte(const std::function<bool()>& bedingung, std::chrono::milliseconds hoechstens = 20s) {
  const auto bis = std::chrono::steady_clock::now() + hoechstens;
  while (!bedingung()) {
    if (std::chrono::steady_clock::now() > bis) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

fs::path bilder() { return fs::path(VTRO_FENSTER_BILDER); }
void bild(QWidget* w, const std::string& name) {
  fs::create_directories(bilder());
  w->grab().save(QString::fromStdString((bilder() / (name + ".png")).string()));
}

// Answers the next modal dialog with this title (a box or a file dialog) once it is up; what it
// showed is kept.
struct Dialog {
  std::string titel, text;
  bool gesehen = false;
};
std::shared_ptr<Dialog> antworte(const std::string& titel, std::function<void(QWidget*)> antwort,
                                 const std::string& bildName = "") {
  auto d = std::make_shared<Dialog>();
  auto* timer = new QTimer;
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, [timer, d, titel, antwort, bildName] {
    QWidget* m = QApplication::activeModalWidget();
    if (m == nullptr || m->windowTitle().toStdString() != titel) return;
    timer->stop();
    timer->deleteLater();
    d->gesehen = true;
    d->titel = titel;
    if (auto* box = qobject_cast<QMessageBox*>(m)) d->text = box->text().toStdString();
    if (!bildName.empty()) bild(m, bildName);
    antwort(m);
  });
  timer->start();
  return d;
}

// A dialog nobody answers would hold the test forever: after 15 s it is rejected as a failure.
void waechter() {
  static QTimer* t = nullptr;
  if (t != nullptr) return;
  t = new QTimer;
  t->setInterval(1000);
  QObject::connect(t, &QTimer::timeout, [] {
    static QWidget* gesehen = nullptr;
    static int sekunden = 0;
    QWidget* m = QApplication::activeModalWidget();
    if (m == nullptr || m != gesehen) {
      gesehen = m;
      sekunden = 0;
      return;
    }
    if (++sekunden < 15) return;
    ADD_FAILURE() << "unbeantworteter Dialog: " << m->windowTitle().toStdString();
    if (auto* dlg = qobject_cast<QDialog*>(m)) dlg->reject();
  });
  t->start();
}

std::function<void(QWidget*)> knopfDerBox(QMessageBox::StandardButton b) {
  return [b](QWidget* m) { QTest::mouseClick(qobject_cast<QMessageBox*>(m)->button(b), Qt::LeftButton); };
}
// Puts the path into the file dialog's name field and confirms with its button.
std::function<void(QWidget*)> dateiWaehlen(const std::string& pfad) {
  return [pfad](QWidget* m) {
    auto* feld = m->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(feld, nullptr);
    // Set as a whole: typed key by key, the name completer's pop-up can take the path apart.
    feld->setText(QString::fromStdString(pfad));
    auto* knoepfe = m->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_NE(knoepfe, nullptr);
    for (QAbstractButton* k : knoepfe->buttons())
      if (knoepfe->buttonRole(k) == QDialogButtonBox::AcceptRole) QTest::mouseClick(k, Qt::LeftButton);
  };
}

class Assistent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!welt.ok) return;
    App();
    waechter();
    // The cluster's server runs as "postgres", which cannot enter the private folder.
    if (welt.tmpVorher.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", welt.tmpVorher.c_str(), 1);
    cluster_ = new cmd::test::EigenerCluster();
    setenv("TMPDIR", (welt.t / "tmp").c_str(), 1);
    if (cluster_->ok)
      cluster_->ok = testpg::Ausfuehren(testpg::SuperDsn(), fmt::format("CREATE ROLE {} SUPERUSER LOGIN PASSWORD '{}'",
                                                                        kAdmin, kKanarie))
                         .empty() &&
                     testpg::Ausfuehren(testpg::SuperDsn(), "ALTER SYSTEM SET log_statement = 'all'").empty() &&
                     testpg::Ausfuehren(testpg::SuperDsn(), "SELECT pg_reload_conf()").empty();
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "braucht root (Mount-Namensraum, Programmablage)";
    ASSERT_TRUE(welt.ok) << "Testumgebung (Mount-Namensraum) nicht aufbaubar";
    ASSERT_TRUE(cluster_ && cluster_->ok) << "eigener PostgreSQL-Cluster startet nicht";
    neueWelt();
  }
  void TearDown() override {
    a_ = nullptr;
    w_.reset();
    k_.reset();
  }

  void neueWelt() {
    a_ = nullptr;
    w_.reset();
    k_.reset();
    k_ = std::make_unique<KundenDb>(Stand::Kern);
    ASSERT_EQ(k_->Super("UPDATE system SET value = '3.3.7' WHERE key = 'version'"), "");
    ASSERT_EQ(k_->Super("INSERT INTO tauschpartner (key, kurzbez, bez1, email, killed) VALUES "
                        "(1, 'EIGEN', 'Eigene Firma GmbH', 'dispo@eigen.example', 0), "
                        "(2, 'SPEDA', 'Spedition Anders KG', '', 0)"),
              "");
    ASSERT_EQ(k_->Super("DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') THEN "
                        "ALTER ROLE vtro_connector PASSWORD NULL; END IF; END $$"),
              "");
    // Emptied, not replaced: the unit folder is the source of a bind mount.
    for (const char* d : {"pd", "units", "home/Schreibtisch"})
      for (const auto& e : fs::directory_iterator(welt.t / d)) fs::remove_all(e.path());
    Schreibe(welt.t / "aufrufe", "");
  }

  fs::path vc() const { return welt.t / "pd/VtroConnector"; }
  fs::path konf() const { return vc() / "connector.conf"; }
  fs::path csr() const { return vc() / "certs/client.csr"; }
  std::vector<std::string> erledigt() const {
    auto m = einrichtung::MarkeLaden(einrichtung::MarkePfad(konf().string()));
    if (!m || !m->Erledigt) return {};
    return *m->Erledigt;
  }

  // A new window on the options `einrichten` gathers.
  fenster::Assistent& oeffnen(bool root = true) {
    auto o = cmd::EinrichtenOptionen(plattform::System(), "");
    o.Erhoeht = root;
    w_ = std::make_unique<fenster::Assistent>(o, fristen_);
    a_ = w_.get();
    a_->show();
    return *a_;
  }
  template <class T>
  T* w(const char* name) {
    T* x = a_->findChild<T*>(name);
    EXPECT_NE(x, nullptr) << name;
    return x;
  }
  std::string text(const char* name) { return w<QPlainTextEdit>(name)->toPlainText().toStdString(); }
  void klick(const char* name) {
    auto* k = w<QPushButton>(name);
    ASSERT_TRUE(k->isVisible() && k->isEnabled()) << name;
    QTest::mouseClick(k, Qt::LeftButton);
  }
  void tippe(const char* name, const std::string& wert) {
    auto* f = w<QLineEdit>(name);
    f->selectAll();
    QTest::keyClick(f, Qt::Key_Delete);
    QTest::keyClicks(f, QString::fromStdString(wert));
  }
  // Picks the entry by the keyboard: open the list, walk to it, confirm (one change only).
  void waehle(const char* name, const std::string& eintrag) {
    auto* c = w<QComboBox>(name);
    const int i = c->findText(QString::fromStdString(eintrag));
    ASSERT_GE(i, 0) << eintrag;
    QTest::keyClick(c, Qt::Key_F4);
    ASSERT_TRUE(warte([c] { return c->view()->isVisible(); }, 5s));
    QWidget* v = c->view();
    QTest::keyClick(v, Qt::Key_Home);
    for (int n = 0; n < i; ++n) QTest::keyClick(v, Qt::Key_Down);
    QTest::keyClick(v, Qt::Key_Return);
    ASSERT_EQ(c->currentIndex(), i);
  }
  bool weiterFrei() { return w<QPushButton>("knopfWeiter")->isEnabled(); }
  bool seite1Frei() { return w<QPushButton>("knopfVerbinden")->isEnabled(); }

  void zugang(const std::string& host, const std::string& port, const std::string& kennwort = kKanarie,
              const std::string& benutzer = kAdmin) {
    tippe("feldHost", host);
    tippe("feldPort", port);
    tippe("feldBenutzer", benutzer);
    tippe("feldKennwort", kennwort);
  }
  static std::string pgPort() { return std::getenv("VTRO_TEST_PG_PORT"); }

  // From page 0 to the checked database on page 1.
  void bisZurPruefung() {
    ASSERT_EQ(a_->Aktuell(), 0);
    klick("knopfWeiter");
    zugang("127.0.0.1", pgPort());
    klick("knopfVerbinden");
    ASSERT_TRUE(warte([&] { return seite1Frei(); })) << text("dbMeldung");
    ASSERT_NO_FATAL_FAILURE(waehle("wahlDatenbank", k_->Name()));
    ASSERT_TRUE(warte([&] { return seite1Frei(); })) << text("dbMeldung");
  }
  // On to the summary with the application's role and the own company.
  void bisZurZusammenfassung() {
    ASSERT_NO_FATAL_FAILURE(bisZurPruefung());
    ASSERT_TRUE(weiterFrei()) << text("dbMeldung");
    klick("knopfWeiter");
    ASSERT_NO_FATAL_FAILURE(waehle("wahlRolle", kAppRolleEintrag));
    ASSERT_NO_FATAL_FAILURE(waehle("wahlEigenfirma", "1 — EIGEN (Eigene Firma GmbH)"));
    klick("knopfWeiter");
    ASSERT_EQ(a_->Aktuell(), 3);
  }

  // No widget shows the password: texts, labels, list entries, the masked field's display.
  void kennwortNirgends() {
    std::string alles;
    for (auto* x : a_->findChildren<QPlainTextEdit*>()) alles += x->toPlainText().toStdString();
    for (auto* x : a_->findChildren<QLabel*>()) alles += x->text().toStdString();
    for (auto* x : a_->findChildren<QLineEdit*>()) alles += x->displayText().toStdString();
    for (auto* x : a_->findChildren<QComboBox*>())
      for (int i = 0; i < x->count(); ++i) alles += x->itemText(i).toStdString();
    EXPECT_EQ(alles.find(kKanarie), std::string::npos);
  }

  static cmd::test::EigenerCluster* cluster_;
  std::unique_ptr<KundenDb> k_;
  std::unique_ptr<fenster::Assistent> w_;
  fenster::Assistent* a_ = nullptr;  // the window the helpers drive
  Fristen fristen_{.datenbank = 4s, .netzWaehlen = 500ms, .netzHandshake = 500ms};
};

cmd::test::EigenerCluster* Assistent::cluster_ = nullptr;

TEST_F(Assistent, GanzeEinrichtungBisDerConnectorLaeuft) {
  // The test cloud with certificates of its own CA; the setup writes its address into the
  // configuration, and the operator's certificate comes from the same CA.
  auto satz = testcerts::ErzeugeSatz((welt.t / "home/tls").string());
  ASSERT_TRUE(satz) << satz.error().Text();
  auto cloud = testcloud::TestCloud::Starte(
      {.Tls = true, .CertDatei = satz->Server.CertDatei, .KeyDatei = satz->Server.KeyDatei,
       .ClientCADatei = satz->CA.CertDatei});
  ASSERT_TRUE(cloud) << cloud.error().Text();
  Schreibe(welt.t / "home/ca.crt", satz->CA.CertPem);
  setenv("VTRO_CLOUD_URL", (*cloud)->BasisURL().c_str(), 1);
  struct OhneCloudUrl {
    ~OhneCloudUrl() { unsetenv("VTRO_CLOUD_URL"); }
  } ohneCloudUrl;
  oeffnen();
  bild(a_, "0-voraussetzungen");
  EXPECT_TRUE(weiterFrei());
  ASSERT_TRUE(warte([&] { return text("rechnerListe").find("wird geprüft") == std::string::npos; }));
  EXPECT_NE(text("rechnerListe").find("+  Administratorrechte: vorhanden"), std::string::npos);
  EXPECT_NE(text("rechnerListe").find("Cloud-Adresse: "), std::string::npos) << text("rechnerListe");

  // Page 1: "Weiter" before any choice answers with the box.
  klick("knopfWeiter");
  ASSERT_EQ(a_->Aktuell(), 1);
  w<QPushButton>("knopfWeiter")->setEnabled(true);
  auto box = antworte("Noch nichts gewählt", knopfDerBox(QMessageBox::Ok), "box-noch-nichts-gewaehlt");
  klick("knopfWeiter");
  EXPECT_EQ(box->titel, "Noch nichts gewählt");
  EXPECT_EQ(a_->Aktuell(), 1);

  zugang("127.0.0.1", pgPort());
  EXPECT_EQ(w<QLineEdit>("feldKennwort")->echoMode(), QLineEdit::Password);
  // Two quick clicks start one connection: the button is disabled at once.
  QTest::mouseClick(w<QPushButton>("knopfVerbinden"), Qt::LeftButton);
  EXPECT_FALSE(seite1Frei());
  QTest::mouseClick(w<QPushButton>("knopfVerbinden"), Qt::LeftButton);
  ASSERT_TRUE(warte([&] { return seite1Frei(); }));
  EXPECT_EQ(w<QComboBox>("wahlDatenbank")->currentIndex(), -1);
  EXPECT_NE(text("dbMeldung").find("+  Verbunden. "), std::string::npos) << text("dbMeldung");
  bild(a_, "1-verbunden");
  ASSERT_NO_FATAL_FAILURE(waehle("wahlDatenbank", k_->Name()));
  ASSERT_TRUE(warte([&] { return seite1Frei(); }));
  EXPECT_TRUE(weiterFrei()) << text("dbMeldung");
  EXPECT_NE(text("dbMeldung").find("Connector für diese Datenbank"), std::string::npos) << text("dbMeldung");
  bild(a_, "1-geprueft");

  // Page 2: nothing preselected; "Weiter" without a company answers with the box.
  klick("knopfWeiter");
  ASSERT_EQ(a_->Aktuell(), 2);
  auto* rolle = w<QComboBox>("wahlRolle");
  EXPECT_EQ(rolle->currentIndex(), -1);
  EXPECT_EQ(rolle->itemText(0).toStdString(), einrichtung::RolleSuperuser);
  EXPECT_EQ(rolle->findText("vtro_connector"), -1);
  EXPECT_EQ(w<QComboBox>("wahlEigenfirma")->currentIndex(), -1);
  ASSERT_NO_FATAL_FAILURE(waehle("wahlRolle", kAppRolleEintrag));
  box = antworte("Eigenfirma fehlt", knopfDerBox(QMessageBox::Ok), "box-eigenfirma-fehlt");
  klick("knopfWeiter");
  EXPECT_EQ(box->titel, "Eigenfirma fehlt");
  ASSERT_NO_FATAL_FAILURE(waehle("wahlEigenfirma", "2 — SPEDA (Spedition Anders KG)"));
  EXPECT_EQ(w<QLabel>("eigenfirmaInfo")->text().toStdString().substr(0, 3), "!  ");
  ASSERT_NO_FATAL_FAILURE(waehle("wahlEigenfirma", "1 — EIGEN (Eigene Firma GmbH)"));
  EXPECT_EQ(w<QLabel>("eigenfirmaInfo")->text().toStdString(), "Antwortadresse: dispo@eigen.example");
  bild(a_, "2-rolle-eigenfirma");
  klick("knopfWeiter");
  ASSERT_EQ(a_->Aktuell(), 3);
  EXPECT_NE(text("zusammenfassung").find("Eigenfirma        EIGEN (Eigene Firma GmbH)\n"), std::string::npos)
      << text("zusammenfassung");
  EXPECT_NE(text("zusammenfassung").find(std::string("Rolle der Anwendung  ") + db::test::kAppRolle + "\n"),
            std::string::npos);
  bild(a_, "3-zusammenfassung");

  // Page 4: the run, line by line, to the end.
  klick("knopfEinrichten");
  ASSERT_EQ(a_->Aktuell(), 4);
  EXPECT_FALSE(w<QPushButton>("knopfZurueck")->isEnabled());
  ASSERT_TRUE(warte([&] { return w<QPushButton>("knopfWeiterZum")->isEnabled(); }, 90s)) << text("bericht");
  EXPECT_EQ(w<QLabel>("balkenText")->text().toStdString(), "Fertig — es fehlt nur noch das Zertifikat.");
  EXPECT_EQ(w<QLabel>("kopfzeile")->text().toStdString(), "Einrichtung abgeschlossen");
  EXPECT_EQ(w<QProgressBar>("balken")->value(), 8);
  const std::string bericht = text("bericht");
  for (int n = 1; n <= 8; ++n) EXPECT_NE(bericht.find(fmt::format("[{}/8] ", n)), std::string::npos) << bericht;
  EXPECT_LT(bericht.find("[1/8]"), bericht.find("[8/8]"));
  EXPECT_TRUE(w<QPushButton>("knopfAntragF")->isVisible());
  EXPECT_EQ(erledigt().size(), 8u) << bericht;
  EXPECT_TRUE(w<QLineEdit>("feldKennwort")->text().isEmpty()) << "nach dem Start bleibt das Kennwort nicht im Feld";
  bild(a_, "4-fertig");
  kennwortNirgends();

  // Page 5: the desktop copy, the fingerprint; saving the request through the dialog.
  klick("knopfWeiterZum");
  ASSERT_EQ(a_->Aktuell(), 5);
  auto abdruck = zertifikat::AntragAbdruck(csr().string());
  ASSERT_TRUE(abdruck) << abdruck.error().Text();
  const std::string feld = text("abdruckFeld");
  EXPECT_NE(feld.find("Antrag:  " + (welt.t / "home/Schreibtisch/client.csr").string() + "\n"), std::string::npos)
      << feld;
  EXPECT_NE(feld.find("    " + einrichtung::AbdruckGruppieren(*abdruck) + "\n"), std::string::npos) << feld;
  bild(a_, "5-zertifikat");
  const fs::path gespeichert = welt.t / "home/antrag-kopie.csr";
  auto dlg = antworte("Antrag speichern", dateiWaehlen(gespeichert.string()), "dialog-antrag-speichern");
  auto info = antworte("Antrag gespeichert", knopfDerBox(QMessageBox::Ok), "box-antrag-gespeichert");
  klick("knopfAntrag5");
  // The request is read on the worker; meanwhile the page says so and its buttons wait.
  EXPECT_EQ(w<QLabel>("zertStatus")->text().toStdString(), "Der Antrag wird gelesen …");
  EXPECT_FALSE(w<QPushButton>("knopfZertifikat")->isEnabled());
  ASSERT_TRUE(warte([&] { return info->gesehen; }));
  EXPECT_EQ(dlg->titel, "Antrag speichern");
  EXPECT_EQ(info->titel, "Antrag gespeichert");
  EXPECT_EQ(Lies(gespeichert), Lies(csr()));

  // The certificate from the test CA, picked in the dialog; the service is started.
  auto zert = testhilfe::Ausstellen(satz->CA, Lies(csr()));
  ASSERT_TRUE(zert) << zert.error().Text();
  Schreibe(welt.t / "home/client.crt", *zert);
  auto wahl = antworte("Zertifikat wählen", dateiWaehlen((welt.t / "home/client.crt").string()), "dialog-zertifikat");
  auto frage = antworte("Dienst starten?", knopfDerBox(QMessageBox::Yes), "box-dienst-starten");
  klick("knopfZertifikat");
  ASSERT_TRUE(warte([&] { return frage->gesehen; }));
  EXPECT_EQ(wahl->titel, "Zertifikat wählen");
  EXPECT_EQ(frage->titel, "Dienst starten?");
  ASSERT_TRUE(warte([&] { return a_->Aktuell() == 7; })) << text("abdruckFeld");
  EXPECT_EQ(text("fertigText").rfind("Fertig — der Connector läuft.\n", 0), 0u) << text("fertigText");
  EXPECT_NE(Lies(welt.t / "aufrufe").find("start vtro-connector.service"), std::string::npos);
  bild(a_, "7-fertig");
  EXPECT_TRUE(a_->Fehler() == std::nullopt);

  // The application's connector role cannot read the users' table.
  std::string dsn;
  {
    std::istringstream s(Lies(konf()));
    for (std::string z; std::getline(s, z);)
      if (z.starts_with("VTRO_DB_DSN=")) dsn = z.substr(12);
  }
  ASSERT_NE(dsn, "");
  EXPECT_NE(testpg::Ausfuehren(dsn, "SELECT * FROM benutzer").find("permission denied"), std::string::npos);

  // The connector with nothing but the written configuration (and the CA of the test cloud,
  // which in the field ships with the program) delivers an upload to the cloud.
  {
    const fs::path err = welt.t / "home/run-err.txt";
    cmd::test::Prozess lauf({{"ProgramData", (welt.t / "pd").string()},
                             {"PATH", "/usr/bin:/bin"},
                             {"VTRO_CA_DATEI", (welt.t / "home/ca.crt").string()}},
                            {"run", "--vordergrund"}, err.string());
    ASSERT_GT(lauf.pid, 0);
    EXPECT_TRUE(warte([&] { return !(*cloud)->Uploads().empty(); }))
        << Lies(err) << Lies(vc() / "logs/connector.log");
    EXPECT_EQ(lauf.beende(SIGTERM), 0) << Lies(err);
    for (const auto& a : (*cloud)->Anfragen()) {
      if (a.Pfad == "/v1/salden") {
        EXPECT_EQ(a.ClientCN, "mandant-4711");
      }
    }
  }

  // A new window opens on the state page.
  w_.reset();
  oeffnen();
  EXPECT_EQ(a_->Aktuell(), 6);
  bild(a_, "6-diese-installation");
  klick("knopfSchliessen");
  EXPECT_TRUE(warte([&] { return !a_->isVisible(); }, 5s)) << "„Schliessen“ der Zustandsseite schliesst das Fenster";

  // The password is nowhere: files of the installation, the server log (every statement).
  for (const auto& e : fs::recursive_directory_iterator(welt.t)) {
    // The placed program is a copy of this test program, which carries the password as a constant.
    if (e.is_regular_file() && e.path() != vc() / "bin/vtro-connector") {
      EXPECT_EQ(Lies(e.path()).find(kKanarie), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(Lies(cluster_->serverLog()).find(kKanarie), std::string::npos);
}

// The longest pause of the window's thread while `halten` runs: a 10 ms timer on that thread.
std::chrono::milliseconds groessteLuecke(const std::function<void()>& halten) {
  QElapsedTimer uhr;
  qint64 letzte = 0, groesste = 0;
  QTimer t;
  t.setInterval(10);
  QObject::connect(&t, &QTimer::timeout, [&] {
    const qint64 jetzt = uhr.elapsed();
    groesste = std::max(groesste, jetzt - letzte);
    letzte = jetzt;
  });
  uhr.start();
  t.start();
  halten();
  t.stop();
  return std::chrono::milliseconds(groesste);
}

// A TCP listener that takes connections into its backlog and never answers.
struct StummerServer {
  int fd = -1;
  int port = 0;
  StummerServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), l) == 0 && listen(fd, 8) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
      port = ntohs(a.sin_port);
  }
  ~StummerServer() { ::close(fd); }
};

// A port on which nothing listens.
int freierPort() {
  StummerServer s;
  return s.port;
}

// Every database of the cluster but the maintenance one refuses connections (or accepts them
// again): the server then offers nothing to choose.
void zulassen(bool ja) {
  for (const auto& n : testpg::Spalte(testpg::SuperDsn(), "SELECT datname FROM pg_database WHERE NOT datistemplate "
                                                          "AND datname <> 'postgres'"))
    ASSERT_EQ(testpg::Ausfuehren(testpg::SuperDsn(),
                                 fmt::format("ALTER DATABASE \"{}\" ALLOW_CONNECTIONS {}", n, ja ? "true" : "false")),
              "");
}

TEST_F(Assistent, FehlerseitenDerDatenbankwahl) {
  StummerServer stumm;
  ASSERT_NE(stumm.port, 0);
  const int zu = freierPort();
  struct Fall {
    const char* name;
    std::function<void()> vorher;  // changes to the world before connecting
    std::function<void()> nachher;  // and their undoing
    std::string host, port, kennwort;
    bool waehlen;                   // pick the database after connecting
    std::string anfang;             // the result field starts with this
    std::string enthaelt;           // … and contains this
  };
  const std::vector<Fall> faelle = {
      {"falsches Kennwort", {}, {}, "127.0.0.1", pgPort(), "kein-gueltiges-pw", false,
       "x  Verbindung nicht aufbaubar: Benutzer oder Kennwort falsch.", "Meldung des Servers: "},
      {"Server lehnt ab", {}, {}, "127.0.0.1", std::to_string(zu), kKanarie, false,
       "x  Verbindung nicht aufbaubar: Server nicht erreichbar.", "Meldung des Servers: "},
      {"Server schweigt", {}, {}, "127.0.0.1", std::to_string(stumm.port), kKanarie, false,
       "x  Verbindung nicht aufbaubar: Server antwortet nicht.", "Zeitlimit überschritten"},
      {"Fassung zu alt", [&] { ASSERT_EQ(k_->Super("UPDATE system SET value = '3.3.6' WHERE key = 'version'"), ""); },
       {}, "127.0.0.1", pgPort(), kKanarie, true, "x  ", "3.3.6"},
      {"fremder Connector",
       [&] {
         ASSERT_EQ(k_->Super("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') "
                             "THEN CREATE ROLE vtro_connector LOGIN; END IF; END $$"),
                   "");
         ASSERT_EQ(k_->Super("ALTER ROLE vtro_connector PASSWORD 'von-anderswo'"), "");
       },
       {}, "127.0.0.1", pgPort(), kKanarie, true, "", "x  Connector für diese Datenbank: "},
      {"keine Datenbank", [&] { zulassen(false); }, [&] { zulassen(true); }, "127.0.0.1", pgPort(), kKanarie, false,
       "x  Auf diesem Server liegt keine Datenbank ausser den Vorlagen.\n\n",
       "Im Veltrano zuerst „Datenbank → neue Datenbank erstellen\" ausführen."},
  };
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    neueWelt();
    if (f.vorher) f.vorher();
    struct Zurueck {
      const std::function<void()>& f;
      ~Zurueck() {
        if (f) f();
      }
    } zurueck{f.nachher};
    oeffnen();
    klick("knopfWeiter");
    zugang(f.host, f.port, f.kennwort);
    std::chrono::milliseconds luecke{};
    const auto beginn = std::chrono::steady_clock::now();
    klick("knopfVerbinden");
    EXPECT_FALSE(seite1Frei()) << "während der Verbindung ist die Seite gesperrt";
    EXPECT_NE(text("dbMeldung").find("wird aufgebaut"), std::string::npos);
    luecke = groessteLuecke([&] { ASSERT_TRUE(warte([&] { return seite1Frei(); })); });
    if (f.waehlen) {
      ASSERT_NO_FATAL_FAILURE(waehle("wahlDatenbank", k_->Name()));
      ASSERT_TRUE(warte([&] { return seite1Frei(); }));
    }
    const std::string meldung = text("dbMeldung");
    EXPECT_EQ(meldung.rfind(f.anfang, 0), 0u) << meldung;
    EXPECT_NE(meldung.find(f.enthaelt), std::string::npos) << meldung;
    EXPECT_FALSE(weiterFrei());
    EXPECT_TRUE(w<QLineEdit>("feldHost")->isEnabled()) << "die Seite bleibt benutzbar";
    if (std::string(f.name) == "Server schweigt") {
      const auto gehalten = std::chrono::steady_clock::now() - beginn;
      fmt::print("Fenster-Faden, längste Pause bei schweigendem Server ({} ms gehalten): {} ms\n",
                 std::chrono::duration_cast<std::chrono::milliseconds>(gehalten).count(), luecke.count());
      EXPECT_GE(gehalten, 3s);
      EXPECT_LT(luecke, 500ms);
      bild(a_, "1-server-schweigt");
    }
    kennwortNirgends();
  }
}

// A run that fails. The lock stop: another connector's password appears after the checks;
// the run stops before writing anything. A failure later in the run (the program cannot be
// placed) goes through `Zeigen`, which returns the run's error after "Schliessen".
TEST_F(Assistent, FehlgeschlageneLaeufe) {
  {
    SCOPED_TRACE("Sperre");
    oeffnen();
    ASSERT_NO_FATAL_FAILURE(bisZurZusammenfassung());
    ASSERT_EQ(k_->Super("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vtro_connector') "
                        "THEN CREATE ROLE vtro_connector LOGIN; END IF; END $$"),
              "");
    ASSERT_EQ(k_->Super("ALTER ROLE vtro_connector PASSWORD 'von-anderswo'"), "");
    klick("knopfEinrichten");
    ASSERT_TRUE(warte([&] { return w<QPushButton>("knopfWeiterZum")->isEnabled(); }, 30s));
    EXPECT_EQ(w<QLabel>("balkenText")->text().toStdString(), "Die Einrichtung wurde angehalten — nichts verändert.");
    EXPECT_EQ(w<QLabel>("kopfzeile")->text().toStdString(), "Einrichtung angehalten");
    EXPECT_EQ(w<QPushButton>("knopfWeiterZum")->text().toStdString(), "Schliessen");
    EXPECT_NE(text("bericht").find("Angehalten, bevor etwas geschrieben wurde:\n\n"), std::string::npos)
        << text("bericht");
    EXPECT_TRUE(erledigt().empty());
    ASSERT_TRUE(a_->Fehler().has_value());
    EXPECT_TRUE(einrichtung::Angehalten(*a_->Fehler()));
    bild(a_, "4-angehalten");
  }
  {
    // The application's role without INHERIT: the hardening step stops with the remedy.
    SCOPED_TRACE("NOINHERIT");
    neueWelt();
    ASSERT_EQ(k_->Super(fmt::format("ALTER ROLE {} NOINHERIT", db::test::kAppRolle)), "");
    struct Erben {
      KundenDb* k;
      ~Erben() { k->Super(fmt::format("ALTER ROLE {} INHERIT", db::test::kAppRolle)); }
    } erben{k_.get()};
    oeffnen();
    ASSERT_NO_FATAL_FAILURE(bisZurZusammenfassung());
    klick("knopfEinrichten");
    ASSERT_TRUE(warte([&] { return w<QPushButton>("knopfWeiterZum")->isEnabled(); }, 30s));
    EXPECT_EQ(w<QLabel>("balkenText")->text().toStdString(), "Die Einrichtung wurde abgebrochen.");
    EXPECT_EQ(w<QLabel>("kopfzeile")->text().toStdString(), "Einrichtung abgebrochen");
    EXPECT_EQ(w<QPushButton>("knopfWeiterZum")->text().toStdString(), "Schliessen");
    const std::string bericht = text("bericht");
    EXPECT_NE(bericht.find("[2/8] x "), std::string::npos) << bericht;
    EXPECT_NE(bericht.find(fmt::format("{0} ist Mitglied von vtro_app, erbt die Rechte aber nicht — die Rolle wurde "
                                       "mit NOINHERIT angelegt und müsste SET ROLE aufrufen. Das Veltrano tut das "
                                       "nicht.\nBehebbar mit:  ALTER ROLE {0} INHERIT;\nDanach diesen Lauf "
                                       "wiederholen.",
                                       db::test::kAppRolle)),
              std::string::npos)
        << bericht;
    EXPECT_EQ(erledigt(), std::vector<std::string>{"schema"});
    ASSERT_TRUE(a_->Fehler().has_value());
    bild(a_, "4-noinherit");
  }
  {
    SCOPED_TRACE("Abbruch über Zeigen");
    neueWelt();
    // The program's folder is taken by a file: the placement fails.
    fs::create_directories(vc());
    Schreibe(vc() / "bin", "kein Ordner\n");
    bool gesehen = false;
    std::string balkenText, bericht, knopf;
    const auto fuehren = [&] {
      for (QWidget* t : QApplication::topLevelWidgets())
        if (auto* f = qobject_cast<fenster::Assistent*>(t); f && f->isVisible()) a_ = f;
      ASSERT_NE(a_, nullptr);
      ASSERT_NO_FATAL_FAILURE(bisZurZusammenfassung());
      klick("knopfEinrichten");
      ASSERT_TRUE(warte([&] { return w<QPushButton>("knopfWeiterZum")->isEnabled(); }, 60s));
      gesehen = true;
      balkenText = w<QLabel>("balkenText")->text().toStdString();
      bericht = text("bericht");
      knopf = w<QPushButton>("knopfWeiterZum")->text().toStdString();
      bild(a_, "4-abgebrochen");
      klick("knopfWeiterZum");
    };
    QTimer::singleShot(0, [&] {
      fuehren();
      // After a failed step above the window is closed all the same, so the test ends.
      if (a_ != nullptr && a_->isVisible()) a_->close();
    });
    auto o = cmd::EinrichtenOptionen(plattform::System(), "");
    Status s = Zeigen(o, basis::Kontext::Hintergrund());
    a_ = nullptr;
    ASSERT_TRUE(gesehen);
    EXPECT_EQ(balkenText, "Die Einrichtung wurde abgebrochen.");
    EXPECT_EQ(knopf, "Schliessen");
    EXPECT_NE(bericht.find("[5/8] x "), std::string::npos) << bericht;
    EXPECT_NE(bericht.find("Was bis hierher getan wurde, ist festgehalten."), std::string::npos) << bericht;
    ASSERT_FALSE(s);
    EXPECT_NE(bericht.find("Abgebrochen: " + s.error().Text()), std::string::npos) << bericht;
    EXPECT_EQ(erledigt(), (std::vector<std::string>{"schema", "haertung", "kennwort", "eigenfirma"}));
  }
}

// The certificate page of an installation whose run is complete: certificates that are
// refused keep the page; an unreadable request is shown instead of an empty field.
TEST_F(Assistent, ZertifikatWirdAbgelehnt) {
  fs::create_directories(vc() / "certs");
  einrichtung::Marke m;
  m.Erledigt = std::vector<std::string>(einrichtung::Schritte.begin(), einrichtung::Schritte.end());
  ASSERT_TRUE(m.Schreiben(einrichtung::MarkePfad(konf().string())));
  auto antrag = zertifikat::CSRErzeugen((vc() / "certs/client.key").string(), (vc() / "certs/client.crt").string(), false);
  ASSERT_TRUE(antrag) << antrag.error().Text();
  Schreibe(csr(), antrag->CsrPem);

  auto ca = testcerts::Erzeuge({.CN = "Test-Betreiber CA", .CA = true});
  auto fremdeCa = testcerts::Erzeuge({.CN = "Fremde CA", .CA = true});
  ASSERT_TRUE(ca && fremdeCa);
  Schreibe(welt.t / "home/ca.crt", ca->CertPem);
  const fs::path anderer = welt.t / "home/anderer";
  fs::create_directories(anderer);
  auto andererAntrag =
      zertifikat::CSRErzeugen((anderer / "k.key").string(), (anderer / "k.crt").string(), false);
  ASSERT_TRUE(andererAntrag);
  auto andererSchluessel = testhilfe::Ausstellen(*ca, andererAntrag->CsrPem);
  auto fremd = testhilfe::Ausstellen(*fremdeCa, antrag->CsrPem);
  auto nurServer = testhilfe::Ausstellen(*ca, antrag->CsrPem, {.EKU = {"serverAuth"}});
  auto ohneEku = testhilfe::Ausstellen(*ca, antrag->CsrPem, {.EKU = {}});
  ASSERT_TRUE(andererSchluessel && fremd && nurServer && ohneEku);

  struct Fall {
    const char* name;
    std::string inhalt;
    std::string meldung;  // the box's text
  };
  const std::vector<Fall> faelle = {
      {"kein-PEM", "das ist kein Zertifikat\n", "die Zertifikatsdatei enthält kein PEM-Zertifikat"},
      {"anderer-Schluessel", *andererSchluessel,
       "das Zertifikat gehört nicht zum hier abgelegten Schlüssel — wurde der richtige CSR signiert?"},
      {"andere-CA", *fremd,
       "Zertifikat passt nicht zur CA-Datei: das Zertifikat wurde von keiner CA der CA-Datei ausgestellt "
       "(Aussteller: CN=Fremde CA,O=vtro Testumgebung)"},
      // Without clientAuth: issued for servers only, or with no extended key usage at all.
      {"nur-serverAuth", *nurServer,
       "Zertifikat passt nicht zur CA-Datei: das Zertifikat ist nicht für die TLS-Client-Anmeldung ausgestellt"},
      {"ohne-EKU", *ohneEku,
       "Zertifikat passt nicht zur CA-Datei: das Zertifikat ist nicht für die TLS-Client-Anmeldung ausgestellt "
       "(erweiterte Schlüsselverwendung clientAuth fehlt)"},
  };
  oeffnen();
  ASSERT_EQ(a_->Aktuell(), 5);
  EXPECT_NE(text("abdruckFeld").find("Schlüssel-Abdruck:"), std::string::npos) << text("abdruckFeld");
  // A cancelled dialog changes nothing.
  auto abgebrochen = antworte("Zertifikat wählen", [](QWidget* d) { qobject_cast<QDialog*>(d)->reject(); });
  klick("knopfZertifikat");
  EXPECT_TRUE(abgebrochen->gesehen);
  EXPECT_EQ(a_->Aktuell(), 5);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  for (const auto& [name, inhalt, meldung] : faelle) {
    SCOPED_TRACE(name);
    const fs::path datei = welt.t / "home" / (std::string(name) + ".crt");
    Schreibe(datei, inhalt);
    antworte("Zertifikat wählen", dateiWaehlen(datei.string()));
    auto box = antworte("Das Zertifikat wurde nicht angenommen", knopfDerBox(QMessageBox::Ok),
                       std::string("box-zertifikat-") + name);
    klick("knopfZertifikat");
    // The check runs on the worker: the page says so and waits.
    EXPECT_EQ(w<QLabel>("zertStatus")->text().toStdString(), "Das Zertifikat wird geprüft und eingelegt …");
    EXPECT_FALSE(w<QPushButton>("knopfZertifikat")->isEnabled());
    EXPECT_FALSE(w<QPushButton>("knopfAntrag5")->isEnabled());
    EXPECT_FALSE(w<QPushButton>("knopfSpaeter")->isEnabled());
    bild(a_, "5-zertifikat-wird-geprueft");
    ASSERT_TRUE(warte([&] { return box->gesehen; }));
    EXPECT_EQ(box->titel, "Das Zertifikat wurde nicht angenommen");
    EXPECT_EQ(box->text, meldung);
    EXPECT_EQ(a_->Aktuell(), 5);
    EXPECT_TRUE(w<QPushButton>("knopfZertifikat")->isEnabled()) << "die Seite bleibt benutzbar";
    EXPECT_FALSE(fs::exists(vc() / "certs/client.crt"));
  }

  // A request that cannot be read: its error on the page.
  Schreibe(csr(), "kaputt");
  oeffnen();
  ASSERT_EQ(a_->Aktuell(), 5);
  EXPECT_EQ(text("abdruckFeld").rfind("x  Der Zertifikatsantrag ist nicht lesbar:\n\n", 0), 0u) << text("abdruckFeld");
  bild(a_, "5-antrag-nicht-lesbar");
}

// Closing mid-run: the schema step waits for a table lock of the application; the window asks,
// the run stops after that step, the window closes; a second window continues.
TEST_F(Assistent, SchliessenWaehrendDesLaufs) {
  oeffnen();
  ASSERT_NO_FATAL_FAILURE(bisZurZusammenfassung());
  PGconn* halter = PQconnectdb(k_->SuperDsn().c_str());
  ASSERT_EQ(PQstatus(halter), CONNECTION_OK);
  PQclear(PQexec(halter, "BEGIN; LOCK TABLE tauschpartner IN ACCESS EXCLUSIVE MODE"));
  klick("knopfEinrichten");
  const auto luecke = groessteLuecke([&] { warte([] { return false; }, 3s); });
  fmt::print("Fenster-Faden, längste Pause während der gesperrte Schritt wartet (3 s): {} ms\n", luecke.count());
  EXPECT_LT(luecke, 500ms);
  EXPECT_EQ(text("bericht").find("[1/8]"), std::string::npos) << "der Schritt muss warten";

  auto frage = antworte("Einrichtung anhalten?", knopfDerBox(QMessageBox::Yes), "box-einrichtung-anhalten");
  a_->close();
  EXPECT_EQ(frage->titel, "Einrichtung anhalten?");
  EXPECT_TRUE(a_->isVisible()) << "das Fenster wartet auf das Ende des Schritts";
  PQclear(PQexec(halter, "COMMIT"));
  PQfinish(halter);
  ASSERT_TRUE(warte([&] { return !a_->isVisible(); }, 30s)) << text("bericht");
  EXPECT_FALSE(a_->Beschaeftigt());
  EXPECT_EQ(erledigt(), std::vector<std::string>{"schema"});

  // A second window: the summary notes the earlier run, the run completes.
  oeffnen();
  ASSERT_NO_FATAL_FAILURE(bisZurZusammenfassung());
  EXPECT_NE(text("zusammenfassung").find("Ein früherer Lauf ist nicht fertig geworden."), std::string::npos);
  klick("knopfEinrichten");
  ASSERT_TRUE(warte([&] { return w<QPushButton>("knopfWeiterZum")->isEnabled(); }, 60s));
  EXPECT_NE(text("bericht").find("[1/8] ! "), std::string::npos) << text("bericht");
  EXPECT_EQ(erledigt().size(), 8u);
}

// Without root page 0 says so and "Weiter" stays disabled.
TEST_F(Assistent, OhneRootGehtEsNichtWeiter) {
  oeffnen(false);
  EXPECT_FALSE(weiterFrei());
  EXPECT_NE(text("rechnerListe").find("x  Administratorrechte: "), std::string::npos) << text("rechnerListe");
  bild(a_, "0-ohne-root");
}

// No display reachable: the command ends with the InitApp error and the instructions, never
// with Qt's abort or an invisible window.
TEST_F(Assistent, OhneDisplayInitAppFehler) {
  const fs::path err = welt.t / "home/stderr";
  const std::string befehl =
      fmt::format("env -i PATH=/usr/bin:/bin ProgramData='{}' HOME='{}' DISPLAY=:97 '{}' einrichten 2>'{}' >/dev/null",
                  (welt.t / "pd").string(), (welt.t / "home").string(), VTRO_CONNECTOR_BIN, err.string());
  const int st = std::system(befehl.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  const std::string aus = Lies(err);
  EXPECT_EQ(aus.rfind("Fehler: InitApp: ", 0), 0u) << aus;
  EXPECT_NE(aus.find("sudo -E vtro-connector einrichten"), std::string::npos) << aus;
  EXPECT_FALSE(fs::exists(vc() / "einrichtung.json"));
}

// Page 6 of an installation that is set up: closing while the repair waits on a silent server
// cancels it; the window closes once the worker has ended.
TEST_F(Assistent, ZustandsseiteSchliessenWaehrendDerReparatur) {
  StummerServer stumm;
  ASSERT_NE(stumm.port, 0);
  fs::create_directories(vc() / "certs");
  einrichtung::Marke m;
  m.Erledigt = std::vector<std::string>(einrichtung::Schritte.begin(), einrichtung::Schritte.end());
  m.Host = "127.0.0.1";
  m.Port = std::to_string(stumm.port);
  m.Datenbank = k_->Name();
  ASSERT_TRUE(m.Schreiben(einrichtung::MarkePfad(konf().string())));
  Schreibe(vc() / "certs/client.crt", "vorhanden\n");
  oeffnen();
  ASSERT_EQ(a_->Aktuell(), 6);
  EXPECT_EQ(w<QLineEdit>("rPort")->text().toStdString(), m.Port);
  tippe("rKennwort", kKanarie);
  klick("knopfReparieren");
  ASSERT_TRUE(a_->Beschaeftigt());
  const auto luecke = groessteLuecke([&] { warte([] { return false; }, 3s); });
  fmt::print("Fenster-Faden, längste Pause während die Reparatur am schweigenden Server hängt (3 s): {} ms\n",
             luecke.count());
  EXPECT_LT(luecke, 500ms);
  bild(a_, "6-reparatur-laeuft");
  kennwortNirgends();
  const auto beginn = std::chrono::steady_clock::now();
  a_->close();
  ASSERT_TRUE(warte([&] { return !a_->isVisible(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, 5s) << "abgebrochen, nicht bis zur Frist gewartet";
  EXPECT_FALSE(a_->Beschaeftigt());
}

// An exception in a handler: the box, the panic error, the window closes. A stop request
// (SIGINT, SIGTERM) closes the window like its title bar.
TEST_F(Assistent, PanikUndStopSignal) {
  auto o = cmd::EinrichtenOptionen(plattform::System(), "");
  o.ZertifikatEinlegen = [](const std::string&) -> Status { throw std::runtime_error("kaputt im Einlegen"); };
  fs::create_directories(vc() / "certs");
  einrichtung::Marke m;
  m.Erledigt = std::vector<std::string>(einrichtung::Schritte.begin(), einrichtung::Schritte.end());
  ASSERT_TRUE(m.Schreiben(einrichtung::MarkePfad(konf().string())));
  Schreibe(welt.t / "home/egal.crt", "egal\n");
  std::shared_ptr<Dialog> box;
  QTimer::singleShot(0, [&] {
    for (QWidget* t : QApplication::topLevelWidgets())
      if (auto* f = qobject_cast<fenster::Assistent*>(t); f && f->isVisible()) a_ = f;
    if (a_ == nullptr) return;
    antworte("Zertifikat wählen", dateiWaehlen((welt.t / "home/egal.crt").string()));
    box = antworte("Veltrano Orvena — unerwarteter Fehler", knopfDerBox(QMessageBox::Ok), "box-panik");
    klick("knopfZertifikat");
  });
  Status s = Zeigen(o, basis::Kontext::Hintergrund());
  a_ = nullptr;
  ASSERT_TRUE(box);
  EXPECT_NE(box->text.find("kaputt im Einlegen"), std::string::npos) << box->text;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "Panik in der Oberfläche: kaputt im Einlegen");

  auto [ktx, abbrechen] = basis::Kontext::Hintergrund().MitAbbruch();
  QTimer::singleShot(200, [abbrechen] { abbrechen(); });
  const auto beginn = std::chrono::steady_clock::now();
  EXPECT_TRUE(Zeigen(o, ktx));
  EXPECT_LT(std::chrono::steady_clock::now() - beginn, 5s);
}

}  // namespace
}  // namespace vtro::fenster
