# Runs COMPILER on SOURCE with -fsyntax-only -Wformat -Werror for each call
# below: the right one of each pair must build, the wrong one must fail with a
# format diagnostic. The right ones keep the check from passing for another
# reason, such as a header that is not found.
set(pairs
    "qe_printf(\"%d items\\n\", 42)" "qe_printf(\"%d items\\n\", \"not a number\")"
    "qe_dprintf(2, \"%s\", \"text\")" "qe_dprintf(2, \"%s\", 42)"
    "qe_snprintf(buf, size, \"%lu\", 42UL)" "qe_snprintf(buf, size, \"%lu\", buf)"
    "qe_vprintf(\"%d\", ap)" "qe_vprintf(\"%y\", ap)"
    "qe_vdprintf(2, \"%x\", ap)" "qe_vdprintf(2, \"%\", ap)"
    "qe_vsnprintf(buf, size, \"%s\", ap)" "qe_vsnprintf(buf, size, \"%5y\", ap)")

set(include_flags)
foreach(dir IN LISTS INCLUDES)
    list(APPEND include_flags -I${dir})
endforeach()

function(compile call result output)
    execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wformat -Werror ${include_flags}
                            "-DCALL=${call}" ${SOURCE}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    set(${result} ${status} PARENT_SCOPE)
    set(${output} "${out}" PARENT_SCOPE)
endfunction()

list(LENGTH pairs count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET pairs ${i} right)
    list(GET pairs ${j} wrong)
    compile("${right}" status out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${right} does not build:\n${out}")
    endif()
    compile("${wrong}" status out)
    if(status EQUAL 0)
        message(FATAL_ERROR "${wrong} builds without a format error")
    endif()
    # The diagnostic names its warning (g++: -Werror=format=, clang:
    # -Werror,-Wformat...); the source's own name holds "format" too.
    if(NOT out MATCHES "Werror(=|,-W)format")
        message(FATAL_ERROR "${wrong} fails, but not on its format:\n${out}")
    endif()
    message(STATUS "${right} builds; ${wrong} fails on its format")
endforeach()
