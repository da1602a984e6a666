# kelto_messages_header(<catalogue.rc> <header>)
# Writes the names of the message ids, taken from the message catalogue, into
# one header at configure time; the catalogue becomes a configure dependency,
# so that a name added there is in the header at the next build.
#
# A catalogue line names its id in its trailing comment:
#     4172 "A file corruption was detected ..."  // kMsgCorrupt
# ("// kMsgCorrupt; written here" when the text was also written here). The
# header gets "inline constexpr uint32_t kMsgCorrupt = 4172;" in namespace
# kelto, seen by every area. Code never writes a message id's number itself;
# a name used twice, or two names for one id, stops the configuration.
function(kelto_messages_header catalogue header)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${catalogue})
  file(READ ${catalogue} text)
  # Semicolons and square brackets would split or join CMake list elements.
  string(REPLACE ";" "<sc>" text "${text}")
  string(REPLACE "[" "<lb>" text "${text}")
  string(REPLACE "]" "<rb>" text "${text}")
  string(REGEX MATCHALL "\n[ \t]*[0-9]+[ \t]+\"[^\n]*//[ \t]*kMsg[A-Za-z0-9_]+" lines "${text}")
  set(body "")
  set(names "")
  set(ids "")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^\n[ \t]*([0-9]+)[ \t]+\"(.*)\"[ \t]*//[ \t]*(kMsg[A-Za-z0-9_]+)" _ "${line}")
    set(id ${CMAKE_MATCH_1})
    set(words "${CMAKE_MATCH_2}")
    set(name ${CMAKE_MATCH_3})
    if(name IN_LIST names)
      message(FATAL_ERROR "${catalogue}: ${name} names two messages")
    endif()
    if(id IN_LIST ids)
      message(FATAL_ERROR "${catalogue}: message ${id} has two names")
    endif()
    list(APPEND names ${name})
    list(APPEND ids ${id})
    set(decl "inline constexpr uint32_t ${name} = ${id};")
    # The text, shortened so that the line stays within 100 columns.
    string(LENGTH "${decl}  // \"" used)
    math(EXPR room "100 - ${used} - 1")
    string(LENGTH "${words}" length)
    if(length GREATER room)
      math(EXPR keep "${room} - 3")
      string(SUBSTRING "${words}" 0 ${keep} words)
      set(words "${words}...")
    endif()
    string(APPEND body "${decl}  // \"${words}\"\n")
  endforeach()
  string(REPLACE "<sc>" ";" body "${body}")
  string(REPLACE "<lb>" "[" body "${body}")
  string(REPLACE "<rb>" "]" body "${body}")
  file(RELATIVE_PATH source ${CMAKE_SOURCE_DIR} ${catalogue})
  set(out "// Generated from ${source} by cmake/Messages.cmake: do not edit.\n")
  string(APPEND out "// The message ids that code raises or loads, by name; the ids and texts are\n")
  string(APPEND out "// the catalogue's. Name a new id in the catalogue's trailing comment.\n")
  string(APPEND out "#pragma once\n\n#include <cstdint>\n\nnamespace kelto {\n\n${body}\n}  // namespace kelto\n")
  # Rewritten only when it changes, so that a new text alone rebuilds nothing.
  if(EXISTS ${header})
    file(READ ${header} old)
    if(old STREQUAL out)
      return()
    endif()
  endif()
  file(WRITE ${header} "${out}")
endfunction()
