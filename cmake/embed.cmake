# Joins the catalogue files IN (a list) into one C++ raw string literal OUT.
set(body "")
foreach(f ${IN})
  file(READ ${f} part)
  string(APPEND body "${part}\n")
endforeach()
file(WRITE ${OUT} "R\"KVMSG(${body})KVMSG\"\n")
