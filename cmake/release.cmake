# The newest entry of packaging/changelog names the release: its version must
# be the project's, and its date is the date of the manual pages.
# Sets VELNOR_RELEASE_DATE (YYYY-MM-DD).
set(velnor_changelog ${PROJECT_SOURCE_DIR}/packaging/changelog)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${velnor_changelog})
file(STRINGS ${velnor_changelog} velnor_changelog_head LIMIT_COUNT 1)
file(STRINGS ${velnor_changelog} velnor_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)

if(NOT velnor_changelog_head MATCHES "^velnor \\(([^)]+)\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with an entry of velnor")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/changelog's newest entry is version ${CMAKE_MATCH_1}, "
                        "the project is ${PROJECT_VERSION}: add an entry for it")
endif()

# " -- name <address>  Wed, 30 Dec 2026 12:00:00 +0000"
if(NOT velnor_changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    message(FATAL_ERROR "packaging/changelog: no date in the newest entry's trailer line")
endif()
set(velnor_day ${CMAKE_MATCH_1})
set(velnor_year ${CMAKE_MATCH_3})
set(velnor_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND velnor_months ${CMAKE_MATCH_2} velnor_month)
if(velnor_month LESS 0)
    message(FATAL_ERROR "packaging/changelog: no month called ${CMAKE_MATCH_2}")
endif()
math(EXPR velnor_month "${velnor_month} + 1")
string(LENGTH "${velnor_day}" velnor_day_digits)
if(velnor_day_digits EQUAL 1)
    set(velnor_day 0${velnor_day})
endif()
if(velnor_month LESS 10)
    set(velnor_month 0${velnor_month})
endif()
set(VELNOR_RELEASE_DATE ${velnor_year}-${velnor_month}-${velnor_day})
