# Sourced by the Wine helpers: the environment of one throwaway prefix.
# $1 = root folder of the harness, $2 = win64 or win32
# A root whose file "loader" names a Wine loader uses it (the x86_64 test
# build calls the 64-bit loader directly, since the wine script picks the
# 32-bit one whenever it is installed); otherwise the wine script.
wb_wine_env() {
  export WINEPREFIX="$1/$2"
  export WINEARCH="$2"
  # A HOME of its own: a prefix's Desktop and Documents link into HOME.
  export HOME="$1/home"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
  if [ -f "$1/display" ]; then export DISPLAY="$(cat "$1/display")"; fi
  WB_WINE=wine
  if [ -f "$1/loader" ]; then
    WB_WINE=$(cat "$1/loader")
    export WINELOADER="$WB_WINE"
  fi
  mkdir -p "$HOME"
}
