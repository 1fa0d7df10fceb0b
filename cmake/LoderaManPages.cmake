# Finishes Doxygen's section-3 pages of the C interface (cmake -DMAN3=DIR -P):
# - each group page's NAME line lists the functions that point to it, with
#   the group's brief, so that whatis and apropos find each function by
#   what it does ("spifns_stream_sequence" is not just "Sequences");
# - the SYNOPSIS of the group and header pages starts with the include line
#   and the link flags;
# - quoted texts come out in double quotes, as the header writes them
#   (Doxygen writes every double quote as a single one), and unbroken.
if(NOT IS_DIRECTORY "${MAN3}")
  message(FATAL_ERROR "LoderaManPages: no directory ${MAN3}")
endif()
file(GLOB pages RELATIVE "${MAN3}" "${MAN3}/*.3")
foreach(page IN LISTS pages)
  file(READ "${MAN3}/${page}" text)
  if(text MATCHES "^\\.so man3/([^\n]+)\\.3\n?$")
    set(target "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "\\.3$" "" name "${page}")
    list(APPEND "links_${target}" "${name}")
  endif()
endforeach()

# Doxygen points some members' pages at the header's page rather than at the
# group that documents them: each member declared in a group's synopsis
# ("int \fBname\fP (...)", "typedef ...(* \fBname\fP) (...)",
# "#define \fBNAME\fP   value") points at its group.
foreach(page IN LISTS pages)
  string(REGEX REPLACE "\\.3$" "" group "${page}")
  if(NOT group MATCHES "^lodera_[a-z_]+$")
    continue()
  endif()
  file(READ "${MAN3}/${page}" text)
  string(REGEX MATCHALL "\n\\.RI \"[^\"\n]*\\\\fB[A-Za-z_][A-Za-z0-9_]*\\\\fP(\\) \\(| \\(|   )"
    declarations "${text}")
  foreach(declaration IN LISTS declarations)
    string(REGEX MATCH "\\\\fB([A-Za-z_][A-Za-z0-9_]*)\\\\fP(\\) \\(| \\(|   )$" found
      "${declaration}")
    set(member "${CMAKE_MATCH_1}")
    if(member STREQUAL "" OR NOT EXISTS "${MAN3}/${member}.3")
      continue()
    endif()
    file(READ "${MAN3}/${member}.3" link)
    if(link MATCHES "^\\.so man3/" AND NOT link STREQUAL ".so man3/${group}.3\n")
      file(WRITE "${MAN3}/${member}.3" ".so man3/${group}.3\n")
    endif()
    list(APPEND "links_${group}" "${member}")
  endforeach()
  if(DEFINED "links_${group}")
    list(REMOVE_DUPLICATES "links_${group}")
  endif()
endforeach()

set(synopsis ".SH SYNOPSIS\n.br\n.PP\n\\fC#include <lodera/spifns\\&.h>\\fP\n.br\n.PP\nLink with \\fB\\-llodera\\fP (\\fCpkg\\-config \\-\\-libs lodera\\fP; CMake: \\fCLodera::lodera\\fP)\\&.\n.PP\n")
foreach(page IN LISTS pages)
  string(REGEX REPLACE "\\.3$" "" group "${page}")
  if(NOT group MATCHES "^(lodera_[a-z_]+|spifns\\.h)$")
    continue()
  endif()
  file(READ "${MAN3}/${page}" text)
  set(original "${text}")
  if(group MATCHES "^lodera_" AND DEFINED "links_${group}")
    # ".SH NAME\nGROUP \- Title\n.PP\n \- Brief\&.  \n": the brief names the subject.
    if(text MATCHES "\\.SH NAME\n${group} \\\\- [^\n]*\n\\.PP\n \\\\- ([^\n]*)\n")
      set(old_name "${CMAKE_MATCH_0}")
      string(STRIP "${CMAKE_MATCH_1}" brief)
      string(REGEX REPLACE "\\\\f[BIRPC]" "" brief "${brief}")
      string(REGEX REPLACE "\\\\&\\.$" "" brief "${brief}")
      set(names "${links_${group}}")
      list(SORT names)
      list(JOIN names ", " joined)
      string(REPLACE "${old_name}" ".SH NAME\n${group}, ${joined} \\- Lodera: ${brief}\n" text
        "${text}")
    elseif(text MATCHES "\\.SH NAME\n${group} \\\\- ([^\n]*)\n")
      # A group with a title only.
      set(old_name "${CMAKE_MATCH_0}")
      string(STRIP "${CMAKE_MATCH_1}" title)
      set(names "${links_${group}}")
      list(SORT names)
      list(JOIN names ", " joined)
      string(REPLACE "${old_name}" ".SH NAME\n${group}, ${joined} \\- Lodera: ${title}\n" text
        "${text}")
    endif()
  endif()
  string(REPLACE ".SH SYNOPSIS\n.br\n.PP\n" "${synopsis}" text "${text}")
  # An empty text: '' stands only where the header wrote "".
  string(REGEX REPLACE "([ (])''([ ,;.)\\\\])" "\\1\\\\(dq\\\\(dq\\2" text "${text}")
  # A quoted text (a message, a value) in its double quotes again, and kept on
  # one line: its spaces do not break. An apostrophe inside a word is no quote.
  # Doxygen keeps the header's line breaks, so a text may go on on the next
  # line. The escaped full stops are set aside first, so that no span (an
  # element of a CMake list) ends in a backslash; no span holds ; [ or ].
  string(REPLACE "\\&." "@LODERA_DOT@" text "${text}")
  string(REGEX MATCHALL "[ (]'([^';\n[]|[A-Za-z]'[A-Za-z]|\n[^.'\n[])+'[ ,.:)@\n]" spans
    "${text}")
  list(REMOVE_DUPLICATES spans)
  foreach(span IN LISTS spans)
    string(LENGTH "${span}" length)
    math(EXPR inner_length "${length} - 4")
    if(inner_length LESS 1)
      continue()
    endif()
    string(SUBSTRING "${span}" 0 1 before)
    string(SUBSTRING "${span}" 2 ${inner_length} inner)
    math(EXPR last "${length} - 1")
    string(SUBSTRING "${span}" ${last} 1 after)
    string(REPLACE "\n" " " inner "${inner}")
    string(REGEX REPLACE "  +" " " inner "${inner}")
    string(REPLACE " " "\\ " inner "${inner}")
    string(REPLACE "${span}" "${before}\\(dq${inner}\\(dq${after}" text "${text}")
  endforeach()
  string(REPLACE "@LODERA_DOT@" "\\&." text "${text}")
  if(NOT text STREQUAL original)
    file(WRITE "${MAN3}/${page}" "${text}")
  endif()
endforeach()
