// Wire records exchanged with the cloud: the balance upload and its answer, the command poll,
// the staged answers carried in commands, and the acknowledgement.
//
// Plain data. Each record lists its JSON members in declared order (Felder<T>); see felder.h
// for the reading and writing rules. Integers are 64-bit signed; "number or null" members are
// optional doubles; instants and days are carried as their texts (see timeutil for the forms).
//
// JSON: ZuJson(record) writes, AusJson<Record>(text) reads (felder.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "basis/fehler.h"
#include "model/felder.h"

namespace vtro::model {

// A new SaldenUpload does not pick this up by itself: its SchemaVersion starts empty and has to be
// filled before sending.
inline constexpr std::string_view kSchemaVersion = "1.2.0";

// Four counters, as reported in an upload's Quelle. Commands carry the smaller
// CommandChangeCounters instead, so the two types cannot be assigned or compared directly. The
// defaulted comparison here and in the other records covers each member, including ones added
// later.
struct SourceChangeCounters {
  int64_t Bewegungen = 0;
  int64_t BewegungenKopf = 0;
  int64_t Tauschpartner = 0;
  int64_t Ladungstraeger = 0;
  friend bool operator==(const SourceChangeCounters&, const SourceChangeCounters&) = default;
};

struct Quelle {
  std::string DBVersion;
  std::string ExtSchemaVersion;
  std::string ConnectorVersion;
  std::string Saldocalc;
  int64_t SaldoRichtung = 0;
  int64_t OwnerTPKey = 0;
  // The type is qualified because the member has the same name; unqualified, the name would change
  // its meaning inside the struct, which C++ does not allow. The same applies to the other model::
  // members below.
  model::SourceChangeCounters SourceChangeCounters;
  std::string GelesenUm;
  friend bool operator==(const Quelle&, const Quelle&) = default;
};

// Totals that a SaldoZeile may carry in addition to its single Buchungen. Whether there are any is
// expressed by the optional around the record, not by zeros in it.
struct Uebertrag {
  int64_t Anzahl = 0;
  int64_t Eingang = 0;
  int64_t Ausgang = 0;
  int64_t Veingang = 0;
  int64_t Vausgang = 0;
  friend bool operator==(const Uebertrag&, const Uebertrag&) = default;
};

// The integers have no absent state, so after reading, a 0 does not tell a member sent as zero
// from one that was not sent. KopfText and Bemerkung are left out of the JSON when empty. Zeit and
// ZeitISO are independent members; nothing here keeps them in step.
struct Buchung {
  int64_t BewegungKey = 0;
  int64_t KopfKey = 0;
  int64_t Zeit = 0;
  std::string ZeitISO;
  std::string Belegnr;
  std::string KopfText;
  std::string Bemerkung;
  int64_t OwnerSeite = 0;
  int64_t Tp1Lt = 0;
  int64_t Tp1LtMulti = 0;
  int64_t Tp2Lt = 0;
  int64_t Tp2LtMulti = 0;
  int64_t Eingang = 0;
  int64_t EingangMultifaktor = 0;
  int64_t Ausgang = 0;
  int64_t AusgangMultifaktor = 0;
  int64_t ValidKey = 0;
  friend bool operator==(const Buchung&, const Buchung&) = default;
};

// One balance line with the bookings belonging to it. The figures are stored as given: nothing
// here derives Saldo from Eingang and Ausgang or checks them against Buchungen. Comparison is
// sensitive to the order of Buchungen.
struct SaldoZeile {
  int64_t PartnerTPKey = 0;
  int64_t LtKey = 0;
  int64_t Eingang = 0;
  int64_t Ausgang = 0;
  int64_t Saldo = 0;
  int64_t Veingang = 0;
  int64_t Vausgang = 0;
  int64_t Vsaldo = 0;
  // No value is different from 0.0, both on the wire and in comparison. A NaN or an infinity must
  // not be stored here, as the JSON writer stops with an error on it.
  std::optional<double> LtPriceSaldo;
  std::optional<model::Uebertrag> Uebertrag;
  std::vector<Buchung> Buchungen;
  friend bool operator==(const SaldoZeile&, const SaldoZeile&) = default;
};

// EditTime is optional, so a missing time stays distinct from the time 0. The integer Key has no
// such distinction.
struct StammdatenTP {
  int64_t Key = 0;
  std::string Kurzbez;
  std::string Refno;
  std::string Bez1;
  std::string Bez2;
  std::string Land;
  std::string Email;
  bool Inaktiv = false;
  std::optional<int64_t> EditTime;
  friend bool operator==(const StammdatenTP&, const StammdatenTP&) = default;
};

// Mostly the same members as StammdatenTP, but with Weight in place of Land and Email. The two are
// separate types, so a member meant for both has to be added to both structs and both tables.
struct StammdatenLT {
  int64_t Key = 0;
  std::string Kurzbez;
  std::string Refno;
  std::string Bez1;
  std::string Bez2;
  std::optional<double> Weight;
  bool Inaktiv = false;
  std::optional<int64_t> EditTime;
  friend bool operator==(const StammdatenLT&, const StammdatenLT&) = default;
};

struct Stammdaten {
  std::vector<StammdatenTP> Tauschpartner;  // written as null when empty
  std::vector<StammdatenLT> Ladungstraeger;  // written as null when empty
  friend bool operator==(const Stammdaten&, const Stammdaten&) = default;
};

struct Importstand {
  int64_t Offen = 0;
  std::optional<std::string> AeltesteOffenSeit;  // instant
  std::optional<std::string> LetzterImportUm;    // instant
  friend bool operator==(const Importstand&, const Importstand&) = default;
};

// The root of the upload: Quelle, the balance lines with their nested bookings, the master data
// and the optional Importstand. Comparison includes UploadID and ErzeugtUm, so two uploads with
// equal balances but different ids are unequal.
struct SaldenUpload {
  std::string SchemaVersion;
  std::string UploadID;
  std::string ContentHash;
  std::string ErzeugtUm;
  model::Quelle Quelle;
  std::string Periode;
  std::string Stichtag;
  std::vector<SaldoZeile> Salden;  // written as [] when empty
  model::Stammdaten Stammdaten;
  std::optional<model::Importstand> Importstand;  // omitted when absent
  // A plain string, so empty stands for absent. In UploadResponse the member of the same name is
  // an optional and can tell the two apart.
  std::string ZusammengefasstBis;                  // omitted when empty
  friend bool operator==(const SaldenUpload&, const SaldenUpload&) = default;
};

struct UploadResponse {
  std::string UploadID;
  std::string Status;
  std::optional<std::string> ZusammengefasstBis;
  friend bool operator==(const UploadResponse&, const UploadResponse&) = default;
};

// The subset of SourceChangeCounters found in commands, with the same JSON names for the two
// members it has.
struct CommandChangeCounters {
  int64_t Bewegungen = 0;
  int64_t BewegungenKopf = 0;
  friend bool operator==(const CommandChangeCounters&, const CommandChangeCounters&) = default;
};

struct Soll {
  int64_t Tp1Lt = 0;
  int64_t Tp1LtMulti = 0;
  int64_t Tp2Lt = 0;
  int64_t Tp2LtMulti = 0;
  int64_t KopfKey = 0;
  int64_t Tp1Key = 0;
  int64_t Tp2Key = 0;
  int64_t Zeit = 0;
  // The one member of this record that can be absent; the integers fall back to 0.
  std::optional<double> Saldo;  // omitted when absent
  friend bool operator==(const Soll&, const Soll&) = default;
};

// Payload of a command, obtained through Command::AlsStageConfirmation. KorrekturMenge and Soll
// are optional, so code using them has to check for a value first; a KorrekturMenge of 0 is not
// the same as none.
struct StageConfirmation {
  std::string CloudConfirmationID;
  std::string SnapshotID;
  std::string Periode;
  std::string Stichtag;
  int64_t TPKey = 0;
  int64_t LtKey = 0;
  int64_t BewegungKey = 0;
  std::string Decision;
  std::optional<double> KorrekturMenge;
  std::string Kommentar;
  std::string BestaetigtVon;
  std::string BestaetigtUm;
  int64_t SaldoRichtung = 0;
  // Named like the member in Quelle but of the smaller type, with two counters and not four.
  CommandChangeCounters SourceChangeCounters;
  std::optional<model::Soll> Soll;
  std::optional<std::string> UebertragBis;  // omitted when absent
  friend bool operator==(const StageConfirmation&, const StageConfirmation&) = default;
};

// Payload of a command, obtained through Command::AlsStageHinweis. No member is optional: a text
// or key without a value shows as an empty string or 0.
struct StageHinweis {
  std::string CloudHinweisID;
  std::string Art;
  int64_t TPKey = 0;
  int64_t LtKey = 0;
  std::string SnapshotID;
  std::string Periode;
  std::string Stichtag;
  std::string BetrifftEmail;
  std::string Text;
  std::string Detail;
  std::string ErkanntUm;
  friend bool operator==(const StageHinweis&, const StageHinweis&) = default;
};

// The payload stays undecoded JSON text, so a list of commands can be read before it is known
// which record each one holds. A payload of the wrong shape is noticed when one of the two methods
// below is called, and then affects that command alone.
struct Command {
  std::string CommandID;
  std::string Type;
  std::string ErzeugtUm;
  RohJson Payload;  // the payload's JSON text as received

  // Decodes the payload. Errors: "payload ist keine stage_confirmation: <cause>" and
  // "payload ist kein stage_hinweis: <cause>"; the record is then empty.
  basis::Ergebnis<StageConfirmation> AlsStageConfirmation() const;
  // Like its counterpart above, this parses the text anew on each call and keeps nothing in the
  // command, so hold on to the result if it is needed more than once.
  basis::Ergebnis<StageHinweis> AlsStageHinweis() const;
  friend bool operator==(const Command&, const Command&) = default;
};

struct PollResponse {
  std::vector<Command> Commands;
  friend bool operator==(const PollResponse&, const PollResponse&) = default;
};

// The answer to one command, tied to it by CommandID. Since an empty Fehler is omitted, an error
// with an empty text cannot be told from no error on the wire.
struct Ack {
  std::string CommandID;
  std::string Status;
  std::string Fehler;  // omitted when empty
  std::string VerarbeitetUm;
  friend bool operator==(const Ack&, const Ack&) = default;
};

// Carries several acknowledgements in one request; an error while reading names the one concerned
// by its index, for example .acks[1].status.
struct CommandAckRequest {
  std::vector<Ack> Acks;
  friend bool operator==(const CommandAckRequest&, const CommandAckRequest&) = default;
};

struct AckResponse {
  int64_t Accepted = 0;
  friend bool operator==(const AckResponse&, const AckResponse&) = default;
};

// ---- member tables ---------------------------------------------------------------------

template <>
struct Felder<SourceChangeCounters> {
  using T = SourceChangeCounters;
  // The order of entries is the declared order in which members are written in normal mode and
  // looked for first on reading. A struct member without an entry still compiles and takes part in
  // comparison, but does not reach the JSON. The array's type is deduced, which requires that F
  // yields the same type for each entry, whatever the member's type.
  static constexpr std::array liste = {
      F<&T::Bewegungen>("bewegungen"),
      F<&T::BewegungenKopf>("bewegungen_kopf"),
      F<&T::Tauschpartner>("tauschpartner"),
      F<&T::Ladungstraeger>("ladungstraeger"),
  };
};

template <>
struct Felder<Quelle> {
  using T = Quelle;
  // The keys are written out by hand and not derived from the member names, so renaming a C++
  // member leaves the wire format alone. The counters form a nested object that follows its own
  // table.
  static constexpr std::array liste = {
      F<&T::DBVersion>("db_version"),
      F<&T::ExtSchemaVersion>("ext_schema_version"),
      F<&T::ConnectorVersion>("connector_version"),
      F<&T::Saldocalc>("saldocalc"),
      F<&T::SaldoRichtung>("saldo_richtung"),
      F<&T::OwnerTPKey>("owner_tp_key"),
      F<&T::SourceChangeCounters>("source_change_counters"),
      F<&T::GelesenUm>("gelesen_um"),
  };
};

template <>
struct Felder<Uebertrag> {
  using T = Uebertrag;
  static constexpr std::array liste = {
      F<&T::Anzahl>("anzahl"),     F<&T::Eingang>("eingang"),   F<&T::Ausgang>("ausgang"),
      F<&T::Veingang>("veingang"), F<&T::Vausgang>("vausgang"),
  };
};

template <>
struct Felder<Buchung> {
  using T = Buchung;
  // Some keys are the beginning of others: zeit and zeit_iso, tp1_lt and tp1_lt_multi, eingang and
  // eingang_multifaktor. They have to be matched as whole keys, otherwise the value of
  // tp1_lt_multi could land in Tp1Lt.
  static constexpr std::array liste = {
      F<&T::BewegungKey>("bewegung_key"),
      F<&T::KopfKey>("kopf_key"),
      F<&T::Zeit>("zeit"),
      F<&T::ZeitISO>("zeit_iso"),
      F<&T::Belegnr>("belegnr"),
      F<&T::KopfText, Leer::Weglassen>("kopf_text"),
      F<&T::Bemerkung, Leer::Weglassen>("bemerkung"),
      F<&T::OwnerSeite>("owner_seite"),
      F<&T::Tp1Lt>("tp1_lt"),
      F<&T::Tp1LtMulti>("tp1_lt_multi"),
      F<&T::Tp2Lt>("tp2_lt"),
      F<&T::Tp2LtMulti>("tp2_lt_multi"),
      F<&T::Eingang>("eingang"),
      F<&T::EingangMultifaktor>("eingang_multifaktor"),
      F<&T::Ausgang>("ausgang"),
      F<&T::AusgangMultifaktor>("ausgang_multifaktor"),
      F<&T::ValidKey>("valid_key"),
  };
};

template <>
struct Felder<SaldoZeile> {
  using T = SaldoZeile;
  // This order does not apply to canonical output, which sorts by key: there ausgang and buchungen
  // come first, and partner_tp_key follows only after lt_price_saldo. Reordering the entries
  // therefore changes normal output but not the canonical form.
  static constexpr std::array liste = {
      F<&T::PartnerTPKey>("partner_tp_key"),
      F<&T::LtKey>("lt_key"),
      F<&T::Eingang>("eingang"),
      F<&T::Ausgang>("ausgang"),
      F<&T::Saldo>("saldo"),
      F<&T::Veingang>("veingang"),
      F<&T::Vausgang>("vausgang"),
      F<&T::Vsaldo>("vsaldo"),
      F<&T::LtPriceSaldo>("lt_price_saldo"),
      F<&T::Uebertrag, Leer::Weglassen>("uebertrag"),
      F<&T::Buchungen>("buchungen"),
  };
};

template <>
struct Felder<StammdatenTP> {
  using T = StammdatenTP;
  static constexpr std::array liste = {
      F<&T::Key>("key"),   F<&T::Kurzbez>("kurzbez"), F<&T::Refno>("refno"),
      F<&T::Bez1>("bez1"), F<&T::Bez2>("bez2"),       F<&T::Land>("land"),
      F<&T::Email>("email"), F<&T::Inaktiv>("inaktiv"), F<&T::EditTime>("edit_time"),
  };
};

template <>
struct Felder<StammdatenLT> {
  using T = StammdatenLT;
  // weight stands where the other master data table has land and email; the remaining keys are the
  // same.
  static constexpr std::array liste = {
      F<&T::Key>("key"),       F<&T::Kurzbez>("kurzbez"), F<&T::Refno>("refno"),
      F<&T::Bez1>("bez1"),     F<&T::Bez2>("bez2"),       F<&T::Weight>("weight"),
      F<&T::Inaktiv>("inaktiv"), F<&T::EditTime>("edit_time"),
  };
};

template <>
struct Felder<Stammdaten> {
  using T = Stammdaten;
  // Empty lists become null here, while salden in SaldenUpload has no such option and is written
  // as []. Changing the option changes the bytes sent for an upload without master data.
  static constexpr std::array liste = {
      F<&T::Tauschpartner, Leer::NullWennLeer>("tauschpartner"),
      F<&T::Ladungstraeger, Leer::NullWennLeer>("ladungstraeger"),
  };
};

template <>
struct Felder<Importstand> {
  using T = Importstand;
  static constexpr std::array liste = {
      F<&T::Offen>("offen"),
      F<&T::AeltesteOffenSeit>("aelteste_offen_seit"),
      F<&T::LetzterImportUm>("letzter_import_um"),
  };
};

template <>
struct Felder<SaldenUpload> {
  using T = SaldenUpload;
  // The last two entries disappear from the JSON when they hold nothing, so an upload without them
  // ends with stammdaten in normal mode. The other keys do not have this option.
  static constexpr std::array liste = {
      F<&T::SchemaVersion>("schema_version"),
      F<&T::UploadID>("upload_id"),
      F<&T::ContentHash>("content_hash"),
      F<&T::ErzeugtUm>("erzeugt_um"),
      F<&T::Quelle>("quelle"),
      F<&T::Periode>("periode"),
      F<&T::Stichtag>("stichtag"),
      F<&T::Salden>("salden"),
      F<&T::Stammdaten>("stammdaten"),
      F<&T::Importstand, Leer::Weglassen>("importstand"),
      F<&T::ZusammengefasstBis, Leer::Weglassen>("zusammengefasst_bis"),
  };
};

template <>
struct Felder<UploadResponse> {
  using T = UploadResponse;
  // The key zusammengefasst_bis is also used in the upload, but without Leer::Weglassen here.
  static constexpr std::array liste = {
      F<&T::UploadID>("upload_id"),
      F<&T::Status>("status"),
      F<&T::ZusammengefasstBis>("zusammengefasst_bis"),
  };
};

template <>
struct Felder<CommandChangeCounters> {
  using T = CommandChangeCounters;
  static constexpr std::array liste = {
      F<&T::Bewegungen>("bewegungen"),
      F<&T::BewegungenKopf>("bewegungen_kopf"),
  };
};

template <>
struct Felder<Soll> {
  using T = Soll;
  // Here saldo is a single optional number that is left out when absent; in SaldoZeile the same
  // key is an integer without that option.
  static constexpr std::array liste = {
      F<&T::Tp1Lt>("tp1_lt"),   F<&T::Tp1LtMulti>("tp1_lt_multi"), F<&T::Tp2Lt>("tp2_lt"),
      F<&T::Tp2LtMulti>("tp2_lt_multi"), F<&T::KopfKey>("kopf_key"),  F<&T::Tp1Key>("tp1_key"),
      F<&T::Tp2Key>("tp2_key"), F<&T::Zeit>("zeit"),                 F<&T::Saldo, Leer::Weglassen>("saldo"),
  };
};

template <>
struct Felder<StageConfirmation> {
  using T = StageConfirmation;
  // soll has no Leer::Weglassen, unlike uebertrag_bis, although both members are optional. The key
  // source_change_counters is the one used in Quelle, but its object has two members here.
  static constexpr std::array liste = {
      F<&T::CloudConfirmationID>("cloud_confirmation_id"),
      F<&T::SnapshotID>("snapshot_id"),
      F<&T::Periode>("periode"),
      F<&T::Stichtag>("stichtag"),
      F<&T::TPKey>("tp_key"),
      F<&T::LtKey>("lt_key"),
      F<&T::BewegungKey>("bewegung_key"),
      F<&T::Decision>("decision"),
      F<&T::KorrekturMenge>("korrektur_menge"),
      F<&T::Kommentar>("kommentar"),
      F<&T::BestaetigtVon>("bestaetigt_von"),
      F<&T::BestaetigtUm>("bestaetigt_um"),
      F<&T::SaldoRichtung>("saldo_richtung"),
      F<&T::SourceChangeCounters>("source_change_counters"),
      F<&T::Soll>("soll"),
      F<&T::UebertragBis, Leer::Weglassen>("uebertrag_bis"),
  };
};

template <>
struct Felder<StageHinweis> {
  using T = StageHinweis;
  static constexpr std::array liste = {
      F<&T::CloudHinweisID>("cloud_hinweis_id"),
      F<&T::Art>("art"),
      F<&T::TPKey>("tp_key"),
      F<&T::LtKey>("lt_key"),
      F<&T::SnapshotID>("snapshot_id"),
      F<&T::Periode>("periode"),
      F<&T::Stichtag>("stichtag"),
      F<&T::BetrifftEmail>("betrifft_email"),
      F<&T::Text>("text"),
      F<&T::Detail>("detail"),
      F<&T::ErkanntUm>("erkannt_um"),
  };
};

template <>
struct Felder<Command> {
  using T = Command;
  // payload is bound to the RohJson member, so its content is not checked against the tables of
  // the staged records at this point.
  static constexpr std::array liste = {
      F<&T::CommandID>("command_id"),
      F<&T::Type>("type"),
      F<&T::ErzeugtUm>("erzeugt_um"),
      F<&T::Payload>("payload"),
  };
};

template <>
struct Felder<PollResponse> {
  using T = PollResponse;
  static constexpr std::array liste = {F<&T::Commands>("commands")};
};

template <>
struct Felder<Ack> {
  using T = Ack;
  // With an empty Fehler the object consists of command_id, status and verarbeitet_um.
  static constexpr std::array liste = {
      F<&T::CommandID>("command_id"),
      F<&T::Status>("status"),
      F<&T::Fehler, Leer::Weglassen>("fehler"),
      F<&T::VerarbeitetUm>("verarbeitet_um"),
  };
};

template <>
struct Felder<CommandAckRequest> {
  using T = CommandAckRequest;
  static constexpr std::array liste = {F<&T::Acks>("acks")};
};

template <>
struct Felder<AckResponse> {
  using T = AckResponse;
  static constexpr std::array liste = {F<&T::Accepted>("accepted")};
};

}  // namespace vtro::model
