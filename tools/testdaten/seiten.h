// Pieces shared by the database benchmarks: one measured side run in a child process, and the
// server delivering the snapshot's rows with COPY … TO STDOUT as the comparison side.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/store.h"

namespace vtro::testdaten::bench {

// The result of one side, passed from the child to the parent through a pipe (plain bytes).
struct Messung {
  bool ok = false;
  double sekunden = 0;
  long rssVor = 0, spitze = 0, rssNach = 0;
  long long zeilen = 0, bytes = 0;
  long long buchungen = 0;
  char fehler[512] = {};
};

void fehlerSetzen(Messung& m, const std::string& t);

// The statements of the snapshot in one read-only repeatable-read transaction, each as
// COPY (…) TO STDOUT, rows read with PQgetCopyData and dropped; bytes = the rows as text.
Messung seiteCopy(const std::string& dsn, const vtro::db::SnapshotAnweisungen& a);

double median(std::vector<double> v);

// Runs f in a child process, so that every side measures with a fresh heap and its own peak.
template <class F>
Messung imKind(F&& f);

}  // namespace vtro::testdaten::bench

#include "testdaten/seiten_impl.h"
