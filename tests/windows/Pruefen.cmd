@echo off
rem Runs every test program of this kit one after the other and writes one report,
rem Pruefbericht.txt, beside this file: each program's result and the sum, then each program's
rem output. A program writes into its own file (folder Ausgaben), never into the report: a
rem process it leaves behind for a moment (wine starts its desktop process that way) would
rem otherwise hold the report open and every later line of it would be lost.
rem Start it with administrator rights (right click, "Als Administrator ausfuehren"): the
rem service cases need them. Programs that need the PostgreSQL test cluster run only when
rem VTRO_TEST_PG_PORT and VTRO_TEST_PG_SOCKDIR name one (with VTRO_TEST_PG_SUPERPASS, the
rem password of its superuser postgres over TCP); otherwise they are reported as skipped.
rem Cases that only a Windows host can check are skipped under wine, with their reason.
rem   Pruefen.cmd [ohne-pause]     exit status 0 when nothing failed, else 1
setlocal enabledelayedexpansion
cd /d "%~dp0"
set "bericht=%~dp0Pruefbericht.txt"
set bestanden=0
set fehlgeschlagen=0
set uebersprungen=0
> "%bericht%" echo Pruefbericht des Testpakets von vtro-connector
>> "%bericht%" type "%~dp0fassung.txt"
>> "%bericht%" echo Rechner: %COMPUTERNAME%, Beginn: %DATE% %TIME%
set "ausgaben=%~dp0Ausgaben"
if exist "%ausgaben%" rmdir /s /q "%ausgaben%"
mkdir "%ausgaben%"
>> "%bericht%" echo.
for /f "usebackq tokens=1,2,3" %%a in ("%~dp0pruefliste.txt") do call :pruefe %%a %%b "%%c"
>> "%bericht%" echo.
>> "%bericht%" echo Ende: %DATE% %TIME%
>> "%bericht%" echo SUMME: !bestanden! bestanden, !fehlgeschlagen! fehlgeschlagen, !uebersprungen! uebersprungen
for /f "usebackq tokens=1,2,3" %%a in ("%~dp0pruefliste.txt") do call :anhaengen %%a %%b
echo.
echo SUMME: !bestanden! bestanden, !fehlgeschlagen! fehlgeschlagen, !uebersprungen! uebersprungen
echo Bericht: %bericht%
set status=0
if !fehlgeschlagen! gtr 0 set status=1
if /i not "%~1"=="ohne-pause" pause
exit /b %status%

:pruefe
rem Jumps only, no "exit /b" inside a block: wine's cmd ends the whole loop there.
if "%2"=="beilage" goto :eof
set "ohnecluster="
if "%2"=="pg" if not defined VTRO_TEST_PG_PORT set ohnecluster=1
if "%2"=="pg" if not defined VTRO_TEST_PG_SOCKDIR set ohnecluster=1
if defined ohnecluster goto ohnecluster
echo %1 ...
"%~dp0%1.exe" %~3 > "%ausgaben%\%1.txt" 2>&1
if errorlevel 1 goto fehlgeschlagen
>> "%bericht%" echo ERGEBNIS %1: bestanden
set /a bestanden+=1
goto :eof

:fehlgeschlagen
>> "%bericht%" echo ERGEBNIS %1: FEHLGESCHLAGEN
echo %1: FEHLGESCHLAGEN
set /a fehlgeschlagen+=1
goto :eof

:ohnecluster
>> "%bericht%" echo ERGEBNIS %1: uebersprungen, braucht den PostgreSQL-Testcluster - VTRO_TEST_PG_PORT und VTRO_TEST_PG_SOCKDIR fehlen
echo %1: uebersprungen, kein PostgreSQL-Testcluster
set /a uebersprungen+=1
goto :eof

:anhaengen
rem The output of one program, after all have run. A file still held by a process the program
rem left behind is tried again for up to ten seconds.
if "%2"=="beilage" goto :eof
if not exist "%ausgaben%\%1.txt" goto :eof
>> "%bericht%" echo.
>> "%bericht%" echo ===== Ausgabe von %1
set versuche=0
:anhaengen_nochmal
type "%ausgaben%\%1.txt" >> "%bericht%" 2>nul && goto :eof
set /a versuche+=1
if !versuche! geq 10 goto anhaengen_aufgegeben
ping -n 2 127.0.0.1 >nul
goto anhaengen_nochmal
:anhaengen_aufgegeben
>> "%bericht%" echo (Ausgabe nicht lesbar: %ausgaben%\%1.txt ist noch geoeffnet)
goto :eof
