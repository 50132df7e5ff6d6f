# Runs when the tree is installed (install(CODE) includes it), where CMAKE_INSTALL_PREFIX
# is the prefix given to cmake --install, not the configured one: it installs the
# daemon's configuration file and writes its systemd unit, whose paths name the files of
# this install. Everything goes under the prefix (and DESTDIR), but the /usr prefix keeps
# its configuration in /etc, as the GNU and Debian layouts have it.
#
# Set by the caller: LUMIKIT_SOURCE_DIR and the configured
# LUMIKIT_SBINDIR, LUMIKIT_DATADIR, LUMIKIT_SYSCONFDIR (relative to the prefix, or absolute).

string(REGEX REPLACE "(.)/+$" "\\1" lumikit_prefix "${CMAKE_INSTALL_PREFIX}")

function(lumikit_install_dir out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  elseif(dir STREQUAL "etc" AND lumikit_prefix STREQUAL "/usr")
    set(${out} "/etc" PARENT_SCOPE)
  elseif(lumikit_prefix STREQUAL "/")
    set(${out} "/${dir}" PARENT_SCOPE)
  else()
    set(${out} "${lumikit_prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

lumikit_install_dir(lumikit_sbindir "${LUMIKIT_SBINDIR}")
lumikit_install_dir(lumikit_datadir "${LUMIKIT_DATADIR}")
lumikit_install_dir(lumikit_sysconfdir "${LUMIKIT_SYSCONFDIR}")
lumikit_install_dir(lumikit_unitdir "lib/systemd/system")

file(INSTALL DESTINATION "${lumikit_sysconfdir}/lumikit" TYPE FILE
     FILES "${LUMIKIT_SOURCE_DIR}/data/lumiscand.conf")

# A path as one word of a unit's command line: quoted, with systemd's specifiers and (in
# arguments, where systemd expands them) variables escaped, so that a prefix with blanks,
# '%' or '$' still names the same file.
function(lumikit_unit_word out path kind)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(REPLACE "%" "%%" path "${path}")
  if(kind STREQUAL "argument")
    string(REPLACE "$" "$$" path "${path}")
  endif()
  set(${out} "\"${path}\"" PARENT_SCOPE)
endfunction()

lumikit_unit_word(LUMISCAND_BINARY "${lumikit_sbindir}/lumiscand" command)
lumikit_unit_word(LUMISCAND_CONFIG "${lumikit_sysconfdir}/lumikit/lumiscand.conf" argument)
lumikit_unit_word(LUMISCAND_WWW "${lumikit_datadir}/lumikit/www" argument)
file(READ "${LUMIKIT_SOURCE_DIR}/data/lumiscand.service" unit)
string(CONFIGURE "${unit}" unit @ONLY)
# Written straight into its place (file(INSTALL) would need a copy somewhere else first),
# as the install itself would: under DESTDIR, listed in the install manifest.
set(unit_path "${lumikit_unitdir}/lumiscand.service")
message(STATUS "Installing: $ENV{DESTDIR}${unit_path}")
file(WRITE "$ENV{DESTDIR}${unit_path}" "${unit}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${unit_path}")
