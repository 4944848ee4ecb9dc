# Joins the catalogue files IN (separated by |) into one C++ raw string literal OUT.
string(REPLACE "|" ";" files "${IN}")
set(body "")
foreach(f ${files})
  file(READ ${f} part)
  string(APPEND body "${part}\n")
endforeach()
file(WRITE ${OUT} "R\"KVMSG(${body})KVMSG\"\n")
