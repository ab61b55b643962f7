@echo off
rem Removes the connector from this machine: runs vtro-connector.exe from this script's folder
rem with "deinstallieren", with administrator rights, in a console window whose input is the
rem console, with VTRO_AUFRUFER_WARTET=1, and waits until it has ended. Without administrator
rem rights the script starts itself once more, elevated (the Windows prompt), in a console
rem window of its own, and waits for that window. Exit status: the program's.
setlocal
set "programm=%~dp0vtro-connector.exe"
if not exist "%programm%" (
  echo vtro-connector.exe fehlt neben Deinstallieren.cmd. Bitte entpacken Sie den ganzen
  echo Download-Ordner und starten Sie Deinstallieren.cmd dort noch einmal.
  echo Es wurde nichts geaendert.
  pause
  exit /b 1
)
rem The elevated copy (argument "fenster") runs the program in any case: the program itself
rem checks its rights and says so.
if /i "%~1"=="fenster" goto erhoeht
rem Only an administrator gets an answer from "net session"; fltmc serves where the Server
rem service is switched off.
net session >nul 2>&1 && goto erhoeht
fltmc >nul 2>&1 && goto erhoeht

rem The elevated process does not inherit this environment: the path reaches PowerShell only.
set "VTRO_STARTER=%~f0"
powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -Command "$q=[char]34; try { $p = Start-Process -FilePath $env:ComSpec -ArgumentList ('/d /c '+$q+$q+$env:VTRO_STARTER+$q+' fenster'+$q) -Verb RunAs -Wait -PassThru; exit $p.ExitCode } catch { exit 1223 }"
set status=%errorlevel%
if "%status%"=="1223" (
  echo Die Deinstallation braucht Administratorrechte, und die Rueckfrage von Windows
  echo wurde nicht bestaetigt. Es wurde nichts geaendert.
  pause
)
exit /b %status%

:erhoeht
set VTRO_AUFRUFER_WARTET=1
"%programm%" deinstallieren
set status=%errorlevel%
rem The window stays open until the summary has been read.
echo.
pause
exit /b %status%
