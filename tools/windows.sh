#!/usr/bin/env bash
# Builds, tests and packages the connector for 64-bit Windows on this Debian
# machine, with MinGW-w64, wine64 and NSIS.
#
#   tools/windows.sh [build] [package] [test] [scenes] [CTEST ARGS]
#
# Without a step it runs the first three in that order (test installs the
# package); scenes saves the window's scenes under Wine at every display
# scaling.
# Other arguments go to ctest, for example: tools/windows.sh test -R Settings
#
# build    installs the Debian packages that are missing, builds the Windows
#          libraries from Debian's own source packages (once: a stamp file per
#          library, so a second run or a run after an interruption reuses what
#          is built), then the connector and its tests
# test     runs the test executables under wine64 through ctest, then starts
#          the program with its window under Wine and a virtual X display and
#          saves a screenshot, and installs, starts and uninstalls the installer
# package  the portable zip and the per-user installer, under build-windows/
#
# Signing: when VX_SIGN_PKCS12 (a PKCS#12 file with a code-signing
# certificate) and VX_SIGN_PASSWORD_FILE (a file with its password) are set,
# package signs both programs, the uninstaller and the installer with
# Authenticode (packaging/windows/sign.sh), with a timestamp from
# VX_SIGN_TIMESTAMP when that is set, and verifies every signature against
# the system's authorities or those of VX_SIGN_CA (and VX_SIGN_TSA_CA for the
# timestamp's). Certificates never live in
# the tree. test signs copies with a throw-away certificate of its own.
#
# Everything built for Windows outside the repository lives under
# VX_WINDOWS_CACHE (default ~/.cache/vorlantix-connector/windows): sources/,
# build/, prefix/ (the libraries), stamps/, wineprefix/ and times.log.
set -Eeuo pipefail
shopt -s inherit_errexit
# A step that fails says where, rather than the run just ending.
trap 'rc=$?; printf "[windows] failed (exit %s) at tools/windows.sh line %s: %s\n" "$rc" "$LINENO" "$BASH_COMMAND" >&2' ERR
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache="${VX_WINDOWS_CACHE:-$HOME/.cache/vorlantix-connector/windows}"
sources="$cache/sources"
builds="$cache/build"
prefix="$cache/prefix"
stamps="$cache/stamps"
build="${VX_WINDOWS_BUILD_DIR:-$root/build-windows}"
toolchain="$root/cmake/mingw-w64.cmake"
jobs="${VX_WINDOWS_JOBS:-2}"
mingw=x86_64-w64-mingw32
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX="$cache/wineprefix"
# ccache hashes paths relative to the clone, so another clone of the same
# sources reuses the objects compiled for the first.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export WINEDEBUG="${WINEDEBUG:--all}"
# Without winemenubuilder the harness's installs write no menu entries or
# icons into the developer's own desktop.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"

# The hardening every Windows library is built with, as the connector's own
# programs are (cmake/hardening.cmake): stack protector and fortified
# functions (their runtime is MinGW's libssp-0.dll, shipped beside the
# libraries that need it), a relocatable image at a random address anywhere
# in the 64-bit space, and data never executable.
HARDEN_CFLAGS="-fstack-protector-strong -D_FORTIFY_SOURCE=2"
HARDEN_LDFLAGS="-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va"

log() { printf '[windows] %s\n' "$*" >&2; }
quiet() { nice -n 10 "$@"; }

PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools libz-mingw-w64-dev wine64 nsis qt6-base-dev qt6-base-dev-tools
  xvfb xauth imagemagick xdotool dpkg-dev tcl cmake ninja-build pkg-config zip osslsigncode
  nlohmann-json3-dev libcli11-dev libboost-url1.81-dev libboost1.81-dev
)

install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# apt-get source with a private configuration: an update that sees only a
# deb-src list would replace the machine's own package lists.
apt_src() {
  local conf="$cache/apt"
  mkdir -p "$conf/lists/partial"
  if [ ! -f "$conf/sources.sources" ]; then
    cat >"$conf/sources.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  fi
  apt-get -qq -o APT::Sandbox::User=root -o Dir::Etc::SourceList="$conf/sources.sources" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$conf/lists" "$@"
}

# Unpacks Debian's source package NAME (upstream sources, without Debian's
# build files) into $sources/NAME and prints that folder.
fetch_source() {
  local name=$1 dir="$sources/$1"
  if [ ! -f "$dir/.unpacked" ]; then
    local dl="$sources/download/$name"
    mkdir -p "$dl"
    if ! ls "$dl"/*.dsc >/dev/null 2>&1; then
      [ -f "$cache/apt/.updated" ] || { apt_src update && touch "$cache/apt/.updated"; }
      (cd "$dl" && apt_src source --download-only "$name") >&2
    fi
    rm -rf "$dir"
    (cd "$dl" && dpkg-source -x --skip-debianization "$(ls "$dl"/*.dsc | head -1)" "$dir") >/dev/null
    touch "$dir/.unpacked"
  fi
  echo "$dir"
}

cmake_lib() { # NAME SOURCE_DIR [cmake options...]
  local name=$1 src=$2
  shift 2
  rm -rf "$builds/$name"
  quiet cmake -S "$src" -B "$builds/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVX_WINDOWS_PREFIX="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$HARDEN_CFLAGS" -DCMAKE_CXX_FLAGS="$HARDEN_CFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$HARDEN_LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$HARDEN_LDFLAGS" \
    -DCMAKE_MODULE_LINKER_FLAGS="$HARDEN_LDFLAGS" "$@" >/dev/null
  quiet cmake --build "$builds/$name" -j "$jobs" >/dev/null
  quiet cmake --install "$builds/$name" >/dev/null
}

# OpenSSL reads no configuration file unless a program asks for one by name
# (the connector asks for none, process_guard.h) and can load no code at all:
# no modules, no engines, no shared-object loader. Its folders are the ones
# OpenSSL's own Windows builds use, which only administrators may write,
# and not the library prefix on this machine: Windows would read a path
# without a drive from the root of the current drive, where any account may
# make the folder.
OPENSSL_FOLDERS=(
  "OPENSSLDIR=C:/Program Files/Common Files/SSL"
  "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
  "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules"
)

lib_openssl() {
  local src
  src=$(fetch_source openssl)
  rm -rf "$builds/openssl" && mkdir -p "$builds/openssl"
  # shellcheck disable=SC2086 # the flags are words of their own
  (cd "$builds/openssl" &&
    CC=gcc-posix CXX=g++-posix quiet "$src/Configure" mingw64 --cross-compile-prefix=$mingw- \
      no-tests no-autoload-config no-dso no-engine --prefix="$prefix" --libdir=lib \
      $HARDEN_CFLAGS $HARDEN_LDFLAGS >/dev/null &&
    quiet make -j "$jobs" build_libs "${OPENSSL_FOLDERS[@]}" >/dev/null &&
    quiet make install_dev "${OPENSSL_FOLDERS[@]}" >/dev/null)
}

lib_curl() {
  local src
  src=$(fetch_source curl)
  cmake_lib curl "$src" -DBUILD_SHARED_LIBS=ON -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DCURL_DISABLE_LDAP=ON \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBPSL=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON
}

lib_sqlite() {
  local src b="$builds/sqlite"
  src=$(fetch_source sqlite3)
  rm -rf "$b" && mkdir -p "$b"
  # The amalgamation is made on the build machine (it runs tclsh), then
  # compiled for Windows into a DLL with its import library.
  # shellcheck disable=SC2086 # the flags are words of their own
  (cd "$b" && quiet "$src/configure" --disable-tcl >/dev/null && quiet make sqlite3.c >/dev/null &&
    quiet $mingw-gcc-posix -O2 $HARDEN_CFLAGS -shared -DSQLITE_ENABLE_COLUMN_METADATA \
      -DSQLITE_THREADSAFE=1 sqlite3.c -o sqlite3.dll $HARDEN_LDFLAGS -Wl,--out-implib,libsqlite3.dll.a)
  mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include"
  cp "$b/sqlite3.dll" "$prefix/bin/"
  cp "$b/libsqlite3.dll.a" "$prefix/lib/"
  cp "$b/sqlite3.h" "$b/sqlite3ext.h" "$prefix/include/" 2>/dev/null || cp "$b/sqlite3.h" "$prefix/include/"
}

lib_libzip() {
  local src
  src=$(fetch_source libzip)
  cmake_lib libzip "$src" -DBUILD_SHARED_LIBS=ON -DENABLE_WINDOWS_CRYPTO=ON \
    -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}

lib_mosquitto() {
  local src
  src=$(fetch_source mosquitto)
  # Its CMakeLists links a fixed C:\pthreads library on Windows; MinGW's
  # winpthreads serves instead.
  perl -0pi -e 's/if \(WIN32\)(\s*\n\s*if \(CMAKE_CL_64\))/if (WIN32 AND NOT MINGW)$1/' "$src/CMakeLists.txt"
  cmake_lib mosquitto "$src" -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF \
    -DWITH_CJSON=OFF -DDOCUMENTATION=OFF -DWITH_TLS=ON -DWITH_LIB_CPP=OFF -DWITH_STATIC_LIBRARIES=OFF \
    -DOPENSSL_ROOT_DIR="$prefix"
  # Its install step leaves out the import libraries.
  find "$builds/mosquitto" -name '*.dll.a' -exec cp {} "$prefix/lib/" \;
}

lib_googletest() {
  local src
  src=$(fetch_source googletest)
  cmake_lib googletest "$src" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON
}

lib_httplib() {
  # The test fakes' HTTP(S) server: upstream's single header (Debian's Linux
  # package splits it into a header and a shared library).
  local src
  src=$(fetch_source cpp-httplib)
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$src/httplib.h" "$prefix/include/httplib.h"
  cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<EOF
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: 0.11.4
Requires: openssl
Cflags: -I$prefix/include -DCPPHTTPLIB_OPENSSL_SUPPORT
Libs: -lws2_32 -lcrypt32
EOF
}

lib_headers() {
  # Header-only libraries come from the build machine; only their headers and
  # CMake package files go into the prefix, so no Linux library can leak in.
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  local h
  for h in nlohmann CLI boost; do ln -sfn "/usr/include/$h" "$prefix/include/$h"; done
  rm -rf "$prefix/share/cmake/nlohmann_json" "$prefix/share/cmake/CLI11"
  cp -r /usr/share/cmake/nlohmann_json /usr/share/cmake/CLI11 "$prefix/share/cmake/"
}

lib_qt() {
  local src
  src=$(fetch_source qt6-base)
  # Without OpenGL and Direct2D two Windows sources need their guards widened.
  sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
    "$src/src/plugins/platforms/windows/qwindowswindow.cpp"
  sed -i 's/^#if QT_CONFIG(directwrite3)$/#if QT_CONFIG(directwrite3) \&\& QT_CONFIG(direct2d)/' \
    "$src/src/plugins/platforms/windows/qwindowsintegration.cpp"
  local off=() f
  for f in sql network tabletevent opengl dbus printsupport concurrent xml vulkan \
    direct2d system_zlib freetype; do off+=("-DFEATURE_$f=OFF"); done
  # Accessibility is asked for by name: without it a screen reader on
  # Windows sees nothing of the window.
  cmake_lib qt "$src" -DBUILD_SHARED_LIBS=ON -DQT_HOST_PATH=/usr -DFEATURE_accessibility=ON \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DQT_BUILD_EXAMPLES=OFF \
    -DQT_BUILD_TESTS=OFF -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF "${off[@]}"
}

LIBS=(headers openssl curl sqlite libzip mosquitto googletest httplib qt)
# The libraries built against another one's headers, which must be built
# again when it is.
declare -A LIB_NEEDS=([curl]=openssl [mosquitto]=openssl)

# A digest of how a library is built: its recipe above, the shared CMake
# step, the toolchain file, the hardening flags and OpenSSL's folders, and
# the digests of the libraries it is built against. Its stamp keeps the
# digest, so a cache built another way (or by a version of this script that
# kept empty stamps) builds the library again by itself.
recipe_digest() {
  local lib=$1 need
  {
    declare -f "lib_$lib" cmake_lib
    cat "$toolchain"
    printf '%s\n' "$HARDEN_CFLAGS" "$HARDEN_LDFLAGS" "${OPENSSL_FOLDERS[@]}"
    for need in ${LIB_NEEDS[$lib]:-}; do recipe_digest "$need"; done
  } | sha256sum | cut -d' ' -f1
}

build_libs() {
  mkdir -p "$stamps" "$sources" "$builds" "$prefix"
  local lib start digest
  for lib in "${LIBS[@]}"; do
    digest=$(recipe_digest "$lib")
    [ -f "$stamps/$lib" ] && [ "$(cat "$stamps/$lib")" = "$digest" ] && continue
    log "building $lib (once; cached under $cache)"
    # A build that stops halfway leaves no stamp that could pass for it.
    rm -f "$stamps/$lib"
    start=$(date +%s)
    "lib_$lib"
    echo "$lib $(($(date +%s) - start))s $(date -u +%FT%TZ)" >>"$cache/times.log"
    echo "$digest" >"$stamps/$lib"
  done
}

# ---- the connector ----

# The program's version as it says it ("0.8.1-beta"), which the build writes
# from the program's own source, and its numbers alone ("0.8.1").
version() { cat "$build/connector/program/version.txt"; }
version_number() { version | sed 's/^\([0-9.]*\).*/\1/'; }

# The window is built once Qt is (Qt builds last and longest).
with_window() { [ -f "$stamps/qt" ] && echo ON || echo OFF; }

build_connector() {
  log "building the connector for Windows in $build (window: $(with_window))"
  quiet cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVX_WINDOWS_PREFIX="$prefix" -DCMAKE_PREFIX_PATH="$prefix" -DQT_HOST_PATH=/usr \
    -DCMAKE_BUILD_TYPE=Release -DVX_WERROR=ON -DVX_BUILD_TESTS=ON -DVX_BUILD_BENCH=OFF \
    -DVX_BUILD_WINDOW="$(with_window)" >/dev/null
  quiet cmake --build "$build" -j "$jobs"
}

# ---- Wine ----

# Windows-style search path for the DLLs of the libraries and of MinGW.
dll_dirs() {
  printf '%s\n' "$prefix/bin" "$(dirname "$($mingw-g++-posix -print-libgcc-file-name)")" \
    "/usr/$mingw/lib"
}
winepath_of() { local d out=""; while read -r d; do out+="Z:${d//\//\\};"; done; echo "$out"; }

wine_up() {
  mkdir -p "$WINEPREFIX"
  if [ ! -f "$WINEPREFIX/.vx-ready" ]; then
    log "creating the Wine prefix $WINEPREFIX"
    "$wine" wineboot -u >/dev/null 2>&1 </dev/null || true
    touch "$WINEPREFIX/.vx-ready"
  fi
  # A server that outlives each test, started before ctest: otherwise the
  # first test's server keeps ctest's output pipe open and ctest hangs.
  # wineserver -p refuses to start while another server holds the prefix
  # (the one wineboot just left, or one from an interrupted run).
  wine_down
  "$wineserver" -p 60
  "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  WINEPATH=$(dll_dirs | winepath_of)
  export WINEPATH
}
# Stops this prefix's server and waits until it is gone.
wine_down() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}

# Makes the throw-away prefix $1 ready. It is ready once its first server
# has finished setting it up: a window started before that takes over a
# minute to appear.
scratch_prefix() {
  WINEPREFIX="$1" "$wine" wineboot -u >/dev/null 2>&1 </dev/null || true
  WINEPREFIX="$1" "$wineserver" -w 2>/dev/null || true
}

# The tests' Temp folder has a name that is not ASCII, as a user named
# Jürgen, Юрий or 李明 has it. Wine takes TEMP and TMP from the prefix's
# registry, not from the environment; the next run, or the end of this one,
# sets them back.
NON_ASCII_TEMP="Temp Jürgen Юрий 李明"
set_temp() { # WINDOWS_FOLDER
  local name
  for name in TEMP TMP; do
    LC_ALL=C.UTF-8 "$wine" reg add 'HKCU\Environment' /v "$name" /d "$1" /f \
      </dev/null >/dev/null 2>&1
  done
}
usual_temp() { set_temp "C:\\users\\$(id -un)\\Temp"; }

run_tests() {
  wine_up
  trap 'usual_temp; wine_down' EXIT
  local user
  user=$(id -un)
  mkdir -p "$WINEPREFIX/drive_c/users/$user/Temp/$NON_ASCII_TEMP"
  set_temp "C:\\users\\$user\\Temp\\$NON_ASCII_TEMP"
  log "running the tests under wine64 (TEMP: C:\\users\\$user\\Temp\\$NON_ASCII_TEMP)"
  local started
  started=$(date +%s)
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "${CTEST_ARGS[@]}"
  log "the tests under wine64 took $(($(date +%s) - started)) s"
  usual_temp
  trap wine_down EXIT
  if [ "$(with_window)" = ON ]; then
    # The server the tests kept has no display: a window made through it
    # finds no X driver. The window starts a server of its own on Xvfb.
    wine_down
    window_screenshot
    wine_up
  fi
  console_check
  if [ -f "$(installer_file)" ]; then
    signing_check
    installer_round_trip
  fi
  wine_down
  trap - EXIT
}

# The window under Wine on a virtual display, in a throw-away Wine prefix of
# its own: Wine takes %LOCALAPPDATA% from the prefix, not from the
# environment, so a prefix of its own is the only way to keep the build
# prefix's data folder out of it. It checks that the window's data folder was
# made in the throw-away prefix and nowhere else.
window_screenshot() {
  local shots="${VX_SCREENS_DIR:-$build/screenshots}" scratch status=0 user
  mkdir -p "$shots"
  scratch=$(mktemp -d)
  user=$(id -un)
  local own_data="$WINEPREFIX/drive_c/users/$user/AppData/Local/Vorlantix Connector"
  local before=absent
  [ -e "$own_data" ] && before=$(find "$own_data" -printf '%p %T@\n' | sort | md5sum)
  log "starting the window under Wine and Xvfb in a throw-away prefix; screenshot in $shots/window-wine.png"
  scratch_prefix "$scratch/prefix"
  WINEPREFIX="$scratch/prefix" xvfb-run -a -s "-screen 0 800x900x24" sh -c '
    "$0" "$1" & pid=$!
    # Wine takes its time on a busy machine: wait for the window to map,
    # then for it to paint.
    shown=false
    for _ in $(seq 120); do
      if xdotool search --onlyvisible --name "^Vorlantix Connector" >/dev/null 2>&1; then
        shown=true
        break
      fi
      sleep 0.5
    done
    $shown && sleep 3 && import -window root "$2"
    kill $pid 2>/dev/null; wait $pid 2>/dev/null
    $shown' \
    "$wine" "$build/connector/program/vorlantix-connector.exe" "$shots/window-wine.png" || status=$?
  WINEPREFIX="$scratch/prefix" wine_down
  local made="$scratch/prefix/drive_c/users/$user/AppData/Local/Vorlantix Connector"
  if [ $status -eq 0 ] && [ ! -d "$made" ]; then
    log "the window made no data folder in its throw-away prefix ($made)"
    status=1
  fi
  local after=absent
  [ -e "$own_data" ] && after=$(find "$own_data" -printf '%p %T@\n' | sort | md5sum)
  if [ "$before" != "$after" ]; then
    log "the window touched the build prefix's data folder $own_data"
    status=1
  fi
  rm -rf "$scratch"
  if [ $status -ne 0 ]; then
    log "the window did not come up under Wine within 60 s, or used the wrong data folder"
    return 1
  fi
  [ -s "$shots/window-wine.png" ]
}

# The console twin as a console user runs it: a line with "…" goes to a pipe
# as UTF-8 bytes and to a console as the character itself, and the exit
# status of a failed pairing (1) reaches cmd. The code is refused before
# anything is sent.
console_check() {
  local cli="$build/connector/program/vorlantix-connector-cli.exe" scratch out
  [ -f "$cli" ] || return 0
  scratch=$(mktemp -d)
  printf '@echo off\r\necho abc| "%s" --pair\r\necho status=%%ERRORLEVEL%%\r\n' \
    "Z:${cli//\//\\}" >"$scratch/pair.bat"
  log "the console twin through a pipe and in a console"
  out=$(echo abc | "$wine" "$cli" --pair 2>/dev/null | tr -d '\r' | head -1) || true
  if [ "$out" != "Checking pairing code…" ]; then
    log "through a pipe the console twin printed '$out'"
    rm -rf "$scratch"
    return 1
  fi
  # script(1) gives Wine a terminal, so cmd and the program get a real
  # console; its cursor moves are taken out again (a move right is a space).
  # (cmd's own exit status is not what is checked here.)
  out=$({ script -qec "$wine cmd /c Z:${scratch//\//\\\\}\\\\pair.bat" /dev/null </dev/null || true; } |
    sed -e 's/\x1b\[[0-9]*C/ /g' -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\r')
  rm -rf "$scratch"
  if ! grep -qx "Checking pairing code…" <<<"$out" || ! grep -qx "status=1" <<<"$out"; then
    log "in a console the console twin printed:"
    printf '%s\n' "$out" >&2
    return 1
  fi
  log "console twin: UTF-8 through a pipe, text in a console, exit status 1 reached cmd"
}

# The window's scenes (tests/window/scenes.cpp) under Wine on a virtual
# display, against the test fakes on loopback, at 100, 125, 150 and 200 %
# display scaling: build-windows/scenes/<scale>/ (or $VX_SCREENS_DIR/scenes).
# A throw-away prefix, as for the screenshot.
scenes() {
  local exe="$build/tests/window/window_scenes.exe" scratch scale out status=0
  [ -f "$exe" ] || { log "window_scenes.exe is not built; run: tools/windows.sh build"; return 1; }
  scratch=$(mktemp -d)
  WINEPATH=$(dll_dirs | winepath_of)
  export WINEPATH
  scratch_prefix "$scratch/prefix"
  for scale in 1 1.25 1.5 2; do
    out="${VX_SCREENS_DIR:-$build}/scenes/$scale"
    rm -rf "$out" && mkdir -p "$out"
    log "the window's scenes under Wine at scale $scale into $out"
    # Wine does not hand QT_ variables on to Windows programs: cmd sets it.
    # One screen size for every scale: Wine keeps the first size it saw in
    # the prefix. The scenes save only the part the windows cover.
    WINEPREFIX="$scratch/prefix" xvfb-run -a -s "-screen 0 1800x1800x24" \
      "$wine" cmd /c "set QT_SCALE_FACTOR=$scale&& Z:${exe//\//\\} Z:${out//\//\\}" >&2 ||
      status=$?
    [ $status -eq 0 ] || break
  done
  WINEPREFIX="$scratch/prefix" wine_down
  rm -rf "$scratch"
  return $status
}

# ---- packaging ----

installer_file() { echo "$build/VorlantixConnectorSetup-$(version).exe"; }
zip_file() { echo "$build/VorlantixConnector-$(version)-windows-x64.zip"; }

# Copies the DLLs that `file` needs (and theirs) from the libraries and MinGW
# into `to`; the system's own DLLs stay out.
copy_dlls() {
  local file=$1 to=$2 name dir
  for name in $($mingw-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
    [ -f "$to/$name" ] && continue
    while read -r dir; do
      if [ -f "$dir/$name" ]; then
        cp "$dir/$name" "$to/"
        copy_dlls "$to/$name" "$to"
        break
      fi
    done < <(dll_dirs)
  done
}

package() {
  local programs="$build/connector/program"
  local exe="$programs/vorlantix-connector.exe" cli="$programs/vorlantix-connector-cli.exe"
  [ -f "$exe" ] || { log "no program built; run: tools/windows.sh build"; exit 1; }
  local stage="$build/package/VorlantixConnector"
  rm -rf "$build/package" && mkdir -p "$stage"
  cp "$exe" "$stage/"
  [ -f "$cli" ] && cp "$cli" "$stage/"
  cp "$root/packaging/windows/vorlantix.ico" "$stage/"
  install -D -m 0644 "$root/README.md" "$stage/README.md"
  install -D -m 0644 "$root/docs/user-guide.md" "$stage/docs/user-guide.md"
  if [ -d "$prefix/plugins" ]; then
    mkdir -p "$stage/platforms" "$stage/styles"
    cp "$prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
    cp "$prefix/plugins/styles/qwindowsvistastyle.dll" "$stage/styles/"
    copy_dlls "$stage/platforms/qwindows.dll" "$stage"
    copy_dlls "$stage/styles/qwindowsvistastyle.dll" "$stage"
  fi
  local program
  for program in "$stage"/*.exe; do
    $mingw-strip "$program"
    copy_dlls "$program" "$stage"
  done
  find "$stage" -name '*.dll' -exec $mingw-strip --strip-unneeded {} \;
  stage_licences "$stage"
  check_package "$stage"
  local options=()
  if signing; then
    for program in "$stage"/*.exe; do sign_file "$program"; done
    options+=(-DSIGN_COMMAND="bash $root/packaging/windows/sign.sh")
  fi
  # The program's own terms, when it has any, are a page of the installer.
  local terms
  for terms in "$root/LICENSE" "$root/LICENSE.txt" "$root/LICENSE.md"; do
    if [ -f "$terms" ]; then
      options+=(-DTERMS="$terms")
      break
    fi
  done
  rm -f "$(zip_file)"
  (cd "$build/package" && zip -q -r -9 "$(zip_file)" VorlantixConnector)
  write_file_list "$stage" "$build/package/files.nsh"
  makensis -V2 -DVERSION="$(version)" -DVERSION_NUMBER="$(version_number)" -DSTAGE="$stage" \
    -DFILES="$build/package/files.nsh" -DICON="$root/packaging/windows/vorlantix.ico" \
    -DOUTFILE="$(installer_file)" "${options[@]}" "$root/packaging/windows/installer.nsi" >&2
  if signing; then
    sign_file "$(installer_file)"
    for program in "$stage"/*.exe "$(installer_file)"; do
      verify_file "$program" >/dev/null
    done
    log "signed and verified: $(cd "$stage" && echo *.exe) $(basename "$(installer_file)")"
  fi
  log "$(zip_file): $(du -h "$(zip_file)" | cut -f1)"
  log "$(installer_file): $(du -h "$(installer_file)" | cut -f1)"
}

# The licence notices of everything the package carries, into $1/licences:
# the texts the libraries' own sources ship (the sources they were built
# from), and Debian's copyright files where the source has none or the
# binary comes from a Debian package (zlib, the MinGW runtime).
stage_licences() {
  local to="$1/licences" src="$sources" doc=/usr/share/doc
  mkdir -p "$to"
  install -m 0644 "$root/packaging/windows/licences/README.txt" "$to/README.txt"
  install -m 0644 "$src/openssl/LICENSE.txt" "$to/OpenSSL.txt"
  install -m 0644 "$src/curl/COPYING" "$to/curl.txt"
  { cat "$src/sqlite3/LICENSE.md" && echo && cat "$doc/libsqlite3-0/copyright"; } >"$to/SQLite.txt"
  install -m 0644 "$src/libzip/LICENSE" "$to/libzip.txt"
  install -m 0644 "$src/mosquitto/LICENSE.txt" "$to/mosquitto.txt"
  install -m 0644 "$src/mosquitto/epl-v20" "$to/mosquitto-EPL-2.0.txt"
  install -m 0644 "$src/mosquitto/edl-v10" "$to/mosquitto-EDL-1.0.txt"
  install -m 0644 "$doc/libz-mingw-w64/copyright" "$to/zlib.txt"
  install -m 0644 "$doc/gcc-mingw-w64-x86-64-posix-runtime/copyright" "$to/MinGW-runtime-GCC.txt"
  install -m 0644 "$doc/mingw-w64-common/copyright" "$to/MinGW-runtime-mingw-w64.txt"
  if [ -d "$prefix/plugins" ]; then
    install -m 0644 "$root/packaging/windows/licences/Qt.txt" "$to/Qt.txt"
    install -m 0644 "$src/qt6-base/LICENSES/LGPL-3.0-only.txt" "$to/Qt-LGPL-3.0.txt"
    install -m 0644 "$src/qt6-base/LICENSES/GPL-3.0-only.txt" "$to/Qt-GPL-3.0.txt"
    install -m 0644 "$doc/libqt6core6/copyright" "$to/Qt-Debian-copyright.txt"
  fi
  # Windows' own editor wants CRLF line ends.
  local f
  for f in "$to"/*.txt; do sed -i 's/\r*$/\r/' "$f"; done
}

# The installer's list of the files of the stage $1, written to $2: what it
# installs and exactly what its uninstaller removes (never a wildcard over a
# folder that may hold a user's files too).
write_file_list() {
  local stage=$1 out=$2 file dir
  local -a files dirs
  mapfile -t files < <(cd "$stage" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  mapfile -t dirs < <(cd "$stage" && find . -mindepth 1 -type d | sed 's|^\./||' | LC_ALL=C sort -r)
  {
    echo "; Written by tools/windows.sh from $stage."
    echo "!macro INSTALL_FILES"
    local at=none
    for file in "${files[@]}"; do
      dir=$(dirname "$file")
      [ "$dir" = . ] && dir="" || dir="\\${dir//\//\\}"
      [ "$dir" = "$at" ] || echo "  SetOutPath \"\$INSTDIR$dir\""
      at=$dir
      echo "  File \"$stage/$file\""
    done
    echo "!macroend"
    echo "!macro REMOVE_FILES"
    for file in "${files[@]}"; do echo "  Delete \"\$INSTDIR\\${file//\//\\}\""; done
    for dir in "${dirs[@]}"; do echo "  RMDir \"\$INSTDIR\\${dir//\//\\}\""; done
    echo "!macroend"
  } >"$out"
}

signing() { [ -n "${VX_SIGN_PKCS12:-}" ]; }
sign_file() { bash "$root/packaging/windows/sign.sh" "$1"; }
# Verifies the Authenticode signature of $1 (osslsigncode verify), against
# the authorities of VX_SIGN_CA or the system's, and prints what it said.
verify_file() {
  local ca=() out
  if [ -n "${VX_SIGN_CA:-}" ]; then ca=(-CAfile "$VX_SIGN_CA"); fi
  if [ -n "${VX_SIGN_TSA_CA:-}" ]; then ca+=(-TSA-CAfile "$VX_SIGN_TSA_CA"); fi
  if ! out=$(osslsigncode verify "${ca[@]}" -in "$1" 2>&1); then
    printf '%s\n' "$out" >&2
    log "the signature of $(basename "$1") does not verify"
    return 1
  fi
  printf '%s\n' "$out"
}

# Makes a throw-away code-signing certificate in $1: cert.pem, cert.p12
# and the file `password` with its password.
throwaway_certificate() {
  local dir=$1
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Vorlantix Connector throw-away signing" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
  head -c 24 /dev/urandom | base64 >"$dir/password"
  openssl pkcs12 -export -inkey "$dir/key.pem" -in "$dir/cert.pem" -passout "file:$dir/password" \
    -out "$dir/cert.p12"
}

# A throw-away RFC 3161 time-stamping authority in $1 (tsa.crt), answering
# on loopback through openssl ts; prints its port, leaves its pid in $1/pid.
throwaway_tsa() {
  local dir=$1
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vorlantix throw-away timestamps" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=critical,timeStamping" \
    -keyout "$dir/tsa.key" -out "$dir/tsa.crt" 2>/dev/null
  echo 01 >"$dir/serial"
  cat >"$dir/ts.cnf" <<EOF
[ tsa ]
default_tsa = throwaway
[ throwaway ]
serial = $dir/serial
signer_cert = $dir/tsa.crt
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
  cat >"$dir/tsa.py" <<'EOF'
import http.server, os, subprocess, sys, tempfile
conf = sys.argv[1]
class Stamp(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers["Content-Length"]))
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "q"), "wb") as f:
                f.write(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", conf, "-queryfile",
                            os.path.join(d, "q"), "-out", os.path.join(d, "r")],
                           check=True, capture_output=True)
            with open(os.path.join(d, "r"), "rb") as f:
                reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Stamp)
print(server.server_address[1], flush=True)
server.serve_forever()
EOF
  python3 "$dir/tsa.py" "$dir/ts.cnf" >"$dir/port" &
  echo $! >"$dir/pid"
  local i
  for i in $(seq 100); do [ -s "$dir/port" ] && break; sleep 0.1; done
  cat "$dir/port"
}

# Signing as a build with a certificate signs, proved with a throw-away
# certificate and a throw-away time-stamping authority on loopback made
# here: copies of both programs and the installer are signed with a
# timestamp and verify against them; a copy changed after signing does not,
# and neither does a signed copy against the system's authorities alone.
signing_check() {
  local scratch file copy size said port status=0
  scratch=$(mktemp -d)
  throwaway_certificate "$scratch"
  port=$(throwaway_tsa "$scratch")
  signing_steps "$scratch" "$port" || status=$?
  kill "$(cat "$scratch/pid")" 2>/dev/null || true
  rm -rf "$scratch"
  return $status
}

signing_steps() {
  local scratch=$1 port=$2 file copy size said
  for file in "$build/package/VorlantixConnector"/*.exe "$(installer_file)"; do
    copy="$scratch/$(basename "$file")"
    cp "$file" "$copy"
    VX_SIGN_PKCS12="$scratch/cert.p12" VX_SIGN_PASSWORD_FILE="$scratch/password" \
      VX_SIGN_TIMESTAMP="http://127.0.0.1:$port" sign_file "$copy"
    said=$(VX_SIGN_CA="$scratch/cert.pem" VX_SIGN_TSA_CA="$scratch/tsa.crt" verify_file "$copy") ||
      said=""
    if ! grep -qx "Signature verification: ok" <<<"$said" ||
      ! grep -qx "Timestamp Server Signature verification: ok" <<<"$said"; then
      log "signing: $(basename "$file") signed with the throw-away certificate and timestamp does not verify"
      return 1
    fi
    if VX_SIGN_CA= verify_file "$copy" >/dev/null 2>&1; then
      log "signing: $(basename "$file") verifies against the system's authorities"
      return 1
    fi
    size=$(stat -c %s "$copy")
    printf '\x5a' | dd of="$copy" bs=1 seek=$((size / 2)) conv=notrunc status=none
    if VX_SIGN_CA="$scratch/cert.pem" VX_SIGN_TSA_CA="$scratch/tsa.crt" verify_file "$copy" \
      >/dev/null 2>&1; then
      log "signing: $(basename "$file") changed after signing still verifies"
      return 1
    fi
  done
  log "signing: both programs and the installer, signed with a throw-away certificate and a timestamp from a throw-away authority on loopback, verify; changed, they do not"
}

# What a package must hold before it ships: the window's program linked for
# the GUI subsystem (no console beside the window) with its console twin,
# both with their icon and version resources, the icon file, and everything
# either program loads.
check_package() {
  local stage=$1 missing=() file
  for file in vorlantix-connector.exe vorlantix.ico README.md docs/user-guide.md libcurl.dll \
    libssl-3-x64.dll libcrypto-3-x64.dll libmosquitto.dll; do
    [ -f "$stage/$file" ] || missing+=("$file")
  done
  if [ -d "$prefix/plugins" ]; then
    for file in vorlantix-connector-cli.exe platforms/qwindows.dll styles/qwindowsvistastyle.dll \
      Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll; do
      [ -f "$stage/$file" ] || missing+=("$file")
    done
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    log "the package lacks: ${missing[*]}"
    return 1
  fi
  local want
  for file in "$stage"/*.exe; do
    want="Windows CUI"
    [ -d "$prefix/plugins" ] && [ "$(basename "$file")" = vorlantix-connector.exe ] && want="Windows GUI"
    # (Whole outputs first: grep -q would end the pipe early, which pipefail
    # takes for a failure.)
    if ! grep -q "^Subsystem.*($want)" <<<"$($mingw-objdump -p "$file")"; then
      log "$(basename "$file") is not linked for the $want subsystem"
      return 1
    fi
    # The version block's texts are UTF-16 in the resource section (the
    # Windows test reads the icon and version through Windows itself).
    if ! grep -q '\.rsrc' <<<"$($mingw-objdump -h "$file")" ||
      ! grep -qx "$(version)" <<<"$(strings -el "$file")"; then
      log "$(basename "$file") carries no version resource of $(version)"
      return 1
    fi
  done
  log "package: $(find "$stage" -type f | wc -l) files, $(du -sh "$stage" | cut -f1); subsystems, icon and version resources as expected"
}

# The installer as a user runs it, silently, in a throw-away Wine prefix on
# a virtual display of its own (the window must run for an upgrade over it):
# installs without administrator rights (shortcut, icon, the Apps list's
# version, --version); the window started from the installed folder, with a
# "Start when I sign in" entry, a second printer's window on a folder of its
# own, paired with the upgrade peers and with a start in hand, and a third
# printer's headless connector are upgraded over while they run (each is
# asked to quit, the start reaches its outcome in the journal and at the
# service, the files are replaced, each runs again as it ran, the
# connections and the data folder unchanged);
# then uninstalled while they run: they end, the uninstaller removes exactly
# its own files, the shortcut, the Apps entry and the sign-in entry, and
# leaves a user's file in the program's folder and the data folder alone.
installer_round_trip() {
  local scratch status=0
  scratch=$(mktemp -d)
  # Xvfb picks a free display and says which.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
  local xvfb=$!
  local i
  for i in $(seq 100); do [ -s "$scratch/display" ] && break; sleep 0.1; done
  # A subshell: the steps export the prefix and the display they use.
  (DISPLAY=":$(head -1 "$scratch/display")" WINEPREFIX="$scratch/prefix" installer_steps) ||
    status=$?
  WINEPREFIX="$scratch/prefix" wine_down
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$scratch"
  return $status
}

# The Unix process ids of the connector's windows on the display, one a line.
window_pids() {
  local id
  for id in $(xdotool search --onlyvisible --name "^Vorlantix Connector" 2>/dev/null || true); do
    xdotool getwindowpid "$id" 2>/dev/null || true
  done | sort -u
}
# Waits up to 60 s for $1 windows of processes other than the pids that
# follow; prints their pids.
wait_windows() {
  local count=$1 pids i
  shift
  for i in $(seq 120); do
    pids=$(window_pids | grep -vxF -f <(printf '%s\n' "$@" 0) || true)
    if [ -n "$pids" ] && [ "$(wc -l <<<"$pids")" -ge "$count" ]; then
      echo "$pids"
      return 0
    fi
    sleep 0.5
  done
  return 1
}
# A digest of the data folder $1 (its locks aside, which the program holds,
# and its journal, which a job changes).
folder_digest() {
  (cd "$1" && find . -type f ! -name '*.lock' ! -name 'transfers.sqlite*' -print0 |
    LC_ALL=C sort -z | xargs -0 -r md5sum)
}
# Whether the peers' log $1 (written under Wine, with CR LF) has the line $2;
# how many lines start with $2.
said() { tr -d '\r' <"$1" | grep -qx "$2"; }
said_count() { tr -d '\r' <"$1" | grep -c "^$2" || true; }
# Waits up to $2 s for the line $3 in the peers' log $1.
wait_line() {
  local i
  for i in $(seq $(($2 * 2))); do said "$1" "$3" && return 0; sleep 0.5; done
  return 1
}

installer_steps() {
  export DISPLAY WINEPREFIX
  # Folder names that are not ASCII reach Wine as UTF-8.
  export LC_ALL=C.UTF-8
  scratch_prefix "$WINEPREFIX"
  "$wineserver" -p 60
  local local_app home programs shortcut data run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
  local_app=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null </dev/null | tr -d '\r')
  home=$("$wine" winepath -u "$local_app" 2>/dev/null </dev/null)
  programs="$home/Programs/Vorlantix Connector"
  data="$home/Vorlantix Connector"
  shortcut=$("$wine" winepath -u "$("$wine" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')" </dev/null)
  shortcut="$shortcut/Microsoft/Windows/Start Menu/Programs/Vorlantix Connector.lnk"
  log "installing $(installer_file) silently under Wine (a throw-away prefix)"
  mkdir -p "$data" && echo keep >"$data/user-file.txt"
  "$wine" "$(installer_file)" /S </dev/null || { log "installer: exit status $?"; return 1; }
  [ -f "$programs/vorlantix-connector.exe" ] || { log "installer: program missing"; return 1; }
  [ -f "$shortcut" ] || { log "installer: Start menu shortcut missing"; return 1; }
  [ -f "$programs/vorlantix.ico" ] || { log "installer: icon missing beside the program"; return 1; }
  [ -f "$programs/licences/README.txt" ] || { log "installer: licence notices missing"; return 1; }
  local shown
  shown=$("$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VorlantixConnector' \
    /v DisplayVersion </dev/null 2>/dev/null | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}')
  [ "$shown" = "$(version)" ] || { log "installer: the Apps list shows version '$shown'"; return 1; }
  local v cli="$programs/vorlantix-connector-cli.exe"
  [ -f "$cli" ] || cli="$programs/vorlantix-connector.exe"
  v=$("$wine" "$cli" --version </dev/null 2>/dev/null | tr -d '\r')
  [ "$v" = "$(version)" ] || { log "installed program said '$v' to --version"; return 1; }
  # What the installer wrote, and a file of the user's own beside it.
  local installed
  installed=$(cd "$programs" && find . -type f | LC_ALL=C sort)
  echo mine >"$programs/notes.txt"

  # The window from the Start menu's program, with its sign-in entry as
  # "Start when I sign in" writes it.
  local win_exe first second
  win_exe=$("$wine" winepath -w "$programs/vorlantix-connector.exe" </dev/null 2>/dev/null | tr -d '\r')
  "$wine" reg add "$run_key" /v "Vorlantix Connector" /d "\"$win_exe\" --from-login" /f \
    </dev/null >/dev/null 2>&1
  "$wine" "$programs/vorlantix-connector.exe" </dev/null >/dev/null 2>&1 &
  first=$(wait_windows 1) || { log "the installed window did not come up"; return 1; }
  local before after
  before=$(folder_digest "$data")

  # Beside it a second printer's window on a folder of its own (a name that
  # needs quoting and is not ASCII), paired through the installed console
  # program with a stand-in for the service and an OctoPrint under Wine on
  # loopback, with a start in hand when the upgrade asks it to quit: the
  # printer answers that start only 20 s later.
  local peers_log="$scratch/peers.log" code address key folder folder_w printer_window
  folder="$home/Printers/Drucker Jürgen 2"
  mkdir -p "$folder"
  folder_w=$("$wine" winepath -w "$folder" </dev/null 2>/dev/null | tr -d '\r')
  "$wine" "$build/tests/program/upgrade_peers.exe" "$("$wine" winepath -w "$scratch/code" \
    </dev/null 2>/dev/null | tr -d '\r')" </dev/null >"$peers_log" 2>&1 &
  local i
  for i in $(seq 120); do
    [ -s "$scratch/code" ] && [ "$(wc -l <"$scratch/code")" -ge 3 ] && break
    sleep 0.5
  done
  { read -r code; read -r address; read -r key; } < <(tr -d '\r' <"$scratch/code")
  printf '%s\n%s\n' "$code" "$key" | "$wine" "$cli" --development --data-folder "$folder_w" \
    --pair --address "$address" --secret-file - >"$scratch/pair.out" 2>&1 ||
    { log "pairing the second printer failed: $(tr -d '\r' <"$scratch/pair.out")"; return 1; }
  "$wine" "$programs/vorlantix-connector.exe" --development --data-folder "$folder_w" \
    </dev/null >/dev/null 2>&1 &
  printer_window=$!
  wait_line "$peers_log" 90 "start taken" ||
    { log "the second printer's window took no start: $(tr '\n' ' ' <"$peers_log")"; return 1; }
  # And a headless connector for a third printer, paired with the same code
  # into a folder of its own once the window has taken the jobs: it only
  # polls, with a token of its own (poll 2).
  local headless_folder headless_w headless_pid
  headless_folder="$home/Printers/Третий"
  mkdir -p "$headless_folder"
  headless_w=$("$wine" winepath -w "$headless_folder" </dev/null 2>/dev/null | tr -d '\r')
  printf '%s\n%s\n' "$code" "$key" | "$wine" "$cli" --development --data-folder "$headless_w" \
    --pair --address "$address" --secret-file - >"$scratch/pair.out" 2>&1 ||
    { log "pairing the third printer failed: $(tr -d '\r' <"$scratch/pair.out")"; return 1; }
  "$wine" "$cli" --headless --development --data-folder "$headless_w" </dev/null \
    >"$scratch/headless.out" 2>&1 &
  headless_pid=$!
  wait_line "$peers_log" 60 "poll 2" ||
    { log "the headless connector did not poll: $(tr -d '\r' <"$scratch/headless.out")"; return 1; }
  local record headless_record
  record=$(folder_digest "$folder")
  headless_record=$(folder_digest "$headless_folder")
  # Let the start reach the printer, which holds its answer.
  sleep 2
  said "$peers_log" "start succeeded" && { log "upgrade: the start ended too early"; return 1; }

  log "upgrading over the running windows, one with a start in hand"
  # What the peers hear once every connector that ran has ended (before
  # the installer writes its files, and so before it starts any again) is
  # from the connectors it started.
  local installer lines_before="" status
  "$wine" "$(installer_file)" /S </dev/null &
  installer=$!
  while kill -0 "$installer" 2>/dev/null; do
    if [ -z "$lines_before" ] && ! kill -0 "$first" 2>/dev/null &&
      ! kill -0 "$printer_window" 2>/dev/null && ! kill -0 "$headless_pid" 2>/dev/null; then
      lines_before=$(tr -d '\r' <"$peers_log" | wc -l)
    fi
    sleep 0.2
  done
  status=0
  wait "$installer" || status=$?
  [ "$status" -eq 0 ] || { log "upgrade: exit status $status"; return 1; }
  if [ -z "$lines_before" ] || kill -0 "$first" 2>/dev/null ||
    kill -0 "$printer_window" 2>/dev/null || kill -0 "$headless_pid" 2>/dev/null; then
    log "upgrade: a connector that ran before still runs"
    return 1
  fi
  # The start in hand reached its outcome before its connector ended: in the
  # journal, then reported to the service by the connector started again.
  local jobs
  jobs=$("$wine" "$cli" --data-folder "$folder_w" --jobs </dev/null 2>&1 | tr -d '\r')
  if ! grep '"kind": "start"' <<<"$jobs" | grep -q '"outcome": "succeeded"' ||
    ! grep '"kind": "upload"' <<<"$jobs" | grep -q '"outcome": "succeeded"'; then
    log "upgrade: the journal does not hold both jobs as succeeded: $jobs"
    return 1
  fi
  # All started again as they ran: the usual window, the second printer's
  # window on its own folder and the headless connector on the third, each
  # polling with its own connection's token.
  second=$(wait_windows 2 "$first" "$printer_window") ||
    { log "upgrade: the windows were not both started again"; return 1; }
  local after_upgrade
  for i in $(seq 60); do
    after_upgrade=$(tr -d '\r' <"$peers_log" | tail -n +"$((lines_before + 1))")
    grep -qx "poll 1" <<<"$after_upgrade" && grep -qx "poll 2" <<<"$after_upgrade" &&
      said "$peers_log" "start succeeded" && break
    sleep 1
  done
  grep -qx "poll 1" <<<"$after_upgrade" ||
    { log "upgrade: the second printer's window did not poll again"; return 1; }
  grep -qx "poll 2" <<<"$after_upgrade" ||
    { log "upgrade: the headless connector was not started again"; return 1; }
  ! grep -qx "poll [3-9]" <<<"$after_upgrade" ||
    { log "upgrade: a poll carried a token no pairing made"; return 1; }
  [ "$headless_record" = "$(folder_digest "$headless_folder")" ] ||
    { log "upgrade: the third printer's connection changed"; return 1; }
  said "$peers_log" "start succeeded" ||
    { log "upgrade: the start's outcome never reached the service: $(tr '\n' ' ' <"$peers_log")"; return 1; }
  [ "$(said_count "$peers_log" "start ")" -eq 2 ] ||
    { log "upgrade: the start was reported more than once: $(tr '\n' ' ' <"$peers_log")"; return 1; }
  [ "$record" = "$(folder_digest "$folder")" ] ||
    { log "upgrade: the second printer's connection changed"; return 1; }
  if "$wine" reg query 'HKCU\Software\Vorlantix\Connector\Restart' </dev/null >/dev/null 2>&1; then
    log "upgrade: the installer left its restart record"
    return 1
  fi
  after=$(folder_digest "$data")
  [ "$before" = "$after" ] || { log "upgrade: the data folder changed"; return 1; }
  "$wine" reg query "$run_key" /v "Vorlantix Connector" </dev/null >/dev/null 2>&1 ||
    { log "upgrade: the sign-in entry went"; return 1; }

  log "uninstalling while the windows run"
  "$wine" "$programs/uninstall.exe" /S </dev/null || true
  # The uninstaller copies itself away and returns at once; wait for it.
  local pid left
  for i in $(seq 1 60); do [ -e "$programs/uninstall.exe" ] || break; sleep 1; done
  for pid in $second; do
    for i in $(seq 1 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.5; done
    if kill -0 "$pid" 2>/dev/null; then log "uninstall: a window still runs"; return 1; fi
  done
  left=$(cd "$programs" && find . | LC_ALL=C sort | tr '\n' ' ')
  [ "$left" = ". ./notes.txt " ] || { log "uninstaller left: $left"; return 1; }
  [ ! -e "$shortcut" ] || { log "uninstaller left the shortcut"; return 1; }
  if "$wine" reg query "$run_key" /v "Vorlantix Connector" </dev/null >/dev/null 2>&1; then
    log "uninstaller left the sign-in entry"
    return 1
  fi
  if "$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VorlantixConnector' \
    </dev/null >/dev/null 2>&1; then
    log "uninstaller left the Apps entry"
    return 1
  fi
  [ -f "$data/user-file.txt" ] || { log "uninstaller removed the data folder"; return 1; }
  log "installer: installed $(wc -l <<<"$installed") files (Apps list version $shown, --version $v);" \
    "upgraded over two running windows and a headless connector (asked to quit; the start in" \
    "hand finished, journalled and reported once; each started again as it ran, both" \
    "connections polling with their own tokens, unchanged; the data folder unchanged);" \
    "uninstalled over them (they ended; left the user's own file, the data folder; no sign-in entry)"
}

# ---- the command ----

steps=()
CTEST_ARGS=()
for arg in "$@"; do
  case "$arg" in
    build | test | package | libs | scenes) steps+=("$arg") ;;
    *) CTEST_ARGS+=("$arg") ;;
  esac
done
[ ${#steps[@]} -gt 0 ] || steps=(build package test)

for step in "${steps[@]}"; do
  start=$(date +%s)
  case "$step" in
    libs)
      install_packages
      build_libs
      ;;
    build)
      install_packages
      build_libs
      build_connector
      ;;
    test) run_tests ;;
    package) package ;;
    scenes) scenes ;;
  esac
  log "$step: $(($(date +%s) - start)) s"
done
