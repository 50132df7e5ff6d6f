# Runs when the tree is installed (install(CODE) includes it), where CMAKE_INSTALL_PREFIX
# is the prefix given to cmake --install, not the configured one: it installs the
# daemon's configuration file and writes its systemd unit, whose paths name the files of
# this install. Everything goes under the prefix (and DESTDIR), but the /usr prefix keeps
# its configuration in /etc, as the GNU and Debian layouts have it.
#
# Set by the caller: LUMIKIT_SOURCE_DIR, LUMIKIT_BINARY_DIR and the configured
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

set(LUMISCAND_BINARY "${lumikit_sbindir}/lumiscand")
set(LUMISCAND_CONFIG "${lumikit_sysconfdir}/lumikit/lumiscand.conf")
set(LUMISCAND_WWW "${lumikit_datadir}/lumikit/www")
file(READ "${LUMIKIT_SOURCE_DIR}/data/lumiscand.service" unit)
string(CONFIGURE "${unit}" unit @ONLY)
# A name of its own, since several installs may run from one build tree at once.
string(RANDOM LENGTH 16 lumikit_nonce)
set(unit_file "${LUMIKIT_BINARY_DIR}/lumiscand.service.${lumikit_nonce}")
file(WRITE "${unit_file}" "${unit}")
file(INSTALL DESTINATION "${lumikit_unitdir}" TYPE FILE FILES "${unit_file}" RENAME lumiscand.service)
file(REMOVE "${unit_file}")
