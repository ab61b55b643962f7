// The paths of the build's own programs, scripts and folders that tests use, as C strings.
// Their values sit in a source that CMake generates per test program (vtro_testpfade in
// cmake/VtroHelpers.cmake); a test names them by the macros VTRO_CONNECTOR_BIN etc., which
// stand for these arrays. Declared here for every test, defined only where a test asks.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
extern const char vtro_testpfad_VTRO_CONNECTOR_BIN[];
extern const char vtro_testpfad_VTRO_CONNECTOR_EXE[];
extern const char vtro_testpfad_VTRO_VORGAENGER_BIN[];
extern const char vtro_testpfad_VTRO_KURZFRIST_BIN[];
extern const char vtro_testpfad_VTRO_WIRT_PROBE[];
extern const char vtro_testpfad_VTRO_STARTER[];
extern const char vtro_testpfad_VTRO_QUELLEN[];
extern const char vtro_testpfad_VTRO_FENSTER_BILDER[];
extern const char vtro_testpfad_VTRO_ZUSTAND_BILDER[];
#ifdef __cplusplus
}
#endif
