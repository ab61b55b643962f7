#!/bin/sh
# Removes the connector from this machine: runs the program that lies beside this script with
# `deinstallieren`, as root (through sudo when needed, keeping ProgramData), in the foreground,
# and returns its exit status. The variable VTRO_AUFRUFER_WARTET tells the program that its
# caller waits for it, so typed answers and passwords reach the program and nothing else.
ordner=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P) || exit 1
cd "$ordner" || exit 1
if [ "$(id -u)" -eq 0 ]; then
  VTRO_AUFRUFER_WARTET=1
  export VTRO_AUFRUFER_WARTET
  exec ./vtro-connector deinstallieren
fi
# sudo resets the environment: the two values are handed over through env, run as root.
if [ -n "${ProgramData+x}" ]; then
  exec sudo -- env "ProgramData=$ProgramData" VTRO_AUFRUFER_WARTET=1 ./vtro-connector deinstallieren
fi
exec sudo -- env VTRO_AUFRUFER_WARTET=1 ./vtro-connector deinstallieren
