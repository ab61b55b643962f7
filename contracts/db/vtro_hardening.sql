-- vtro_hardening.sql — Rechtehärtung des Kernschemas der Anwendung
--
-- Ausgeführt von einem Superuser, nach vtro_ext.sql. Die Anwendung gibt bei jeder
-- Aktualisierung alle Rechte auf ihre Tabellen an PUBLIC frei; damit erbte jede
-- Anmelderolle, auch vtro_connector, vollen Zugriff auf das Kernschema. Dieses Skript
-- entzieht PUBLIC die Rechte, gibt sie der Gruppenrolle vtro_app und hält den Zustand mit
-- einem Ereignistrigger selbst aufrecht. Es ändert nur Rechte, keine Struktur, und darf
-- beliebig oft wiederholt werden.

-- 1. Gruppenrolle, die die vollen Rechte der Anwendung auf das Kernschema erhält
DO $rolle$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'vtro_app') THEN
        CREATE ROLE vtro_app NOLOGIN;
    END IF;
END
$rolle$;

-- 2. Härtung erneuern: PUBLIC entziehen, vtro_app geben
CREATE OR REPLACE FUNCTION vtro_ext.haertung_erneuern()
RETURNS void
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, public
AS $f$
BEGIN
    PERFORM set_config('vtro_ext.haertung_laeuft', 'on', true);
    REVOKE CREATE ON SCHEMA public FROM PUBLIC;
    REVOKE ALL ON ALL TABLES IN SCHEMA public FROM PUBLIC;
    REVOKE ALL ON ALL SEQUENCES IN SCHEMA public FROM PUBLIC;
    REVOKE ALL ON ALL FUNCTIONS IN SCHEMA public FROM PUBLIC;
    GRANT ALL ON ALL TABLES IN SCHEMA public TO vtro_app;
    GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO vtro_app;
    GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA public TO vtro_app;
    PERFORM set_config('vtro_ext.haertung_laeuft', 'off', true);
END
$f$;

-- 3. Nur der Eigentümer und Superuser dürfen sie aufrufen
REVOKE ALL ON FUNCTION vtro_ext.haertung_erneuern() FROM PUBLIC;
COMMENT ON FUNCTION vtro_ext.haertung_erneuern() IS
    'Entzieht PUBLIC alle Rechte auf das Kernschema (Schema public) und gibt sie der Rolle '
    'vtro_app. Läuft von selbst über den Ereignistrigger vtro_ext_haertung_halten; ein '
    'Superuser darf sie auch von Hand aufrufen: SELECT vtro_ext.haertung_erneuern();';

-- 4. Sofort einmal anwenden
SELECT vtro_ext.haertung_erneuern();

-- 5. Wächter: nach jedem GRANT prüfen, ob PUBLIC wieder Rechte im Kernschema hat.
--    Er wirft nie einen Fehler: ein scheiternder Ereignistrigger ließe jede DDL-Anweisung
--    der Datenbank scheitern, auch die Aktualisierung der Anwendung.
CREATE OR REPLACE FUNCTION vtro_ext.haertung_halten()
RETURNS event_trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = pg_catalog, public
AS $f$
BEGIN
    -- Die eigenen GRANTs von haertung_erneuern lösen den Trigger erneut aus.
    IF current_setting('vtro_ext.haertung_laeuft', true) = 'on' THEN
        RETURN;
    END IF;
    -- Nichts zu tun, solange kein Eintrag für PUBLIC (grantee 0) da ist; sonst liefe die
    -- volle Härtung bei jedem der vielen GRANTs einer Aktualisierung.
    IF NOT EXISTS (
        SELECT 1
        FROM pg_catalog.pg_class c
        JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
        CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a
        WHERE n.nspname = 'public'
          AND c.relkind IN ('r', 'p', 'S')
          AND c.relacl IS NOT NULL
          AND a.grantee = 0
    ) THEN
        RETURN;
    END IF;
    PERFORM vtro_ext.haertung_erneuern();
EXCEPTION WHEN OTHERS THEN
    RETURN;
END
$f$;

REVOKE ALL ON FUNCTION vtro_ext.haertung_halten() FROM PUBLIC;

-- 6. Ereignistrigger neu anlegen
DROP EVENT TRIGGER IF EXISTS vtro_ext_haertung_halten;
CREATE EVENT TRIGGER vtro_ext_haertung_halten
    ON ddl_command_end
    WHEN TAG IN ('GRANT')
    EXECUTE FUNCTION vtro_ext.haertung_halten();

COMMENT ON EVENT TRIGGER vtro_ext_haertung_halten IS
    'Hält die Härtung des Kernschemas: stellt nach jedem GRANT, der PUBLIC wieder Rechte '
    'gibt, mit vtro_ext.haertung_erneuern() den gehärteten Zustand her.';
COMMENT ON ROLE vtro_app IS
    'Gruppenrolle des vtro-connectors: erhält die vollen Rechte der Anwendung auf ihr '
    'Kernschema, seit PUBLIC sie durch die Härtung nicht mehr hat. Die Anmelderolle der '
    'Anwendung ist Mitglied.';
