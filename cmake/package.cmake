# `cpack -G DEB` in the build tree: tavo-tools_<version>_<arch>.deb. For a
# hardened, reproducible package build with packaging/build-deb.sh.
set(CPACK_PACKAGE_NAME tavo-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The tavo-tools authors")
set(TAVO_MAINTAINER "The tavo-tools authors <tavo-tools@example.org>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_CONTACT "${TAVO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintenance tools for an MS-DOS Usenet reader's news store")
set(CPACK_PACKAGE_DESCRIPTION
"These tools work on the news store of an MS-DOS offline Usenet news reader,
copied to or shared with a Linux system, and write every file byte for byte
as the DOS tools do.
.
tavo-rehist rebuilds the history database from the spool's day files;
tavo-convert upgrades a store of the earlier release to the current record
layout; tavo-dbmdump checks a database file pair and prints its entries;
tavo-browse reads a store's groups and articles in the terminal;
tavo-export writes the store's articles out as mbox mailboxes or as news
batches.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tavo-tools)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/;/\\\\.git")

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

include(CPack)
