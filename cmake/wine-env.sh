# Sourced by the Wine helpers: the environment of one throwaway prefix.
# $1 = root folder of the harness, $2 = win64 or win32
wb_wine_env() {
  export WINEPREFIX="$1/$2"
  export WINEARCH="$2"
  # A HOME of its own: a prefix's Desktop and Documents link into HOME.
  export HOME="$1/home"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  if [ -f "$1/display" ]; then export DISPLAY="$(cat "$1/display")"; fi
  mkdir -p "$HOME"
}
