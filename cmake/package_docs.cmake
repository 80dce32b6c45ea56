# What every package carries in share/doc/<package>: its copyright file in
# Debian's machine-readable format, made from LICENSE, and the changelog,
# compressed with gzip -9n.
find_program(QE_GZIP gzip REQUIRED)
set(velnor_doc_dir ${PROJECT_BINARY_DIR}/doc)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# LICENSE: a title, "Copyright (c) <years> <holders>", then the terms.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE velnor_licence)
if(NOT velnor_licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "LICENSE: not the MIT title, a Copyright (c) line and the terms")
endif()
set(velnor_copyright_holders ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" velnor_terms)
# The terms as a field's continuation lines: each indented by one space, an
# empty one written as " .".
string(REPLACE "\n" "\n " velnor_terms " ${velnor_terms}")
string(REGEX REPLACE "\n (\n|$)" "\n .\\1" velnor_terms "${velnor_terms}")
file(CONFIGURE OUTPUT ${velnor_doc_dir}/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: velnor

Files: *
Copyright: ${velnor_copyright_holders}
License: MIT
${velnor_terms}
")

add_custom_command(OUTPUT ${velnor_doc_dir}/changelog.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog
                           ${velnor_doc_dir}/changelog
                   COMMAND ${QE_GZIP} -9nf ${velnor_doc_dir}/changelog
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
                   VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${velnor_doc_dir}/changelog.gz)

foreach(package velnor libqe-dev)
    install(FILES ${velnor_doc_dir}/copyright ${velnor_doc_dir}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${package})
endforeach()
