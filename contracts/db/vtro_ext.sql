-- vtro_ext.sql — Erweiterungsschema des vtro-connectors, Version 1.4.0
--
-- Ausgeführt von einem Administrator mit Lesezugriff auf das Kernschema und dem Recht,
-- Rollen anzulegen (üblicherweise postgres). Das Skript läuft als ein Stück in einer
-- Transaktion und darf beliebig oft wiederholt werden: jeder Lauf bringt alle Objekte in
-- den hier beschriebenen Zustand, ohne gespeicherte Staging-Zeilen anzutasten.
--
-- Regeln:
--   * Rein additiv: keine Änderung am Kernschema der Anwendung, keine Fremdschlüssel auf
--     Kerntabellen.
--   * Geringste Rechte für vtro_connector: liest nur die Views und die Funktionen dieses
--     Schemas, schreibt und liest nur die beiden Staging-Tabellen, kein Zugriff auf
--     benutzer.
--   * Jedes Objekt von vtro_ext ist PUBLIC entzogen (die Anwendung gibt auf ihre eigenen
--     Tabellen alles an PUBLIC frei).
--
-- Die Saldenlogik bildet die Saldenberechnung der Anwendung in der Fassung 3.3.6.3 nach.

-- 1. Schema
CREATE SCHEMA IF NOT EXISTS vtro_ext;

-- 2. Rollen (nur anlegen, wenn sie fehlen; das Kennwort setzt die Einrichtung)
DO $rollen$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'vtro_connector') THEN
        CREATE ROLE vtro_connector LOGIN NOINHERIT;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'vtro_desktop') THEN
        CREATE ROLE vtro_desktop NOLOGIN;
    END IF;
END
$rollen$;

-- 3. Konfiguration
CREATE TABLE IF NOT EXISTS vtro_ext.config (
    key    TEXT PRIMARY KEY,
    value  TEXT NOT NULL DEFAULT ''
);

INSERT INTO vtro_ext.config (key, value) VALUES ('schema_version', '1.4.0')
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;

-- 4. Zeitfunktionen: Wanduhrsekunden der Anwendung (Sekunden seit 1970-01-01 00:00:00
--    der lokalen Uhr, ohne Zone)
CREATE OR REPLACE FUNCTION vtro_ext.f_zeit(p_ts TIMESTAMP)
RETURNS NUMERIC
LANGUAGE sql IMMUTABLE
AS $f$
    SELECT floor(extract(epoch FROM p_ts))
$f$;

CREATE OR REPLACE FUNCTION vtro_ext.f_zeit_ts(p_zeit NUMERIC)
RETURNS TIMESTAMP
LANGUAGE sql IMMUTABLE
AS $f$
    SELECT TIMESTAMP '1970-01-01 00:00:00' + make_interval(secs => p_zeit::double precision)
$f$;

-- 5. Views in Abhängigkeitsreihenfolge entfernen (v_systeminfo hängt an v_owner_gruppen)
DROP VIEW IF EXISTS vtro_ext.v_buchungen;
DROP VIEW IF EXISTS vtro_ext.v_systeminfo;
DROP VIEW IF EXISTS vtro_ext.v_owner_gruppenmitglieder;
DROP VIEW IF EXISTS vtro_ext.v_owner_gruppen;

-- 6. Gruppen, die so heißen wie die eigene Firma (Kurzbezeichnung); ein owner_tp_key,
--    der nicht nur aus Ziffern besteht, gilt als nicht gesetzt.
CREATE VIEW vtro_ext.v_owner_gruppen AS
SELECT g.type AS typ,
       g.key  AS group_key,
       g.name AS name
FROM public.groups g
JOIN public.tauschpartner tp ON tp.kurzbez = g.name
JOIN vtro_ext.config c ON c.key = 'owner_tp_key'
WHERE g.type IN ('tp', 'lt')
  AND tp.key::numeric = (CASE WHEN c.value ~ '^[0-9]+$' THEN c.value::numeric END);

-- 7. Mitglieder dieser Gruppen
CREATE VIEW vtro_ext.v_owner_gruppenmitglieder AS
SELECT r.type     AS typ,
       r.type_key AS element_key
FROM public.grouprelations r
JOIN vtro_ext.v_owner_gruppen g ON g.group_key = r.group_key AND g.typ = r.type;

-- 8. Jede Bewegung zweimal, einmal aus der Sicht jedes Partners. Filter wie die Anwendung
--    im Grundzustand: gelöschte Partner und Ladungsträger fallen weg, inaktive Gegenpartner
--    und Ladungsträger ebenso; eine Gruppe mit dem Namen der eigenen Firma schränkt ein.
CREATE VIEW vtro_ext.v_buchungen AS
SELECT k.tp1_key                          AS tp_key,
       k.tp2_key                          AS gegen_tp_key,
       1                                  AS seite,
       b.tp1_lt, b.tp1_lt_multi, b.tp2_lt, b.tp2_lt_multi,
       b.key                              AS bewegung_key,
       b.bewegungen_kopf_key              AS kopf_key,
       k.zeit                             AS zeit,
       vtro_ext.f_zeit_ts(k.zeit::numeric) AS zeit_ts,
       k.belegnr                          AS belegnr,
       k.text                             AS kopf_text,
       b.bemerkung                        AS bemerkung,
       b.lt_key                           AS lt_key,
       lt.kurzbez                         AS lt_kurzbez,
       lt.refno                           AS lt_refno,
       lt.price                           AS lt_price,
       b.tp1_lt                           AS eingang,
       b.tp1_lt_multi                     AS eingang_multifaktor,
       b.tp1_lt::bigint * b.tp1_lt_multi  AS veingang,
       b.tp2_lt                           AS ausgang,
       b.tp2_lt_multi                     AS ausgang_multifaktor,
       b.tp2_lt::bigint * b.tp2_lt_multi  AS vausgang,
       b.valid_key                        AS valid_key,
       t1.inaktiv <> 0                    AS tp_inaktiv,
       t2.inaktiv <> 0                    AS gegen_tp_inaktiv,
       lt.inaktiv <> 0                    AS lt_inaktiv
FROM public.bewegungen b
JOIN public.bewegungen_kopf k ON k.key = b.bewegungen_kopf_key
JOIN public.ladungstraeger lt ON lt.key = b.lt_key
JOIN public.tauschpartner t1 ON t1.key = k.tp1_key
JOIN public.tauschpartner t2 ON t2.key = k.tp2_key
WHERE t1.killed = 0 AND t2.killed = 0 AND lt.killed = 0
  AND t2.inaktiv = 0 AND lt.inaktiv = 0
  AND (NOT EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppen g WHERE g.typ = 'tp')
       OR EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppenmitglieder m
                  WHERE m.typ = 'tp' AND m.element_key = k.tp2_key))
  AND (NOT EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppen g WHERE g.typ = 'lt')
       OR EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppenmitglieder m
                  WHERE m.typ = 'lt' AND m.element_key = b.lt_key))
UNION ALL
SELECT k.tp2_key                          AS tp_key,
       k.tp1_key                          AS gegen_tp_key,
       2                                  AS seite,
       b.tp1_lt, b.tp1_lt_multi, b.tp2_lt, b.tp2_lt_multi,
       b.key                              AS bewegung_key,
       b.bewegungen_kopf_key              AS kopf_key,
       k.zeit                             AS zeit,
       vtro_ext.f_zeit_ts(k.zeit::numeric) AS zeit_ts,
       k.belegnr                          AS belegnr,
       k.text                             AS kopf_text,
       b.bemerkung                        AS bemerkung,
       b.lt_key                           AS lt_key,
       lt.kurzbez                         AS lt_kurzbez,
       lt.refno                           AS lt_refno,
       lt.price                           AS lt_price,
       b.tp2_lt                           AS eingang,
       b.tp2_lt_multi                     AS eingang_multifaktor,
       b.tp2_lt::bigint * b.tp2_lt_multi  AS veingang,
       b.tp1_lt                           AS ausgang,
       b.tp1_lt_multi                     AS ausgang_multifaktor,
       b.tp1_lt::bigint * b.tp1_lt_multi  AS vausgang,
       b.valid_key                        AS valid_key,
       t2.inaktiv <> 0                    AS tp_inaktiv,
       t1.inaktiv <> 0                    AS gegen_tp_inaktiv,
       lt.inaktiv <> 0                    AS lt_inaktiv
FROM public.bewegungen b
JOIN public.bewegungen_kopf k ON k.key = b.bewegungen_kopf_key
JOIN public.ladungstraeger lt ON lt.key = b.lt_key
JOIN public.tauschpartner t1 ON t1.key = k.tp1_key
JOIN public.tauschpartner t2 ON t2.key = k.tp2_key
WHERE t1.killed = 0 AND t2.killed = 0 AND lt.killed = 0
  AND t1.inaktiv = 0 AND lt.inaktiv = 0
  AND (NOT EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppen g WHERE g.typ = 'tp')
       OR EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppenmitglieder m
                  WHERE m.typ = 'tp' AND m.element_key = k.tp1_key))
  AND (NOT EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppen g WHERE g.typ = 'lt')
       OR EXISTS (SELECT 1 FROM vtro_ext.v_owner_gruppenmitglieder m
                  WHERE m.typ = 'lt' AND m.element_key = b.lt_key));

-- 9. Systeminformation, immer genau eine Zeile
CREATE VIEW vtro_ext.v_systeminfo AS
SELECT s.db_version,
       s.saldocalc,
       CASE WHEN s.saldocalc = '1' THEN -1 ELSE 1 END AS saldo_richtung,
       s.ext_schema_version,
       s.owner_tp_key,
       s.owner_tp_gruppe,
       s.owner_lt_gruppe
FROM (
    SELECT (SELECT sy.value::text FROM public.system sy WHERE sy.key = 'version')         AS db_version,
           COALESCE((SELECT sy.value::text FROM public.system sy WHERE sy.key = 'saldocalc'), '0')
                                                                                           AS saldocalc,
           (SELECT c.value FROM vtro_ext.config c WHERE c.key = 'schema_version')          AS ext_schema_version,
           (SELECT c.value FROM vtro_ext.config c WHERE c.key = 'owner_tp_key')            AS owner_tp_key,
           (SELECT g.name::text FROM vtro_ext.v_owner_gruppen g WHERE g.typ = 'tp')        AS owner_tp_gruppe,
           (SELECT g.name::text FROM vtro_ext.v_owner_gruppen g WHERE g.typ = 'lt')        AS owner_lt_gruppe
) s;

-- 10. Änderungszähler der Anwendung
CREATE OR REPLACE VIEW vtro_ext.v_tablechanges AS
SELECT t.tablename,
       t.value
FROM public.tablechanges t
WHERE t.tablename IN ('bewegungen', 'bewegungen_kopf', 'tauschpartner', 'ladungstraeger');

-- 11. Stammdaten, nur was die Cloud, ihre E-Mails und ihre Masken brauchen
CREATE OR REPLACE VIEW vtro_ext.v_stammdaten_tp AS
SELECT t.key, t.kurzbez, t.refno, t.bez1, t.bez2, t.land, t.email,
       t.inaktiv <> 0 AS inaktiv,
       t.edit_time
FROM public.tauschpartner t
WHERE t.killed = 0;

CREATE OR REPLACE VIEW vtro_ext.v_stammdaten_lt AS
SELECT l.key, l.kurzbez, l.refno, l.bez1, l.bez2, l.weight,
       l.inaktiv <> 0 AS inaktiv,
       l.edit_time
FROM public.ladungstraeger l
WHERE l.killed = 0;

-- 12. Salden je Partnerpaar und Ladungsträger bis einschließlich p_stichtag (NULL: ohne
--     Datumsgrenze). Summen über nur NULL bleiben NULL wie die leere Zelle der Anwendung.
CREATE OR REPLACE FUNCTION vtro_ext.f_monatssaldo(p_stichtag DATE DEFAULT NULL)
RETURNS TABLE (
    tp_key          BIGINT,
    gegen_tp_key    BIGINT,
    lt_key          BIGINT,
    lt_kurzbez      TEXT,
    lt_refno        TEXT,
    lt_price        NUMERIC,
    eingang         BIGINT,
    ausgang         BIGINT,
    saldo           BIGINT,
    veingang        BIGINT,
    vausgang        BIGINT,
    vsaldo          BIGINT,
    lt_price_saldo  NUMERIC,
    saldo_richtung  INTEGER,
    stichtag        DATE
)
LANGUAGE sql STABLE SECURITY INVOKER
AS $f$
    SELECT b.tp_key::bigint,
           b.gegen_tp_key::bigint,
           b.lt_key::bigint,
           b.lt_kurzbez::text,
           b.lt_refno::text,
           b.lt_price::numeric,
           sum(b.eingang)::bigint,
           sum(b.ausgang)::bigint,
           ((sum(b.eingang) - sum(b.ausgang)) * s.saldo_richtung)::bigint,
           sum(b.veingang)::bigint,
           sum(b.vausgang)::bigint,
           ((sum(b.veingang) - sum(b.vausgang)) * s.saldo_richtung)::bigint,
           ((sum(b.eingang) - sum(b.ausgang)) * b.lt_price)::numeric,
           s.saldo_richtung::integer,
           p_stichtag
    FROM vtro_ext.v_buchungen b
    CROSS JOIN vtro_ext.v_systeminfo s
    WHERE p_stichtag IS NULL
       OR b.zeit < vtro_ext.f_zeit((p_stichtag + 1)::timestamp)
    GROUP BY b.tp_key, b.gegen_tp_key, b.lt_key, b.lt_kurzbez, b.lt_refno, b.lt_price,
             s.saldo_richtung
$f$;

-- 13. Saldo ohne Datumsgrenze
CREATE OR REPLACE VIEW vtro_ext.v_monatssaldo AS
SELECT * FROM vtro_ext.f_monatssaldo(NULL);

-- 13a. Eingabestand: ein Fingerabdruck von allem, woraus der Connector einen Upload bis
--      p_bis (Wanduhrsekunden, ausschließlich) rechnet. Gleicher Wert in zwei Schnappschüssen
--      heißt: keine Buchung vor p_bis angelegt, geändert oder gelöscht, kein Kopf über die
--      Grenze verschoben, Partner, Ladungsträger, Gruppen, Einstellungen und config gleich.
--      Für Köpfe und Bewegungen zählt die Zeilenfassung (Schlüssel und xmin; jede Änderung
--      schreibt eine neue), als 64-Bit-Streuwert exakt summiert, dazu die Anzahl; die
--      Bewegungen vor p_bis sind alle Bewegungen ohne die der Köpfe ab p_bis;
--      die kleinen Tabellen gehen mit ihrem ganzen Inhalt ein. Buchungen ab p_bis (der
--      laufende Monat) gehen nicht ein. Ein Lesevorgang über beide Tabellen ohne Sortierung,
--      weit billiger als die Salden selbst; der Connector rechnet nur neu, wenn sich der Wert
--      seit dem letzten Bau geändert hat. Rechte des Eigentümers wie bei den Views, weil
--      vtro_connector die Kerntabellen nicht lesen darf.
CREATE OR REPLACE FUNCTION vtro_ext.f_eingabestand(p_bis NUMERIC)
RETURNS TEXT
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = pg_catalog, pg_temp
SET max_parallel_workers_per_gather = 0
SET jit = off
AS $f$
    WITH kopf AS MATERIALIZED (
        SELECT count(*) FILTER (WHERE k.zeit < p_bis) AS n,
               sum(hashint8extended(k.key::bigint, k.xmin::text::bigint)::numeric)
                   FILTER (WHERE k.zeit < p_bis) AS h,
               array_agg(k.key) FILTER (WHERE NOT (k.zeit < p_bis)) AS neu
        FROM public.bewegungen_kopf k
    ), bew AS (
        SELECT count(*) AS n, sum(hashint8extended(b.key::bigint, b.xmin::text::bigint)::numeric) AS h
        FROM public.bewegungen b
    ), bew_neu AS (
        SELECT count(*) AS n, COALESCE(sum(hashint8extended(b.key::bigint, b.xmin::text::bigint)::numeric), 0) AS h
        FROM public.bewegungen b
        WHERE b.bewegungen_kopf_key = ANY (COALESCE((SELECT neu FROM kopf), '{}'))
    )
    -- format schreibt NULL (leere Tabelle, keine Zeile) als leeren Text an seinen Platz.
    SELECT format('%s/%s/%s/%s/%s/%s/%s/%s/%s/%s', ka.n, ka.h, bw.n - bn.n, bw.h - bn.h,
        (SELECT md5(string_agg(t::text, E'\n' ORDER BY t.key)) FROM public.tauschpartner t),
        (SELECT md5(string_agg(l::text, E'\n' ORDER BY l.key)) FROM public.ladungstraeger l),
        (SELECT md5(string_agg(g::text, E'\n' ORDER BY g.key)) FROM public.groups g),
        (SELECT md5(string_agg(r::text, E'\n' ORDER BY r::text)) FROM public.grouprelations r),
        (SELECT md5(string_agg(s::text, E'\n' ORDER BY s.key)) FROM public.system s),
        (SELECT md5(string_agg(c::text, E'\n' ORDER BY c.key)) FROM vtro_ext.config c))
    FROM kopf ka, bew bw, bew_neu bn
$f$;

-- 14. Rückweg: Entscheidungen der Partner (Schreiber: Connector, nur Einfügen;
--     Leser und Status: Import der Anwendung)
CREATE TABLE IF NOT EXISTS vtro_ext.saldo_bestaetigung (
    key                             BIGSERIAL PRIMARY KEY,
    command_id                      TEXT    NOT NULL,
    cloud_confirmation_id           TEXT    NOT NULL,
    snapshot_id                     TEXT    NOT NULL DEFAULT '',
    periode                         TEXT    NOT NULL DEFAULT '',
    stichtag                        TEXT    NOT NULL DEFAULT '',
    tp_key                          BIGINT  NOT NULL,
    lt_key                          BIGINT  NOT NULL,
    bewegung_key                    BIGINT  NOT NULL DEFAULT 0,
    decision                        TEXT    NOT NULL,
    korrektur_menge                 NUMERIC,
    kommentar                       TEXT    NOT NULL DEFAULT '',
    bestaetigt_von                  TEXT    NOT NULL DEFAULT '',
    bestaetigt_um_zeit              NUMERIC,
    saldo_richtung                  INTEGER,
    source_counter_bewegungen       BIGINT,
    source_counter_bewegungen_kopf  BIGINT,
    soll_tp1_lt                     INTEGER,
    soll_tp1_lt_multi               INTEGER,
    soll_tp2_lt                     INTEGER,
    soll_tp2_lt_multi               INTEGER,
    soll_zeit                       NUMERIC,
    soll_kopf_key                   BIGINT,
    soll_tp1_key                    BIGINT,
    soll_tp2_key                    BIGINT,
    soll_saldo                      NUMERIC,
    status                          TEXT    NOT NULL DEFAULT 'pending',
    import_zeit                     NUMERIC,
    import_user                     TEXT    NOT NULL DEFAULT '',
    import_valid_key                BIGINT,
    created_zeit                    NUMERIC NOT NULL DEFAULT floor(extract(epoch FROM LOCALTIMESTAMP)),
    uebertrag_bis                   TEXT,
    CONSTRAINT saldo_bestaetigung_command_id_uniq UNIQUE (command_id),
    CONSTRAINT saldo_bestaetigung_conf_row_uniq UNIQUE (cloud_confirmation_id, lt_key, bewegung_key),
    CONSTRAINT saldo_bestaetigung_decision_chk CHECK (decision IN ('confirmed', 'corrected', 'disputed')),
    CONSTRAINT saldo_bestaetigung_status_chk CHECK (status IN ('pending', 'imported', 'storniert')),
    CONSTRAINT saldo_bestaetigung_confirm_row_chk CHECK (decision <> 'confirmed' OR bewegung_key > 0)
);

-- Seit 1.4.0; ältere Datenbanken bekommen die Spalte angehängt, so bleibt sie überall die letzte.
ALTER TABLE vtro_ext.saldo_bestaetigung ADD COLUMN IF NOT EXISTS uebertrag_bis TEXT;

CREATE INDEX IF NOT EXISTS saldo_bestaetigung_status_idx
    ON vtro_ext.saldo_bestaetigung (status);
CREATE INDEX IF NOT EXISTS saldo_bestaetigung_tp_lt_periode_idx
    ON vtro_ext.saldo_bestaetigung (tp_key, lt_key, periode);

-- 15. Rückweg: Hinweise ohne Entscheidung (zum Beispiel eine unzustellbare E-Mail)
CREATE TABLE IF NOT EXISTS vtro_ext.hinweis (
    key               BIGSERIAL PRIMARY KEY,
    command_id        TEXT    NOT NULL,
    cloud_hinweis_id  TEXT    NOT NULL,
    art               TEXT    NOT NULL,
    tp_key            BIGINT  NOT NULL,
    lt_key            BIGINT  NOT NULL DEFAULT 0,
    snapshot_id       TEXT    NOT NULL DEFAULT '',
    periode           TEXT    NOT NULL DEFAULT '',
    stichtag          TEXT    NOT NULL DEFAULT '',
    betrifft_email    TEXT    NOT NULL DEFAULT '',
    text              TEXT    NOT NULL DEFAULT '',
    detail            TEXT    NOT NULL DEFAULT '',
    erkannt_um_zeit   NUMERIC,
    status            TEXT    NOT NULL DEFAULT 'pending',
    import_zeit       NUMERIC,
    import_user       TEXT    NOT NULL DEFAULT '',
    created_zeit      NUMERIC NOT NULL DEFAULT floor(extract(epoch FROM LOCALTIMESTAMP)),
    CONSTRAINT hinweis_command_id_uniq UNIQUE (command_id),
    CONSTRAINT hinweis_cloud_id_uniq UNIQUE (cloud_hinweis_id),
    CONSTRAINT hinweis_status_chk CHECK (status IN ('pending', 'imported'))
);

CREATE INDEX IF NOT EXISTS hinweis_status_idx ON vtro_ext.hinweis (status);
CREATE INDEX IF NOT EXISTS hinweis_tp_art_idx ON vtro_ext.hinweis (tp_key, art);

-- 16. Rechte
REVOKE ALL ON SCHEMA vtro_ext FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA vtro_ext FROM PUBLIC;
REVOKE ALL ON ALL SEQUENCES IN SCHEMA vtro_ext FROM PUBLIC;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA vtro_ext FROM PUBLIC;
ALTER DEFAULT PRIVILEGES IN SCHEMA vtro_ext REVOKE ALL ON TABLES FROM PUBLIC;
ALTER DEFAULT PRIVILEGES IN SCHEMA vtro_ext REVOKE ALL ON SEQUENCES FROM PUBLIC;
ALTER DEFAULT PRIVILEGES IN SCHEMA vtro_ext REVOKE ALL ON FUNCTIONS FROM PUBLIC;

GRANT USAGE ON SCHEMA vtro_ext TO vtro_connector, vtro_desktop;

GRANT SELECT ON vtro_ext.v_owner_gruppen, vtro_ext.v_owner_gruppenmitglieder,
                vtro_ext.v_buchungen, vtro_ext.v_monatssaldo,
                vtro_ext.v_stammdaten_tp, vtro_ext.v_stammdaten_lt,
                vtro_ext.v_systeminfo, vtro_ext.v_tablechanges,
                vtro_ext.config
    TO vtro_connector;
GRANT EXECUTE ON FUNCTION vtro_ext.f_monatssaldo(DATE), vtro_ext.f_zeit(TIMESTAMP),
                          vtro_ext.f_zeit_ts(NUMERIC), vtro_ext.f_eingabestand(NUMERIC)
    TO vtro_connector;
GRANT SELECT, INSERT ON vtro_ext.saldo_bestaetigung, vtro_ext.hinweis TO vtro_connector;
GRANT USAGE ON SEQUENCE vtro_ext.saldo_bestaetigung_key_seq, vtro_ext.hinweis_key_seq
    TO vtro_connector;

GRANT SELECT, UPDATE ON vtro_ext.saldo_bestaetigung, vtro_ext.hinweis TO vtro_desktop;
GRANT SELECT ON vtro_ext.config, vtro_ext.v_systeminfo, vtro_ext.v_tablechanges,
                vtro_ext.v_buchungen
    TO vtro_desktop;
GRANT EXECUTE ON FUNCTION vtro_ext.f_monatssaldo(DATE), vtro_ext.f_zeit(TIMESTAMP),
                          vtro_ext.f_zeit_ts(NUMERIC)
    TO vtro_desktop;

COMMENT ON SCHEMA vtro_ext IS
    'Erweiterungsschema des vtro-connectors (1.4.0): Views und Funktionen über dem Kernschema, '
    'Staging-Tabellen für die Antworten der Partner. Rolle vtro_connector liest die Views und '
    'schreibt nur die Staging-Tabellen; Rolle vtro_desktop importiert sie.';
COMMENT ON VIEW vtro_ext.v_buchungen IS
    'Jede Bewegung zweimal, einmal aus der Sicht jedes Tauschpartners, gefiltert wie die '
    'Anwendung im Grundzustand. Gelesen von vtro_connector (Upload) und vtro_desktop.';
COMMENT ON FUNCTION vtro_ext.f_monatssaldo(DATE) IS
    'Salden je Partnerpaar und Ladungsträger bis einschließlich Stichtag (NULL: ohne Grenze), '
    'wie die Saldenberechnung der Anwendung 3.3.6.3. Aufgerufen von vtro_connector.';
COMMENT ON TABLE vtro_ext.saldo_bestaetigung IS
    'Entscheidungen der Tauschpartner aus der Cloud (bestätigt, korrigiert, bestritten). '
    'vtro_connector fügt nur ein; vtro_desktop importiert und setzt status und import_*.';
COMMENT ON TABLE vtro_ext.hinweis IS
    'Hinweise aus der Cloud ohne Entscheidung, etwa eine unzustellbare E-Mail. '
    'vtro_connector fügt nur ein; vtro_desktop importiert und setzt status und import_*.';
