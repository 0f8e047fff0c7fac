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
  xvfb xauth imagemagick xdotool dpkg-dev tcl cmake ninja-build pkg-config zip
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

run_tests() {
  wine_up
  trap wine_down EXIT
  log "running the tests under wine64"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300 "${CTEST_ARGS[@]}"
  if [ "$(with_window)" = ON ]; then
    # The server the tests kept has no display: a window made through it
    # finds no X driver. The window starts a server of its own on Xvfb.
    wine_down
    window_screenshot
    wine_up
  fi
  console_check
  if [ -f "$(installer_file)" ]; then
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
  check_package "$stage"
  rm -f "$(zip_file)"
  (cd "$build/package" && zip -q -r -9 "$(zip_file)" VorlantixConnector)
  makensis -V2 -DVERSION="$(version)" -DVERSION_NUMBER="$(version_number)" -DSTAGE="$stage" \
    -DICON="$root/packaging/windows/vorlantix.ico" -DOUTFILE="$(installer_file)" \
    "$root/packaging/windows/installer.nsi" >&2
  log "$(zip_file): $(du -h "$(zip_file)" | cut -f1)"
  log "$(installer_file): $(du -h "$(installer_file)" | cut -f1)"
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

# The installer as a user runs it, silently: installs without administrator
# rights, the installed program starts, the uninstaller removes the program
# and its shortcut and leaves the data folder alone.
installer_round_trip() {
  local local_app home programs shortcut data
  local_app=$("$wine" cmd /c echo %LOCALAPPDATA% 2>/dev/null </dev/null | tr -d '\r')
  home=$("$wine" winepath -u "$local_app" 2>/dev/null </dev/null)
  programs="$home/Programs/Vorlantix Connector"
  data="$home/Vorlantix Connector"
  shortcut=$("$wine" winepath -u "$("$wine" cmd /c echo %APPDATA% </dev/null 2>/dev/null | tr -d '\r')" </dev/null)
  shortcut="$shortcut/Microsoft/Windows/Start Menu/Programs/Vorlantix Connector.lnk"
  log "installing $(installer_file) silently under Wine"
  mkdir -p "$data" && echo keep >"$data/user-file.txt"
  "$wine" "$(installer_file)" /S </dev/null
  [ -f "$programs/vorlantix-connector.exe" ] || { log "installer: program missing"; return 1; }
  [ -f "$shortcut" ] || { log "installer: Start menu shortcut missing"; return 1; }
  [ -f "$programs/vorlantix.ico" ] || { log "installer: icon missing beside the program"; return 1; }
  local shown
  shown=$("$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VorlantixConnector' \
    /v DisplayVersion </dev/null 2>/dev/null | tr -d '\r' | awk '$1 == "DisplayVersion" {print $3}')
  [ "$shown" = "$(version)" ] || { log "installer: the Apps list shows version '$shown'"; return 1; }
  local v cli="$programs/vorlantix-connector-cli.exe"
  [ -f "$cli" ] || cli="$programs/vorlantix-connector.exe"
  v=$("$wine" "$cli" --version </dev/null 2>/dev/null | tr -d '\r')
  case "$v" in
    "$(version)") ;;
    *) log "installed program said '$v' to --version" && return 1 ;;
  esac
  "$wine" "$programs/uninstall.exe" /S </dev/null
  # The uninstaller copies itself away and returns at once; wait for it.
  local i
  for i in $(seq 1 30); do [ -e "$programs" ] || break; sleep 1; done
  [ ! -e "$programs" ] || { log "uninstaller left $(ls "$programs" | tr '\n' ' ')"; return 1; }
  [ ! -e "$shortcut" ] || { log "uninstaller left the shortcut"; return 1; }
  [ -f "$data/user-file.txt" ] || { log "uninstaller removed the data folder"; return 1; }
  rm -rf "$data"
  log "installer: installed (Apps list version $shown), started (--version $v), uninstalled; data folder kept"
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
