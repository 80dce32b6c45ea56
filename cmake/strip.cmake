# velnor_strip_installed(COMPONENT <component> FILES <path under the prefix>...
#                        [ARCHIVE])
# Under `cmake --install --strip`, as CPack runs it, strips the installed
# files the way Debian's packaging does, since CMake strips neither a program
# installed as a file nor a static archive: from a program every symbol, the
# notes and the compilers' .comment sections; from an archive the debug
# sections, the notes and .comment, keeping every symbol that a link needs
# and no dates in the archive.
function(velnor_strip_installed)
    cmake_parse_arguments(PARSE_ARGV 0 ARG "ARCHIVE" "COMPONENT" "FILES")
    if(NOT CMAKE_STRIP)
        return()
    endif()
    set(flags --remove-section=.comment --remove-section=.note)
    if(ARG_ARCHIVE)
        list(APPEND flags --strip-debug --enable-deterministic-archives)
    endif()
    foreach(file IN LISTS ARG_FILES)
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" ${flags}
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\"
                    COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${ARG_COMPONENT})
    endforeach()
endfunction()
