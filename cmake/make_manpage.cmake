# Writes the manual page mailstor.1 from the program's own --help texts: the
# program's, then each command's, so the page and --help never disagree.
# TOOL: the built program; OUT: the page; VERSION: the version.
execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE main_help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TOOL} --help failed")
endif()

# roff: backslashes doubled, a leading dot or quote protected.
function(to_roff text outvar)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${outvar} "${text}" PARENT_SCOPE)
endfunction()

# The command names: the lines of the "Commands:" section, "  NAME  summary".
string(REGEX MATCH "Commands:\n(([ ][ ][^\n]*\n)+)" _ "${main_help}")
set(section "${CMAKE_MATCH_1}")
string(REPLACE "\n" ";" lines "${section}")
set(names "")
foreach(line ${lines})
  if(line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    list(APPEND names ${CMAKE_MATCH_1})
  endif()
endforeach()

string(TIMESTAMP today "%Y-%m-%d" UTC)
to_roff("${main_help}" main_roff)
string(CONCAT page ".TH MAILSTOR 1 \"${today}\" \"mailstor ${VERSION}\" \"User Commands\"\n"
         ".SH NAME\nmailstor \\- the mailstor mail store: deliver, list, show, rebuild and manage mailboxes\n"
         ".SH SYNOPSIS\n.B mailstor\n[\\fB\\-\\-profile\\fR \\fIFILE\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
         ".SH DESCRIPTION\n.nf\n${main_roff}.fi\n.SH COMMANDS\n")
foreach(n ${names})
  execute_process(COMMAND ${TOOL} ${n} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    to_roff("${help}" help_roff)
    string(APPEND page ".SS ${n}\n.nf\n${help_roff}.fi\n")
  endif()
endforeach()
string(APPEND page ".SH SEE ALSO\nThe documents under docs/ in the source: store-format.md, profile.md, "
                   "arrival.md, mta.md, library.md, events.md.\n")
file(WRITE ${OUT} "${page}")
