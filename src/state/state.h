// The connector's memory across restarts: the state file.
//
// One LMDB file with the buckets "zaehler", "outbox", "hashes", "meta" and "zustellungen".
// The outbox holds the uploads waiting for delivery, keyed by their id (8 bytes, big-endian,
// so key order is queue order); ids come from the outbox's own sequence and are never
// reused. The other buckets hold the markers of the last delivery per period.
//
// Only one process at a time may hold the file: Open takes an exclusive lock and waits for it
// at most 5 seconds; when another process keeps it, the error carries ErrDateiGehalten.
//
// Every operation runs in one transaction of its own; a failed change leaves the file as it
// was, also when the process dies in the middle of it. An outbox entry that cannot be read
// (JSON unreadable, or filed under a key that is not its own 8-byte id) never stops the queue:
// the reads skip it, OutboxAnzahl counts it, and the next Einreihen or Aufraeumen deletes and
// reports it. Marker values that cannot be parsed read as absent.
//
// An entry holds its upload as the JSON bytes that will be sent (OutboxEintrag::UploadJson),
// together with the upload's header members (UploadKopf). Reading an entry never builds the
// upload's balance rows: one checking pass picks the header members and refuses exactly what
// decoding the whole upload would refuse. The check of an upload is remembered for the
// entry's life within this State (the bytes of a stored upload never change, see state.cpp),
// so a retry of a waiting entry and every scan beside it cost no further pass over it. The
// stored value is the entry's JSON, {"id":…,"upload":{…},"versuche":…,…}, unchanged from
// earlier versions, so older state files read as before.
//
// Thread safety: all members may be called from several threads; changes exclude each other
// and every read, reads run beside each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "basis/fehler.h"
#include "model/model.h"
#include "timeutil/timeutil.h"

namespace vtro::state {

namespace intern {
class Speicher;
}

// The state file is held by another process (found anywhere in the error chain of Open).
inline const basis::Sentinel ErrDateiGehalten{
    "die Zustandsdatei wird bereits von einem anderen Prozess gehalten"};

// The members of a queued upload that the pipeline and the clean-up judge it by, read from
// the stored upload without building its balance rows. Names as in model::SaldenUpload.
struct UploadKopf {
  std::string SchemaVersion, UploadID, ContentHash, Periode, Stichtag, ZusammengefasstBis;
  model::SourceChangeCounters SourceChangeCounters;  // quelle.source_change_counters
  std::uint64_t SaldoZeilen = 0;                       // number of balance rows
  friend bool operator==(const UploadKopf&, const UploadKopf&) = default;
};

// The header members of an upload record (ContentHash as the record holds it).
UploadKopf KopfVon(const model::SaldenUpload& u);

// One queued upload as read from the state file. The upload is kept as the bytes that will be
// sent; it is stored inside the entry's JSON as the member "upload".
struct OutboxEintrag {
  std::uint64_t ID = 0;                  // "id"
  UploadKopf Upload;                     // header members of "upload"
  std::string UploadJson;                // the JSON text of "upload" exactly as stored ("null"
                                         // when the member is missing or null); empty where an
                                         // operation says it is not filled
  std::int64_t Versuche = 0;             // "versuche": failed delivery attempts so far
  timeutil::Zeitpunkt NaechsterVersuch;  // "naechster_versuch": not due before this instant
  timeutil::Zeitpunkt EingereihtUm;      // "eingereiht_um": when it was queued
  std::string Hindernis;                 // "hindernis", left out when empty
};

// The complete upload of an entry, decoded from its UploadJson (for tools and tests; the
// pipeline sends the bytes as they are). Errors: "Outbox-Eintrag ohne Upload-Bytes" when
// UploadJson is empty, else the decoding error.
basis::Ergebnis<model::SaldenUpload> UploadAus(const OutboxEintrag& e);

// Which payload version delivered which content.
struct Zustellfassung {
  std::string Fassung;      // "fassung": the payload's schema_version
  std::string Periode;      // "periode": YYYY-MM
  std::string ContentHash;  // "content_hash"

  bool Gilt(std::string_view fassung, std::string_view periode, std::string_view hash) const {
    return Fassung == fassung && Periode == periode && ContentHash == hash;
  }
};

// An outbox entry removed by Aufraeumen, or an unreadable one removed by Einreihen (not
// stored).
struct Verworfen {
  std::uint64_t ID = 0;
  std::string Periode;
  std::string Stichtag;
  std::string Fassung;  // the payload's schema_version
  std::string Schnitt;  // the payload's zusammengefasst_bis
  std::string Grund;
  bool Unlesbar = false;  // the stored JSON was not readable; then only ID is set (0 when
                          // the key is not 8 bytes long)
};

// The reason to drop an entry, empty to keep it. The entry it is given has UploadJson empty
// (judging an entry needs only its header, and copying a large upload for it would be waste).
using Pruefung = std::function<std::string(const OutboxEintrag&)>;

// An outbox entry for an overview: UploadJson empty, Bytes the size of its upload.
struct OutboxZeile {
  OutboxEintrag Eintrag;
  std::uint64_t Bytes = 0;
};

// The markers of the last delivery of one period.
struct Zustellmarke {
  std::string Periode;
  std::string ContentHash;                   // empty when absent
  std::optional<timeutil::Zeitpunkt> Daten;  // when its data were read; unset when absent
};

class State {
 public:
  // How long Open waits for another process to release the file.
  static constexpr std::chrono::seconds kSperrWartezeit{5};

  // Opens (and on first use creates) the state file at `pfad`, protects its folder and the
  // file with the connector's access rule, takes the exclusive lock and creates missing
  // buckets. Errors: "Zustandsverzeichnis: …", ErrDateiGehalten + ": " + path,
  // "Zustandsdatei <path> nicht oeffenbar: …", "… — die Zustandsdatei haelt die Outbox mit
  // Partnerdaten und darf nicht fuer jeden lesbar sein", "Zustandsdatei nicht
  // initialisierbar: …". A file that is not a state file is never changed (neither its bytes
  // nor its rights); a symbolic link in place of the file is refused; the root folder as the
  // file's folder is left as it is.
  static basis::Ergebnis<std::unique_ptr<State>> Open(const std::string& pfad);

  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Closes the file and releases the lock; later calls of other members fail. Idempotent.
  basis::Status Close();

  // Change counters of the last build ("zaehler"/"aktuell"); nullopt when absent. A value
  // that is not valid JSON of the counters is an error.
  basis::Ergebnis<std::optional<model::SourceChangeCounters>> LadeZaehler();
  basis::Status SpeichereZaehler(const model::SourceChangeCounters& z);

  // Content hash of the last delivered upload of a period ("hashes"/period).
  basis::Ergebnis<std::optional<std::string>> LetzterHash(std::string_view periode);
  basis::Status SpeichereHash(std::string_view periode, std::string_view hash);

  // When the data of the last delivered upload of a period were read ("zustellungen"/period);
  // a value that does not parse reads as absent. Stored in UTC.
  basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> LetzteZustellung(std::string_view periode);
  basis::Status SpeichereZustellung(std::string_view periode, const timeutil::Zeitpunkt& t);

  // The application database version last seen ("meta"/"letzte_db_version"); empty when absent.
  basis::Ergebnis<std::string> LetzteDBVersion();
  basis::Status SpeichereDBVersion(std::string_view version);

  // The cut-off date the cloud has named ("meta"/"zusammengefasst_bis"); a value that is not
  // YYYY-MM-DD reads as absent.
  basis::Ergebnis<std::optional<timeutil::Datum>> Schnitt();
  basis::Status SpeichereSchnitt(const timeutil::Datum& tag);

  // Payload version, period and hash of the last delivery ("meta"/"zustellfassung"); an
  // unreadable value reads as absent.
  basis::Ergebnis<std::optional<Zustellfassung>> LetzteFassung();
  basis::Status SpeichereFassung(std::string_view fassung, std::string_view periode,
                                 std::string_view hash);

  // Queues an upload, due at once, under the next id. Deletes, in the same transaction,
  // every unreadable entry and every entry of the same periode and stichtag; the unreadable
  // ones are reported (Unlesbar set), so that the caller can log what was lost. The upload's
  // JSON is written once, straight into the value reserved in the store (its length counted
  // by a pass that keeps nothing): no copy of the text exists beside the store's own.
  basis::Ergebnis<std::vector<Verworfen>> Einreihen(const model::SaldenUpload& upload,
                                                    const timeutil::Zeitpunkt& jetzt);
  // Writes an upload's JSON into `ziel` (exactly the length given to Einreihen) and may
  // complete `kopf`, which Einreihen remembers afterwards (the content hash, say). It may run
  // more than once and must write the same text each time; its error ends Einreihen unchanged,
  // with nothing changed in the file.
  using UploadSchreiber = std::function<basis::Status(std::span<char> ziel, UploadKopf& kopf)>;
  // Queues an upload as the other Einreihen does, but its JSON (`laenge` bytes) is written by
  // `schreibe` straight into the value reserved in the store. `kopf` names the upload's periode
  // and stichtag (its same-place entries are replaced) and becomes, as `schreibe` leaves it,
  // the header that later reads of the entry report.
  basis::Ergebnis<std::vector<Verworfen>> Einreihen(UploadKopf kopf, std::size_t laenge,
                                                    const UploadSchreiber& schreibe,
                                                    const timeutil::Zeitpunkt& jetzt);
  // The first readable entry if its next attempt is not after `jetzt`; nullopt otherwise
  // (a waiting head blocks every later entry). UploadJson is filled.
  basis::Ergebnis<std::optional<OutboxEintrag>> Faellig(const timeutil::Zeitpunkt& jetzt);
  // The entry Faellig would return (UploadJson empty) and a view of its upload's stored bytes,
  // handed to `senden` within a read of the file: the upload is not copied. `senden` must not
  // call this State (a change would wait for the read to end); changes from other threads wait
  // until it returns. Returns whether an entry was due, that is whether `senden` ran.
  using Sender = std::function<void(const OutboxEintrag& eintrag, std::string_view upload)>;
  basis::Ergebnis<bool> MitFaelligem(const timeutil::Zeitpunkt& jetzt, const Sender& senden);
  // The first readable entry, UploadJson filled.
  basis::Ergebnis<std::optional<OutboxEintrag>> Kopf();
  // EingereihtUm of the first readable entry whose upload has this periode.
  basis::Ergebnis<std::optional<timeutil::Zeitpunkt>> WartetInOutbox(std::string_view periode);
  // Every readable entry in queue order, and the number of unreadable ones.
  basis::Ergebnis<std::pair<std::vector<OutboxZeile>, std::uint64_t>> Uebersicht();
  // The delivery markers of every period, by period.
  basis::Ergebnis<std::vector<Zustellmarke>> Zustellmarken();
  // Number of outbox entries, unreadable ones included.
  basis::Ergebnis<std::uint64_t> OutboxAnzahl();
  // Deletes the entry; an absent id is no error.
  basis::Status Erledigt(std::uint64_t id);
  // Counts a failed attempt: Versuche + 1, the next attempt and the obstacle (empty clears
  // it). An absent id is no error; an unreadable entry fails with its decoding error.
  basis::Status FehlversuchMitGrund(std::uint64_t id, const timeutil::Zeitpunkt& naechster,
                                    std::string_view hindernis);
  // Deletes every unreadable entry and every entry for which `pruefung` names a reason, in one
  // transaction, and reports them in id order. On an error nothing is deleted and the report
  // is empty. `pruefung` runs inside the transaction: it must not call this State, and it may
  // be called more than once per entry.
  basis::Ergebnis<std::vector<Verworfen>> Aufraeumen(const Pruefung& pruefung);

 private:
  struct Gedaechtnis;
  State();
  struct Gelesen;
  // Reads the entry under `key` (see state.cpp); remembers a readable upload.
  basis::Ergebnis<Gelesen> lies(std::string_view key, std::string_view wert);
  void vergiss(const std::vector<std::uint64_t>& ids);
  // The first readable entry, UploadJson filled; with `faelligBis`, only if it is due by then.
  basis::Ergebnis<std::optional<OutboxEintrag>> erstes(const timeutil::Zeitpunkt* faelligBis);

  std::unique_ptr<Gedaechtnis> gedaechtnis_;
  std::unique_ptr<intern::Speicher> s_;
  unsigned zaehler_ = 0, outbox_ = 0, hashes_ = 0, meta_ = 0, zustellungen_ = 0;
};

}  // namespace vtro::state
